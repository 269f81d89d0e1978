// index_file
