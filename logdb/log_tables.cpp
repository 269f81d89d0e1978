// The descriptors of the three log tables at a path width of 130, and the path width.
#include "logdb/log_tables.h"

#include <cstddef>
#include <cstring>

#include "engine/table/table.h"

// Starts at the width that the lengths in kLogTables are made for; log_tables_reset restores both
// together.
std::int16_t path_width = kMaxPathWidth;

namespace {

// A null entry in index_files ends a table's indexes, and -1 ends a key's list of record offsets,
// for which each row of key_segments has one element to spare.
struct TableValues {
  std::int16_t record_length;
  const char* record_file;
  const char* index_files[2];
  std::int16_t key_lengths[2];
  std::int16_t key_segments[2][kMaxSegments + 1];
};

// Record offsets of the key fields; the Comments Database shares the Main Database's
// date, time, name and extension offsets.
constexpr std::int16_t kLogDate = offsetof(main_record, log_date);
constexpr std::int16_t kLogTime = offsetof(main_record, log_time);
constexpr std::int16_t kFileName = offsetof(main_record, file_name);
constexpr std::int16_t kFileExt = offsetof(main_record, file_ext);
constexpr std::int16_t kMainPath = offsetof(main_record, path);
constexpr std::int16_t kCommentPath = offsetof(comment_record, path);
constexpr std::int16_t kDiskSpaceChar = offsetof(disk_space_record, key_char);
// The Comments row of kLogTables uses these offsets too, so a layout change that moves one of the
// fields must fail to compile.
static_assert(offsetof(comment_record, log_date) == kLogDate &&
              offsetof(comment_record, log_time) == kLogTime &&
              offsetof(comment_record, file_name) == kFileName &&
              offsetof(comment_record, file_ext) == kFileExt);
static_assert(offsetof(disk_space_record, log_date) == kLogDate &&
              offsetof(disk_space_record, log_time) == kLogTime);

// The rows stand in the order of the TABLE_ numbers, since log_tables_reset copies them by
// position. A key length counts each text field without its last byte: 130 + 8 + 3 + 8 + 6 = 155
// for path, name, extension, date and time, and 8 + 6 + 1 = 15 for the third table.
const TableValues kLogTables[] = {
    {201,
     "XXXXXXXX.D01",
     {"XXXXXXXX.X11", "XXXXXXXX.X12"},
     {155, 155},
     {{kMainPath, kFileName, kFileExt, kLogDate, kLogTime, -1},
      {kFileName, kFileExt, kMainPath, kLogDate, kLogTime, -1}}},
    {872,
     "XXXXXXXX.D02",
     {"XXXXXXXX.X21", nullptr},
     {155, 0},
     {{kFileName, kFileExt, kCommentPath, kLogDate, kLogTime, -1}, {-1}}},
    {30,
     "XXXXXXXX.D03",
     {"XXXXXXXX.X31", nullptr},
     {15, 0},
     {{kLogDate, kLogTime, kDiskSpaceChar, -1}, {-1}}},
};

}  // namespace

void log_tables_reset() {
  for (TableDescriptor& d : db_tables) d = TableDescriptor{};
  for (int t = 0; t < 3; ++t) {
    const TableValues& v = kLogTables[t];
    TableDescriptor& d = db_tables[t];
    d.record_length = v.record_length;
    std::strcpy(d.record_file, v.record_file);
    // Offset 0 is a real field, log_date, so it takes a -1 to mark a key without segments, also
    // for the indexes that the next loop does not fill.
    for (int i = 0; i < kMaxIndexes; ++i) d.key_segments[i][0] = -1;
    for (int i = 0; i < 2 && v.index_files[i]; ++i) {
      std::strcpy(d.index_files[i], v.index_files[i]);
      d.key_lengths[i] = v.key_lengths[i];
      std::memcpy(d.key_segments[i], v.key_segments[i], sizeof d.key_segments[i]);
    }
  }
  path_width = kMaxPathWidth;
}
