// index_check
