// The peers' tables: columns at the fields of the record layouts.
#include "bench/peer_tables.h"

#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "logdb/log_tables.h"

// Lays out three history tables as columns cut from fixed record offsets, and feeds their records
// to whoever loads a peer database. The place of a table in the returned list is also its number t
// for for_each_live_record, so the two orders must stay the same. A column of width 0 gets its
// real width only through column_width.
std::vector<PeerTable> peer_tables() {
  const int comments_path = 741;
  return {
      {"main",
       {{"log_date", 0, 8},
        {"log_time", 9, 6},
        {"file_name", 16, 8},
        {"file_ext", 25, 3},
        {"logged", 29, 38},
        {"change_type", 68, 1},
        {"path", 70, 0}}},
      {"comments",
       {{"log_date", 0, 8},
        {"log_time", 9, 6},
        {"file_name", 16, 8},
        {"file_ext", 25, 3},
        {"comment_lines", 31, 710},
        {"path", comments_path, 0}}},
      {"disk_space",
       {{"log_date", 0, 8}, {"log_time", 9, 6}, {"key_char", 16, 1}, {"logged", 18, 11}}},
  };
}

int column_width(const PeerColumn& column) {
  return column.width ? column.width : path_width;
}

// Column order follows the key order, and the names must match those in peer_tables and in the
// drop statements below.
const char* const kPeerIndexes[4] = {
    "CREATE UNIQUE INDEX x11 ON main(path, file_name, file_ext, log_date, log_time)",
    "CREATE INDEX x12 ON main(file_name, file_ext, path, log_date, log_time)",
    "CREATE UNIQUE INDEX x21 ON comments(file_name, file_ext, path, log_date, log_time)",
    "CREATE UNIQUE INDEX x31 ON disk_space(log_date, log_time, key_char)",
};
const char* const kPeerDropIndexes =
    "DROP INDEX x11; DROP INDEX x12; DROP INDEX x21; DROP INDEX x31";

bool for_each_live_record(int t, const std::function<void(const std::uint8_t*)>& row) {
  int h = df_open(db_tables[t].record_file);
  if (h == -1) return false;
  // One buffer serves the whole walk, so row must use or copy the bytes before it returns.
  std::vector<std::uint8_t> record(static_cast<std::size_t>(db_tables[t].record_length));
  // Addresses start at 1 and next_record is one past the last slot: with next_record 5, slots 1 to
  // 4 are read.
  for (RecAddr a = 1; a < df_slots[h].header.next_record; ++a) {
    df_read(h, a, record.data());
    if (record[0] != 0xFF) row(record.data());
  }
  df_close(h);
  return true;
}
