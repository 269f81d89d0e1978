// engine/table: the table layer (db_), on the index trees and the record layer; what the
// programs and logdb use.
//   table.h  table descriptors, open and close, find, walk, insert, update, delete
//
// The table layer: tables of records with several indexes, kept in step with the record
// file; failures reported through db_error.
#pragma once

#include <cstdint>

#include "engine/records/record_file.h"

constexpr int kMaxTables = 10;
constexpr int kMaxIndexes = 10;
constexpr int kMaxSegments = 6;
constexpr int kKeyBufferSize = 156;  // largest key length plus the terminating NUL
constexpr int kNameSize = 256;

struct TableDescriptor {
  std::int16_t record_length = 0;  // 0 ends the list of tables
  char record_file[kNameSize] = {};
  char index_files[kMaxIndexes][kNameSize] = {};
  std::int16_t key_lengths[kMaxIndexes + 1] = {};                 // 0 ends the table's indexes
  std::int16_t key_segments[kMaxIndexes][kMaxSegments + 1] = {};  // -1 ends each list
};

struct TableState {
  std::int16_t record_handle = -1;  // -1 = table not open
  RecAddr current = 0;
  std::int16_t index_handles[kMaxIndexes] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
};

extern TableDescriptor db_tables[kMaxTables];
extern TableState db_state[kMaxTables];

// Builds the key of index n (from 1) of table t from a record into a zero-filled buffer:
// the NUL-terminated texts at the segment offsets, concatenated. A text is read no further
// than the record length, and the key never past the buffer's last byte, which stays NUL.
// A bad table or index number gives an all-zero key.
void db_build_key(int t, int n, const std::uint8_t* record, std::uint8_t key[kKeyBufferSize]);

// File names are the prefix followed by the template, at most kNameSize - 1 characters.
//
// Opens the record file and the index files of each listed table (list ended by -1).
// A record file that cannot be opened leaves the table's handle -1 with db_error set: the
// system's error number, ENAMETOOLONG for a name that does not fit, or DF_DAMAGED for a
// damaged file or one whose record length is not the table's.
void db_open(const char* prefix, const std::int16_t* tables);
// Closes every open record file and every open index file of every table.
void db_close();
// An index file that cannot be opened, or that holds keys of another length: a new line
// and its name on standard output, then fatal ERR_INDEX_CORRUPT.
void db_open_indexes(const char* prefix, int t);
void db_create_indexes(const char* prefix, int t);
// Opens a new, empty replacement (ix_open_replacement) for every index file of t, which
// db_close puts in place of the old file; until then the old files stay as they are.
void db_replace_indexes(const char* prefix, int t);
void db_close_indexes(int t);

// The operations below refuse, with -1 and db_error ERR_NOT_FOUND, a table number outside
// the descriptors, a table whose record file or one of whose index files is not open, and
// an index number that the table does not have; nothing is read or written then.
//
// db_add and db_insert_keys: only the first index refuses a key (-1, ERR_EXISTS), before
// any key is inserted; db_add then frees the new slot.
// db_update: when the new keys are refused, the old keys are put back, so that the indexes
// stay in step with the stored record (-1, ERR_EXISTS).
// db_update and db_delete refuse a current record that is a freed one (-1, ERR_NOT_FOUND).

int db_add(int t, const std::uint8_t* record);
int db_find(int t, int n, const std::uint8_t* key, std::uint8_t* record);
int db_key_exists(int t, int n, const std::uint8_t* key);
int db_first(int t, int n, std::uint8_t* record);
int db_last(int t, int n, std::uint8_t* record);
int db_next(int t, int n, std::uint8_t* record);
int db_prev(int t, int n, std::uint8_t* record);
int db_first_key(int t, int n, std::uint8_t* key);
int db_last_key(int t, int n, std::uint8_t* key);
int db_next_key(int t, int n, std::uint8_t* key);
int db_prev_key(int t, int n, std::uint8_t* key);
// db_next_key and db_prev_key that also give the record address of the entry reached, so
// that a caller can read the record only when it wants it (db_read_at then does what
// db_next or db_prev would have done). The current record is unchanged.
int db_next_entry(int t, int n, std::uint8_t* key, RecAddr& address);
int db_prev_entry(int t, int n, std::uint8_t* key, RecAddr& address);
int db_first_entry(int t, int n, std::uint8_t* key, RecAddr& address);
int db_last_entry(int t, int n, std::uint8_t* key, RecAddr& address);
// Positions index n on its first entry whose key is not below bound, as db_find does, and
// gives that entry's key and record address; -1 with ERR_END_OF_FILE when every key is
// below bound (no position then). The current record is unchanged.
int db_seek_entry(int t, int n, const std::uint8_t* bound, std::uint8_t* key, RecAddr& address);
int db_update(int t, const std::uint8_t* record);
int db_delete(int t);
int db_scan_next(int t, std::uint8_t* record);
// Reads the record slots first to first + count - 1 of an open table t (all below the
// file's next_record) into records, back to back, leaving out the freed ones, whose
// addresses go to addresses in the same order: the number of records kept, or -1 for a
// table not open or slots outside the file. It changes no state of the table or the
// engine (db_error and the current record included), so a worker may read one table with
// it beside calls for the others.
std::int32_t db_read_slots(int t, RecAddr first, std::int32_t count, std::uint8_t* records,
                           RecAddr* addresses);
int db_read_number(int t, RecAddr address, std::uint8_t* record);
// Always 0 for an open table, whether or not the address held a record.
int db_read_at(int t, RecAddr address, std::uint8_t* record);
int db_insert_keys(int t, const std::uint8_t* record, RecAddr address);
void db_delete_keys(int t, RecAddr address);

// True when t is a table whose record file and every index file are open.
bool db_table_open(int t);
// Tables described: 0 up to the first record length of 0.
int db_table_count();
// Indexes of table t: 1 up to the first key length of 0; 0 for a table not described.
int db_index_count(int t);

// Every table not open, every current record address 0; descriptors untouched.
void db_reset();
