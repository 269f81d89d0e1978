// The history's files on the disk: presence, open flags and kind, read without changing
// them.
#include "logdb/history_files.h"

#include <fcntl.h>

#include "engine/records/file_io.h"
#include "engine/table/table.h"
#include "engine/tree/index_file.h"

namespace {

// The separator goes in front of each name after the first, so the list neither starts nor ends
// with one; a list that stays empty means that every file could be opened.
void add_unreadable(const char* name, std::string& list) {
  if (fio::can_open_for_reading(name)) return;
  if (!list.empty()) list += ", ";
  list += name;
}

// A file that cannot be opened or is shorter than an index header counts as not marked, so false
// does not prove that the index is usable.
bool marked_open(const char* name) {
  const int fd = fio::open_regular_file(name, O_RDONLY);
  if (fd < 0) return false;
  std::uint8_t bytes[kIndexHeaderSize];
  const bool whole = fio::read_at(fd, bytes, sizeof bytes, 0) == kIndexHeaderSize;
  // Closed before the length is judged, so that the return after a short read leaves no descriptor
  // open.
  fio::close_file(fd);
  if (!whole) return false;
  IndexHeader header;
  decode_index_header(bytes, header);
  return header.open_flag != 0;
}

// Turns the sense round, since every_history_file needs a test that is true for an acceptable
// file.
bool not_special(const char* path) {
  return !fio::is_special_file(path);
}

}  // namespace

std::string unreadable_history_files(const std::int16_t* tables, bool indexes) {
  std::string list;
  for (const std::int16_t* t = tables; *t != -1; ++t)
    add_unreadable(db_tables[*t].record_file, list);
  if (!indexes) return list;
  for (const std::int16_t* t = tables; *t != -1; ++t) {
    for (int n = 0; n < db_index_count(*t); ++n) add_unreadable(db_tables[*t].index_files[n], list);
  }
  return list;
}

bool index_left_open(const std::int16_t* tables) {
  for (const std::int16_t* t = tables; *t != -1; ++t) {
    for (int n = 0; n < db_index_count(*t); ++n) {
      if (marked_open(db_tables[*t].index_files[n])) return true;
    }
  }
  return false;
}

bool every_history_file(const std::int16_t* tables, bool with_indexes,
                        bool (*test)(const char* path)) {
  bool all = true;
  // &= calls test even when all is already false; && would skip the remaining files.
  for (const std::int16_t* t = tables; *t != -1; ++t) all &= test(db_tables[*t].record_file);
  if (!with_indexes) return all;
  for (const std::int16_t* t = tables; *t != -1; ++t) {
    for (int n = 0; n < db_index_count(*t); ++n) all &= test(db_tables[*t].index_files[n]);
  }
  return all;
}

bool history_files_regular(const std::int16_t* tables, bool with_indexes) {
  return every_history_file(tables, with_indexes, not_special);
}
