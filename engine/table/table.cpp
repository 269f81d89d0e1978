// The table layer: opens tables by name template and keeps every index of a table in step
// with its record file.
#include "engine/table/table.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/tree/index_delete.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_insert.h"
#include "engine/tree/index_lookup.h"
#include "errors/errors.h"

// Table t is described by db_tables[t], and db_state[t] holds its open handles and current record.
// db_open fills the handles, and later calls refuse a table that lacks one. Reads by index go from
// an index entry to a record address, then read that record and make it current; db_update,
// db_delete and db_scan_next go on from there. Index entries are added and removed with keys
// rebuilt from a record's bytes, so the stored record has to match its entries at every step.
// Failures return -1 through refuse, with the reason in db_error.
TableDescriptor db_tables[kMaxTables];
TableState db_state[kMaxTables];

namespace {

// This layer tests the first byte alone, so a live record must never begin with FF: reads and
// scans would take it for a freed one.
constexpr std::uint8_t kFreedByte = 0xFF;

bool table_number_ok(int t) {
  return t >= 0 && t < db_table_count();
}

// The handle of index n of an open table, or -1.
int index_handle(int t, int n) {
  // One closed index file blocks every index of the table, because db_table_open asks for them
  // all. Index numbers start at 1, the handle array at 0.
  if (!db_table_open(t) || n < 1 || n > db_index_count(t)) return -1;
  return db_state[t].index_handles[n - 1];
}

int refuse(std::int16_t code) {
  db_error = code;
  return -1;
}

// Prefix followed by the template; false when the name does not fit the buffer.
bool make_name(const char* prefix, const char* file, char (&name)[kNameSize]) {
  // snprintf returns the length the whole name needs, even when it cuts it. A result of 255 fits
  // with its NUL; 256 means a cut name, which could be that of another file.
  int n = std::snprintf(name, sizeof name, "%s%s", prefix, file);
  return n >= 0 && n < kNameSize;
}

// Opens the record file of t and checks that its records have the table's length.
std::int16_t open_record_file(const char* prefix, int t) {
  char name[kNameSize];
  if (!make_name(prefix, db_tables[t].record_file, name)) {
    db_error = ENAMETOOLONG;
    return -1;
  }
  int h = df_open(name);
  // The length on file was loaded into the slot by df_open. Buffers for this table are sized by
  // the descriptor, so longer records on file would be read past their end.
  if (h >= 0 && df_slots[h].header.record_length != db_tables[t].record_length) {
    df_close(h);
    db_error = DF_DAMAGED;
    return -1;
  }
  return static_cast<std::int16_t>(h);
}

// Reports an index file that cannot be used: its name on standard output, then fatal.
[[noreturn]] void index_unusable(const char* prefix, const char* file) {
  std::printf("\n%s%s", prefix, file);
  // Standard output may be buffered, and the name has to be out before the fatal error ends the
  // program.
  std::fflush(stdout);
  fatal_error(ERR_INDEX_CORRUPT);
}

// Inserts the keys of every index for the address, the first index unique. Only the first
// can refuse (the handles of an open table are valid and the others take duplicates), so a
// refusal leaves no key behind.
int insert_keys(int t, const std::uint8_t* record, RecAddr address) {
  std::uint8_t key[kKeyBufferSize];
  for (int n = 1; n <= db_index_count(t); ++n) {
    db_build_key(t, n, record, key);
    if (ix_insert(db_state[t].index_handles[n - 1], key, address, n == 1) == -1) {
      return refuse(ERR_EXISTS);
    }
  }
  return 0;
}

// stored must hold the bytes the entries were made from, not a caller's changed copy, or the keys
// would not match. The address tells apart entries with equal keys in the indexes that take
// duplicates.
void delete_keys(int t, const std::uint8_t* stored, RecAddr address) {
  std::uint8_t key[kKeyBufferSize];
  for (int n = 1; n <= db_index_count(t); ++n) {
    db_build_key(t, n, stored, key);
    ix_delete(db_state[t].index_handles[n - 1], key, address);
  }
}

// Reads the current record of an open table into a new buffer; nullptr with db_error set
// when there is none or it is a freed record.
std::unique_ptr<std::uint8_t[]> read_current(int t) {
  if (db_state[t].current == 0) {
    db_error = ERR_NO_PRIOR;
    return nullptr;
  }
  auto stored = df_buffer(db_tables[t].record_length);
  if (df_read(db_state[t].record_handle, db_state[t].current, stored.get()) != 0 ||
      stored[0] == kFreedByte) {
    db_error = ERR_NOT_FOUND;
    return nullptr;
  }
  return stored;
}

// read_number of an open table.
int read_open_number(int t, RecAddr address, std::uint8_t* record,
                     int (*read)(int, RecAddr, std::uint8_t*)) {
  db_error = ERR_NONE;
  // With next_record 5, address 5 gives ERR_END_OF_FILE and leaves the current record alone, while
  // address 0 gives ERR_NOT_FOUND and becomes current. Past both checks the address is in range
  // and the handle valid, so the result of read is not tested.
  if (address >= df_slots[db_state[t].record_handle].header.next_record) {
    return refuse(ERR_END_OF_FILE);
  }
  if (address < 1) {
    db_state[t].current = address;
    return refuse(ERR_NOT_FOUND);
  }
  read(db_state[t].record_handle, address, record);
  db_state[t].current = address;
  return record[0] == kFreedByte ? refuse(ERR_NOT_FOUND) : 0;
}

// db_read_number with the record read by read: df_read, or df_read_ahead for a scan.
int read_number(int t, RecAddr address, std::uint8_t* record,
                int (*read)(int, RecAddr, std::uint8_t*)) {
  if (!db_table_open(t)) return refuse(ERR_NOT_FOUND);
  return read_open_number(t, address, record, read);
}

using Move = RecAddr (*)(int);

// A move that returns 0 found no entry in its direction; code then tells the caller which end was
// met, and the current record stays as it was. Otherwise db_read_at makes the record current.
int move_and_read(int t, int n, Move move, std::int16_t code, std::uint8_t* record) {
  int h = index_handle(t, n);
  if (h == -1) return refuse(ERR_NOT_FOUND);
  RecAddr address = move(h);
  if (address == 0) return refuse(code);
  return db_read_at(t, address, record);
}

// Reads no record and leaves the current one alone; only the position in the index moves. key and
// *address are written on success only.
int move_and_copy_key(int t, int n, Move move, std::int16_t code, std::uint8_t* key,
                      RecAddr* address = nullptr) {
  int h = index_handle(t, n);
  if (h == -1) return refuse(ERR_NOT_FOUND);
  RecAddr reached = move(h);
  if (reached == 0) return refuse(code);
  ix_current_key(h, key);
  if (address) *address = reached;
  return 0;
}

// Opens every index file of t that is not open with open(name, key length), which gives
// the handle or -1; a file that it cannot open is reported by index_unusable.
template <typename Open>
void open_indexes_with(const char* prefix, int t, Open open) {
  if (!table_number_ok(t)) return;
  const TableDescriptor& d = db_tables[t];
  for (int i = 0; i < db_index_count(t); ++i) {
    // An index already open keeps its handle, so opening a table twice changes nothing here. It
    // also means that db_replace_indexes gives no replacement to an index still open:
    // db_close_indexes has to run first.
    if (db_state[t].index_handles[i] != -1) continue;
    char name[kNameSize];
    const int h = make_name(prefix, d.index_files[i], name) ? open(name, d.key_lengths[i]) : -1;
    if (h == -1) index_unusable(prefix, d.index_files[i]);
    db_state[t].index_handles[i] = static_cast<std::int16_t>(h);
  }
}

}  // namespace

void db_build_key(int t, int n, const std::uint8_t* record, std::uint8_t key[kKeyBufferSize]) {
  std::memset(key, 0, kKeyBufferSize);
  if (!table_number_ok(t) || n < 1 || n > db_index_count(t)) return;
  const TableDescriptor& d = db_tables[t];
  int used = 0;
  for (int s = 0; s < kMaxSegments && d.key_segments[n - 1][s] != -1; ++s) {
    int offset = d.key_segments[n - 1][s];
    // An offset outside the record skips this segment only; the list goes on until -1.
    if (offset < 0 || offset >= d.record_length) continue;
    // The text up to its NUL, the end of the record or the room of the key.
    const std::size_t limit =
        std::min<std::size_t>(d.record_length - offset, kKeyBufferSize - 1 - used);
    // Texts are joined without a separator: "AB" in the first segment and "C" in the second take
    // used from 0 to 2 to 3 and give "ABC". A text with no NUL within limit is taken up to limit.
    // Once used is 155, limit is 0 and further segments add nothing.
    const void* nul = std::memchr(record + offset, 0, limit);
    const std::size_t text =
        nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (record + offset))
            : limit;
    std::memcpy(key + used, record + offset, text);
    used += static_cast<int>(text);
  }
}

void db_open(const char* prefix, const std::int16_t* tables) {
  // The bound is <= because a list naming all kMaxTables tables has its -1 in entry kMaxTables.
  for (int i = 0; i <= kMaxTables && tables[i] != -1; ++i) {
    int t = tables[i];
    if (!table_number_ok(t)) continue;
    // A failure here does not stop the loop: the table's indexes and the other tables are still
    // opened, so the caller has to ask db_table_open for each table.
    if (db_state[t].record_handle == -1) db_state[t].record_handle = open_record_file(prefix, t);
    db_open_indexes(prefix, t);
  }
}

void db_close() {
  // Covers all kMaxTables states, not db_table_count, so that closing does not depend on the
  // descriptors.
  for (int t = 0; t < kMaxTables; ++t) {
    if (db_state[t].record_handle != -1) {
      df_close(db_state[t].record_handle);
      db_state[t].record_handle = -1;
    }
    db_close_indexes(t);
  }
}

void db_open_indexes(const char* prefix, int t) {
  open_indexes_with(prefix, t, [](const char* name, std::int16_t key_length) {
    const int h = ix_open(name);
    if (h != -1 && ix_slots[h].header.key_length != key_length) {
      ix_close(h);  // an index of another layout: not ours to use
      return -1;
    }
    return h;
  });
}

void db_replace_indexes(const char* prefix, int t) {
  open_indexes_with(prefix, t, ix_open_replacement);
}

// Keeps no handles: db_open_indexes has to follow before the table can be used. A name that does
// not fit is fatal here, whereas db_open only sets db_error for a record file.
void db_create_indexes(const char* prefix, int t) {
  if (!table_number_ok(t)) return;
  for (int i = 0; i < db_index_count(t); ++i) {
    char name[kNameSize];
    if (!make_name(prefix, db_tables[t].index_files[i], name)) fatal_error(ERR_DISK_IO);
    ix_create(name, db_tables[t].key_lengths[i]);
  }
}

void db_close_indexes(int t) {
  if (t < 0 || t >= kMaxTables) return;
  // Visits every handle slot, whatever db_index_count says; each becomes -1, so a second call
  // finds nothing to close.
  for (std::int16_t& h : db_state[t].index_handles) {
    if (h != -1) ix_close(h);
    h = -1;
  }
}

int db_add(int t, const std::uint8_t* record) {
  if (!db_table_open(t)) return refuse(ERR_NOT_FOUND);
  int h = db_state[t].record_handle;
  // The record goes in first because the index entries need its address. When the first index
  // refuses the key, no entry exists yet and freeing the slot undoes the whole add. The current
  // record is not changed.
  RecAddr address = df_alloc(h, record);
  if (insert_keys(t, record, address) == -1) {
    df_free(h, address);
    return refuse(ERR_EXISTS);
  }
  return 0;
}

int db_find(int t, int n, const std::uint8_t* key, std::uint8_t* record) {
  int h = index_handle(t, n);
  if (h == -1) return refuse(ERR_NOT_FOUND);
  RecAddr address = ix_find(h, key);
  if (address == 0) return refuse(ERR_NOT_FOUND);
  return db_read_at(t, address, record);
}

int db_key_exists(int t, int n, const std::uint8_t* key) {
  int h = index_handle(t, n);
  // ix_find moves the position in index n, so a later db_next on it goes on from there, although
  // the current record stays the same.
  if (h == -1 || ix_find(h, key) == 0) return refuse(ERR_NOT_FOUND);
  return 0;
}

int db_first(int t, int n, std::uint8_t* record) {
  return move_and_read(t, n, ix_first, ERR_END_OF_FILE, record);
}
int db_last(int t, int n, std::uint8_t* record) {
  return move_and_read(t, n, ix_last, ERR_BEGIN_OF_FILE, record);
}
int db_next(int t, int n, std::uint8_t* record) {
  return move_and_read(t, n, ix_next, ERR_END_OF_FILE, record);
}
int db_prev(int t, int n, std::uint8_t* record) {
  return move_and_read(t, n, ix_prev, ERR_BEGIN_OF_FILE, record);
}
int db_first_key(int t, int n, std::uint8_t* key) {
  return move_and_copy_key(t, n, ix_first, ERR_END_OF_FILE, key);
}
int db_last_key(int t, int n, std::uint8_t* key) {
  return move_and_copy_key(t, n, ix_last, ERR_BEGIN_OF_FILE, key);
}
int db_next_key(int t, int n, std::uint8_t* key) {
  return move_and_copy_key(t, n, ix_next, ERR_END_OF_FILE, key);
}
int db_prev_key(int t, int n, std::uint8_t* key) {
  return move_and_copy_key(t, n, ix_prev, ERR_BEGIN_OF_FILE, key);
}
int db_next_entry(int t, int n, std::uint8_t* key, RecAddr& address) {
  return move_and_copy_key(t, n, ix_next, ERR_END_OF_FILE, key, &address);
}
int db_prev_entry(int t, int n, std::uint8_t* key, RecAddr& address) {
  return move_and_copy_key(t, n, ix_prev, ERR_BEGIN_OF_FILE, key, &address);
}
int db_first_entry(int t, int n, std::uint8_t* key, RecAddr& address) {
  return move_and_copy_key(t, n, ix_first, ERR_END_OF_FILE, key, &address);
}
int db_last_entry(int t, int n, std::uint8_t* key, RecAddr& address) {
  return move_and_copy_key(t, n, ix_last, ERR_BEGIN_OF_FILE, key, &address);
}

int db_seek_entry(int t, int n, const std::uint8_t* bound, std::uint8_t* key, RecAddr& address) {
  int h = index_handle(t, n);
  if (h == -1) return refuse(ERR_NOT_FOUND);
  // The result is ignored because 0 only says that no key matched; the position still counts. With
  // keys 10, 20 and 30 and bound 15, nothing matches, but the index stands on 20.
  ix_find(h, bound);
  RecAddr reached = ix_current_address(h);
  if (reached == 0) return refuse(ERR_END_OF_FILE);
  ix_current_key(h, key);
  address = reached;
  return 0;
}

int db_update(int t, const std::uint8_t* record) {
  if (!db_table_open(t)) return refuse(ERR_NOT_FOUND);
  // Has to come before df_write: these bytes give the old keys to remove and, after a refusal, the
  // keys to put back.
  auto stored = read_current(t);
  if (!stored) return -1;
  RecAddr current = db_state[t].current;
  delete_keys(t, stored.get(), current);
  if (insert_keys(t, record, current) == -1) {
    // If the first index held A for this record and B for another, changing A to B removes A, is
    // refused B and puts A back. The record on file has not been touched yet.
    insert_keys(t, stored.get(), current);  // back in step with the stored record
    return refuse(ERR_EXISTS);
  }
  // Written last, once every index has taken the new keys.
  df_write(db_state[t].record_handle, current, record);
  return 0;
}

int db_delete(int t) {
  if (!db_table_open(t)) return refuse(ERR_NOT_FOUND);
  auto stored = read_current(t);
  if (!stored) return -1;
  // The entries go before the slot is freed: df_alloc may reuse a freed address, and an entry left
  // behind would then lead to a different record.
  delete_keys(t, stored.get(), db_state[t].current);
  df_free(db_state[t].record_handle, db_state[t].current);
  // With no current record, a second db_delete or a db_update gets ERR_NO_PRIOR.
  db_state[t].current = 0;
  return 0;
}

int db_scan_next(int t, std::uint8_t* record) {
  // Checked once, outside the loop: a table that is not open also reports ERR_NOT_FOUND, which the
  // loop takes for a freed record and would repeat without end.
  if (!db_table_open(t)) return refuse(ERR_NOT_FOUND);
  int result;
  do {
    // The current record is the scan's cursor, so a scan from record 1 needs it at 0, and calls
    // that set it, such as db_find, move the scan too. With next_record 4, record 2 freed and
    // current 1, this call skips 2 and returns 3; the next reaches 4 and gives ERR_END_OF_FILE.
    ++db_state[t].current;
    result = read_open_number(t, db_state[t].current, record, df_read_ahead);
  } while (result == -1 && db_error == ERR_NOT_FOUND);
  return result;
}

std::int32_t db_read_slots(int t, RecAddr first, std::int32_t count, std::uint8_t* records,
                           RecAddr* addresses) {
  if (!db_table_open(t)) return -1;
  if (df_read_run(db_state[t].record_handle, first, count, records) != 0) return -1;
  const auto length = static_cast<std::size_t>(db_tables[t].record_length);
  std::int32_t kept = 0;
  for (std::int32_t i = 0; i < count; ++i) {
    const std::uint8_t* record = records + static_cast<std::size_t>(i) * length;
    if (record[0] == kFreedByte) continue;
    // Closes the gaps left by freed slots. With first 10, count 3 and record 11 freed, record 12
    // moves to the second place, addresses holds 10 and 12, and the result is 2. addresses needs
    // room for count entries, as none may be freed.
    if (kept != i) std::memmove(records + static_cast<std::size_t>(kept) * length, record, length);
    addresses[kept++] = first + i;
  }
  return kept;
}

int db_read_number(int t, RecAddr address, std::uint8_t* record) {
  return read_number(t, address, record, df_read);
}
int db_read_at(int t, RecAddr address, std::uint8_t* record) {
  if (!db_table_open(t)) return refuse(ERR_NOT_FOUND);
  df_read(db_state[t].record_handle, address, record);
  db_state[t].current = address;
  return 0;
}

int db_insert_keys(int t, const std::uint8_t* record, RecAddr address) {
  if (!db_table_open(t)) return refuse(ERR_NOT_FOUND);
  return insert_keys(t, record, address);
}

void db_delete_keys(int t, RecAddr address) {
  if (!db_table_open(t)) return;
  auto stored = df_buffer(db_tables[t].record_length);
  // The keys come from the record on file, so this has to be called before that record is
  // overwritten or freed.
  if (df_read(db_state[t].record_handle, address, stored.get()) != 0) return;
  delete_keys(t, stored.get(), address);
}

bool db_table_open(int t) {
  // The table number is checked first because it is the subscript of db_state.
  if (!table_number_ok(t) || !df_valid_handle(db_state[t].record_handle)) return false;
  for (int i = 0; i < db_index_count(t); ++i) {
    if (!ix_valid_handle(db_state[t].index_handles[i])) return false;
  }
  return true;
}

int db_table_count() {
  int t = 0;
  while (t < kMaxTables && db_tables[t].record_length != 0) ++t;
  return t;
}

int db_index_count(int t) {
  if (!table_number_ok(t)) return 0;
  // Counting stops at the first length of 0, so an index described after a gap is not opened,
  // filled or searched.
  int n = 0;
  while (n < kMaxIndexes && db_tables[t].key_lengths[n] != 0) ++n;
  return n;
}

void db_reset() {
  // Drops the handles without closing them; files still open have to be closed by db_close
  // beforehand.
  for (TableState& state : db_state) state = TableState{};
}
