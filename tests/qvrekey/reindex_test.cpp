// The re-index loop: index files re-created and filled, counts, freed records, duplicates,
// Esc and breaks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "engine/table/table.h"
#include "engine/tree/index_file.h"
#include "errors/parting_words.h"
#include "platform/platform.h"
#include "qvrekey/rekey.h"
#include "tests/qvrekey/rekey_fixture.h"
#include "tests/support/quit_double.h"

namespace qvrekey {

namespace fs = std::filesystem;

namespace {

using ReindexTest = RekeyTest;

// The two digits are the table number plus one and the index number: BASE.X12 is index 2 of table
// 0, the one index_entries(0, 2) steps through. Only table 0 has two indexes here.
const char* const kIndexFiles[] = {"BASE.X11", "BASE.X12", "BASE.X21", "BASE.X31"};

// A file that cannot be opened gives an empty string and no error, so a caller that relies on the
// contents has to check the size itself, as the Esc test does.
std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses a different record count per table (5, 3 and 0), so a count or an index that landed in the
// wrong table would show up as a mismatch.
TEST_F(ReindexTest, RebuildsEveryIndexAndShowsItsProgress) {
  write_history(5, 3, 0);
  // An old index need not be readable to be replaced: this text is no index header, yet index 1 of
  // table 0 must hold 5 entries after the run.
  write_file("BASE.X11", "old index, replaced");
  const Result r = run({"BASE.LOG"});
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(quit_calls, 1);
  const ScreenText texts[] = {
      {7, 25, 0x1F, "Indexing Main Database..."},
      {9, 25, 0x1F, "Indexing Comments Database..."},
      {11, 25, 0x1F, "Indexing Disk Space Database..."},
      {15, 40, 0x1F, std::string(15, ' ')},  // the empty Disk Space Database prints no count
      {15, 27, 0x1E, "Total Indexed"},       // its colon at column 40 is under the count field
  };
  expect_screen(texts);
  EXPECT_EQ(index_entries(0, 1), 5);
  EXPECT_EQ(index_entries(0, 2), 5);
  EXPECT_EQ(index_entries(1, 1), 3);
  EXPECT_EQ(index_entries(2, 1), 0);
  // An open flag of 0 in the stored header marks an index that was closed properly. The Esc test
  // below expects the value 1 in the same field.
  for (const char* name : kIndexFiles) EXPECT_EQ(index_header(name).open_flag, 0) << name;
  EXPECT_EQ(parting_lines(),
            "qvrekey: BASE.LOG: indexed 5 Main Database, 3 Comments Database and 0 Disk Space "
            "Database records\n");
}

// Only the third table has records, so its count is the last one printed and is still in the field
// when the run ends.
TEST_F(ReindexTest, CountIsPrintedInTheWindowAttributeBesideTheLabel) {
  write_history(0, 0, 12);
  ASSERT_TRUE(run({"BASE.LOG"}).ended);
  // The field starts at column 40 and the number is preceded by two blanks, so 12 occupies columns
  // 42 and 43. Those two cells carry 0x1E, while the blanks on either side keep 0x1F.
  EXPECT_EQ(tw::screen_text(15, 40, 15), "  12           ");
  EXPECT_EQ(tw::screen_attr(15, 41), 0x1F);
  EXPECT_EQ(tw::screen_attr(15, 42), 0x1E);
  EXPECT_EQ(tw::screen_attr(15, 43), 0x1E);
  EXPECT_EQ(tw::screen_attr(15, 44), 0x1F);
}

TEST_F(ReindexTest, PlainTextCountsWithoutAScreen) {
  struct Case {
    const char* what;
    void (*prepare)();
    const char* out;
  };
  const Case cases[] = {
      {"counts per table", [] { write_history(4, 2, 1); },
       "Indexing Main Database...\nTotal Indexed: 4\n"
       "Indexing Comments Database...\nTotal Indexed: 2\n"
       "Indexing Disk Space Database...\nTotal Indexed: 1\n"},
      {"freed records are neither counted nor indexed",
       [] {
         // Lays down the base file and three empty record files first; the next call then makes
         // BASE.D01 anew with five records and frees addresses 2 and 4. Records 1, 3 and 5 remain,
         // hence the count of 3.
         write_history(0, 0, 0);
         write_records("BASE.D01", 201,
                       {main_rec(1), main_rec(2), main_rec(3), main_rec(4), main_rec(5)}, {2, 4});
       },
       "Indexing Main Database...\nTotal Indexed: 3\n"
       "Indexing Comments Database...\nTotal Indexed: 0\n"
       "Indexing Disk Space Database...\nTotal Indexed: 0\n"},
      {"duplicate first-index keys are counted",
       [] {
         // The third record repeats the keys of the first. The printed count is of records read,
         // so it stays 3, while both indexes of the table end up with 2 entries.
         write_history(0, 0, 0);
         write_records("BASE.D01", 201, {main_rec(1), main_rec(2), main_rec(1)});
       },
       "Indexing Main Database...\nTotal Indexed: 3\n"
       "Indexing Comments Database...\nTotal Indexed: 0\n"
       "Indexing Disk Space Database...\nTotal Indexed: 0\n"},
  };
  // Paired with cases by position: a case added above needs its number of main index entries here.
  const int main_entries[] = {4, 3, 2};
  // Set once for all the cases, since restart() leaves this member alone.
  plain = true;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    restart();
    c.prepare();
    testing::internal::CaptureStdout();
    const Result r = run({"BASE.LOG"});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_TRUE(r.ended);
    EXPECT_FALSE(tw::active());
    EXPECT_EQ(index_entries(0, 1), main_entries[i]);
    EXPECT_EQ(index_entries(0, 2), main_entries[i]);
  }
}

// Two records with equal keys get addresses 1 and 2. Both indexes must lead to address 1 and hold
// no second entry, so the record that comes first in the file wins.
TEST_F(ReindexTest, TheLowerAddressKeepsItsKeysAmongDuplicates) {
  write_history(0, 0, 0);
  Record first = main_rec(7);
  Record second = main_rec(7);
  second[68] = 'D';  // same keys, another change type
  write_records("BASE.D01", 201, {first, second});
  ASSERT_TRUE(run({"BASE.LOG"}).ended);
  // The list of tables to open ends at -1, as in table_list.
  const std::int16_t tables[] = {0, -1};
  db_open("", tables);
  std::vector<std::uint8_t> record(201);
  for (int n : {1, 2}) {
    ASSERT_EQ(db_first(0, n, record.data()), 0);
    EXPECT_EQ(db_state[0].current, 1) << "index " << n;
    EXPECT_EQ(db_next(0, n, record.data()), -1);
  }
  db_close();
}

// Three main records use up x, y and z, so Esc is read at the first comment. That is in the middle
// of a build, with table 0 finished and table 2 untouched, and none of the new indexes may take
// the place of an old one.
TEST_F(ReindexTest, EscDuringTheCommentsLeavesTheOldIndexesMarkedOpen) {
  write_history(3, 4, 2);
  ASSERT_TRUE(run({"BASE.LOG"}).ended);  // indexes to be replaced
  restart();
  std::map<std::string, std::string> old;
  for (const char* name : kIndexFiles) {
    old[name] = read_file(name);
    ASSERT_GT(old[name].size(), static_cast<std::size_t>(kNodeSize)) << name << " has nodes";
  }
  // Gives BASE.X12 a second name for the same file. Cutting its nodes away would damage linked.X12
  // as well, so this one must keep its full length.
  fs::create_hard_link("BASE.X12", "linked.X12");  // its nodes are not the history's alone
  keys().push_keys({'x', 'y', 'z', tw::KEY_ESC});  // one key read per record: Esc at comment 1
  const Result r = run({"BASE.LOG"});
  ASSERT_TRUE(r.ended);
  EXPECT_EQ(quit_calls, 1);
  EXPECT_EQ(record_count, 0) << "ended before counting the first comment";
  EXPECT_EQ(tw::screen_text(9, 25, 29), "Indexing Comments Database...");
  EXPECT_EQ(tw::screen_text(11, 25, 31), std::string(31, ' ')) << "table 2 never started";
  leave_program();  // as quit_program does before the process ends
  EXPECT_EQ(parting_lines(),
            "qvrekey: stopped before the end: the index files of BASE.LOG are left marked open; "
            "run qvrekey BASE.LOG again to rebuild them\n");
  restart();
  for (const char* name : kIndexFiles) {
    EXPECT_EQ(index_header(name).open_flag, 1) << name << " stays marked open";
    std::string flag_cleared = read_file(name);
    // Byte 16 is the open flag in the stored header. With it set back to 0, the rest of the file
    // can be compared byte for byte with the copy taken before the second run.
    flag_cleared[16] = 0;
    // Marked open, the old nodes are of no use and freed beside the build, unless another
    // link to the file keeps them.
    const bool linked = std::string(name) == "BASE.X12";
    EXPECT_EQ(flag_cleared, linked ? old[name] : old[name].substr(0, kNodeSize))
        << name << " holds the old index's header" << (linked ? " and nodes" : " alone");
    EXPECT_FALSE(fs::exists(std::string(name) + kReplacementSuffix)) << "no new file is left";
  }
}

// The break is pending before the first record is read, so the run ends with nothing counted and
// the title of the second table never appears.
TEST_F(ReindexTest, BreakEndsTheLoopAtTheNextRecord) {
  struct Case {
    const char* what;
    void (*arrange)(tw::MemoryBackend&);
  };
  const Case cases[] = {
      {"signal", [](tw::MemoryBackend&) { platform::raise_break(); }},
      {"Ctrl-C key", [](tw::MemoryBackend& k) { k.push_key(tw::KEY_CTRL_C); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    write_history(3, 1, 1);
    // Must come after restart(), which resets a raised break and drops a backend that already
    // holds keys.
    c.arrange(keys());
    ASSERT_TRUE(run({"BASE.LOG"}).ended);
    EXPECT_EQ(quit_calls, 1);
    EXPECT_EQ(record_count, 0);
    EXPECT_EQ(tw::screen_text(9, 25, 29), std::string(29, ' '));
  }
}

// The list is the table numbers in order, closed by -1. Table 2 still has its length when table 1
// is set to 0, yet it is no longer reached.
TEST_F(ReindexTest, TableListFollowsTheDescriptors) {
  build_table_list();
  EXPECT_EQ(table_list[0], 0);
  EXPECT_EQ(table_list[1], 1);
  EXPECT_EQ(table_list[2], 2);
  EXPECT_EQ(table_list[3], -1);
  db_tables[1].record_length = 0;
  build_table_list();
  EXPECT_EQ(table_list[1], -1) << "the first record length of 0 ends the list";
}

}  // namespace

}  // namespace qvrekey
