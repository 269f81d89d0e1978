// index_delete
