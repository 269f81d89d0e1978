// index_lookup
