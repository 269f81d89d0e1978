// The compiled descriptors of the three log tables and the keys they build.
#include "logdb/log_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/table/table.h"

namespace {

// Pins the record layout that the three log tables share with their indexes: lengths, file names,
// segment offsets, and the key bytes db_build_key makes from them. The descriptors are global and
// can be changed at run time, so each test first puts the compiled values back. The numbers depend
// on each other: a change to a field width moves the later offsets and alters the record and key
// lengths.
class LogTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { log_tables_reset(); }
};

TEST_F(LogTablesTest, DescriptorsAtFullPathWidth) {
  struct Expected {
    int record_length;
    const char* record_file;
    std::vector<std::string> index_files;
    std::vector<int> key_lengths;
  };
  // Key lengths count field characters without their NULs: path 130 + name 8 + extension 3 + date
  // 8 + time 6 = 155, and 8 + 6 + 1 = 15 for the last table. Record lengths do include the NULs.
  const Expected expected[] = {
      {201, "XXXXXXXX.D01", {"XXXXXXXX.X11", "XXXXXXXX.X12"}, {155, 155}},
      {872, "XXXXXXXX.D02", {"XXXXXXXX.X21"}, {155}},
      {30, "XXXXXXXX.D03", {"XXXXXXXX.X31"}, {15}},
  };
  for (int t = 0; t < 3; ++t) {
    SCOPED_TRACE(t);
    const TableDescriptor& d = db_tables[t];
    EXPECT_EQ(d.record_length, expected[t].record_length);
    EXPECT_STREQ(d.record_file, expected[t].record_file);
    const std::size_t n = expected[t].index_files.size();
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(d.index_files[i], expected[t].index_files[i]);
      EXPECT_EQ(d.key_lengths[i], expected[t].key_lengths[i]);
    }
    EXPECT_EQ(d.key_lengths[n], 0) << "the index list ends";
    EXPECT_EQ(db_index_count(t), static_cast<int>(n));
  }
  EXPECT_EQ(db_tables[3].record_length, 0) << "no table 3";
  EXPECT_EQ(db_table_count(), 3);
  EXPECT_EQ(path_width, 130);
}

TEST_F(LogTablesTest, KeySegmentsAreTheIndexTableOffsets) {
  // Each offset is where a field starts, and -1 ends the list. Date fills 0 to 8 with its NUL,
  // time 9 to 15, name 16 to 24, extension 25 to 28. The path at 70 takes 131 bytes, which gives
  // the record length 201.
  const std::int16_t x11[] = {70, 16, 25, 0, 9, -1};
  const std::int16_t x12[] = {16, 25, 70, 0, 9, -1};
  const std::int16_t x21[] = {16, 25, 741, 0, 9, -1};
  const std::int16_t x31[] = {0, 9, 16, -1};
  EXPECT_EQ(std::memcmp(db_tables[0].key_segments[0], x11, sizeof x11), 0);
  EXPECT_EQ(std::memcmp(db_tables[0].key_segments[1], x12, sizeof x12), 0);
  EXPECT_EQ(std::memcmp(db_tables[1].key_segments[0], x21, sizeof x21), 0);
  EXPECT_EQ(std::memcmp(db_tables[2].key_segments[0], x31, sizeof x31), 0);
}

// Sets a blank-padded field of width characters followed by its NUL.
void set_field(char* field, int width, const char* text) {
  std::memset(field, ' ', static_cast<std::size_t>(width));
  // Copies the text without its NUL, so the blanks behind it remain. The text must not be longer
  // than width, and field needs width + 1 bytes.
  std::memcpy(field, text, std::strlen(text));
  field[width] = '\0';
}

TEST_F(LogTablesTest, KeysAreTheFieldsInIndexOrder) {
  main_record m{};
  set_field(m.log_date, 8, "19910314");
  set_field(m.log_time, 6, "123456");
  set_field(m.file_name, 8, "REPORT");
  set_field(m.file_ext, 3, "TXT");
  set_field(m.path, 130, "C:\\DOCS");
  const std::string path = "C:\\DOCS" + std::string(123, ' ');
  std::uint8_t key[kKeyBufferSize];

  // Tables count from 0 but indexes from 1: index 1 here uses key_segments[0].
  db_build_key(0, 1, reinterpret_cast<const std::uint8_t*>(&m), key);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key)), path + "REPORT  TXT19910314123456");
  db_build_key(0, 2, reinterpret_cast<const std::uint8_t*>(&m), key);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key)), "REPORT  TXT" + path + "19910314123456");

  comment_record c{};
  // The first 29 bytes, date to extension, lie alike in both records. The path sits at 741 here
  // instead of 70, so it is set separately.
  std::memcpy(&c, &m, 29);
  set_field(c.path, 130, "C:\\DOCS");
  db_build_key(1, 1, reinterpret_cast<const std::uint8_t*>(&c), key);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key)), "REPORT  TXT" + path + "19910314123456");

  disk_space_record s{};
  // Only date and time are shared, 9 + 7 = 16 bytes.
  std::memcpy(&s, &m, 16);
  set_field(s.key_char, 1, "C");
  db_build_key(2, 1, reinterpret_cast<const std::uint8_t*>(&s), key);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key)), "19910314123456C");
}

}  // namespace
