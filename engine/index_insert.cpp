// index_insert
