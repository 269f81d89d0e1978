// Tests of the history tool: made histories pass the check, are deterministic, match a
// rebuild byte for byte, follow the options and the log tables' adapted sizes; the check
// finds damage; the command line behaves.
#include "tools/qvhist/history.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "engine/tree/index_delete.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_insert.h"
#include "errors/errors.h"
#include "logdb/log_tables.h"
#include "tests/engine/index_image.h"
#include "tests/support/quit_double.h"
#include "tests/support/run_command.h"

namespace fs = std::filesystem;

namespace {

using test_index::Bytes;
using test_index::read_file;
using test_index::write_file;

// The record files come first, then the index files. The seed test relies on HIST.D01 being the
// first element. The base file is not in the list, so comparisons of histories leave it out.
const char* const kHistoryFiles[] = {"HIST.D01", "HIST.D02", "HIST.D03", "HIST.X11",
                                     "HIST.X12", "HIST.X21", "HIST.X31"};

// Runs a command line, returning its exit status and (in output) what it printed.
int run(const std::string& command, std::string* output = nullptr) {
  std::string text;
  const int status = run_command(command, text);
  if (output) *output = text;
  return status;
}

// Every test works in its own directory, the current one while it runs.
class HistoryTest : public ::testing::Test {
 protected:
  // The engine keeps its open files, tables and error state in globals, so they are reset here and
  // a test cannot see what the one before it left behind.
  void SetUp() override {
    old_dir_ = fs::current_path();
    char tmpl[] = "/tmp/qvhist-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::current_path(dir_);
    df_reset();
    ix_reset();
    db_reset();
    errors_reset();
    quit_calls = 0;
  }
  void TearDown() override {
    // A test that provokes a fatal error on purpose has to set the counter back to 0 itself.
    EXPECT_EQ(quit_calls, 0);  // no fatal engine error on the way
    // The engine is reset while the directory still exists and is current, since its files are
    // opened by relative name.
    df_reset();
    ix_reset();
    db_reset();
    fs::current_path(old_dir_);
    fs::remove_all(dir_);
  }
  // Takes the options by value, so setting events leaves the caller's copy alone and a test can
  // pass the same options again.
  void make(long events, MakeOptions options = {}) {
    options.events = events;
    ASSERT_EQ(make_history(options, stderr), 0);
  }
  // The check's problem count, with its report in report_.
  int check() {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    // Both streams are the same one, so report_ holds the report and any error messages in the
    // order they were written.
    int problems = check_history("HIST.LOG", out, out);
    // open_memstream sets text and size only on a flush or close, so the stream must be closed
    // before text is read. The buffer then belongs to the caller, hence the free.
    std::fclose(out);
    report_ = text;
    std::free(text);
    return problems;
  }
  // Gives the dump as text. Index 0 stands for the table's record file and a higher number for
  // that index: dump(0, 1) shows HIST.X11 and dump(1, 0) shows HIST.D02.
  std::string dump(int table, int index) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&text, &size);
    EXPECT_EQ(dump_history("HIST.LOG", table, index, out, stderr), 0);
    std::fclose(out);
    std::string result = text;
    std::free(text);
    return result;
  }
  std::vector<Bytes> history_files() {
    std::vector<Bytes> files;
    for (const char* name : kHistoryFiles) files.push_back(read_file(name));
    return files;
  }
  // Decodes the header from the first ten bytes of the file itself, so what is compared is what
  // was stored and no engine slot is taken.
  RecordHeader stored_header(const char* name) {
    Bytes b = read_file(name);
    return {fio::get32(b.data()), fio::get32(b.data() + 4), fio::get16(b.data() + 8)};
  }
  fs::path old_dir_;
  std::string dir_;
  std::string report_;
};

TEST_F(HistoryTest, AMadeHistoryPassesTheCheck) {
  MakeOptions options;
  options.freed = 7;
  options.dup_main = 5;
  options.missing_comments = 4;
  options.high_bytes = true;
  make(3000, options);
  // Taken before the check, so that the comparison at the end shows any byte the check changed.
  std::vector<Bytes> before = history_files();
  EXPECT_EQ(check(), 0) << report_;
  EXPECT_NE(report_.find("HIST.X11: "), std::string::npos);
  EXPECT_NE(report_.find("history ok"), std::string::npos);
  EXPECT_EQ(history_files(), before) << "the check writes nothing, not even open flags";
}

TEST_F(HistoryTest, TheBaseFileHasAValidHeaderLine) {
  make(10);
  std::ifstream in("HIST.LOG");
  std::string line;
  std::getline(in, line);
  // Stops the test when the line is too short, as the lines below index it up to position 66.
  ASSERT_GE(line.size(), 67u);
  EXPECT_EQ(line.substr(0, 26), "THE VANTARELL  STARTED AT ");
  EXPECT_EQ(line[28], ':');
  EXPECT_EQ(line[31], ':');
  EXPECT_EQ(line[42], '/');
  EXPECT_EQ(line[45], '/');
  EXPECT_EQ(line[66], '.');
  EXPECT_TRUE(load_history_names("HIST.LOG", stderr));
  // Loading the names also fills in the engine's table descriptions; the record file's name is the
  // base name with its extension exchanged.
  EXPECT_STREQ(db_tables[TABLE_MAIN].record_file, "HIST.D01");
}

TEST_F(HistoryTest, TheSameSeedMakesTheSameHistory) {
  MakeOptions options;
  options.seed = 42;
  options.freed = 3;
  make(2000, options);
  std::vector<Bytes> first = history_files();
  // Made over the first history in the same directory, so this also shows that nothing of the old
  // files carries over.
  make(2000, options);
  EXPECT_EQ(history_files(), first);
  options.seed = 43;
  make(2000, options);
  // The record file is enough here: a different seed has to change the records themselves.
  EXPECT_NE(history_files()[0], first[0]);
}

TEST_F(HistoryTest, QvrekeyRebuildsAMadeHistoryByteForByte) {
  MakeOptions options;
  options.freed = 15;
  options.dup_main = 8;
  options.high_bytes = true;
  make(4000, options);
  std::vector<Bytes> made = history_files();
  std::string out;
  // Standard input comes from /dev/null so that a prompt cannot hang the test.
  EXPECT_EQ(run(std::string(QVREKEY_PATH) + " HIST.LOG </dev/null", &out), 1);  // ends with 1
  EXPECT_NE(out.find("Indexing Disk Space Database..."), std::string::npos) << out;
  // The record files are compared as well as the indexes, so the rebuild must leave them as they
  // were and give index files equal to the made ones, down to the bytes.
  EXPECT_EQ(history_files(), made);
}

TEST_F(HistoryTest, OptionsShapeTheRecordFiles) {
  MakeOptions options;
  options.freed = 6;
  options.dup_main = 9;
  options.missing_comments = 11;
  make(500, options);
  RecordHeader main = stored_header("HIST.D01");
  RecordHeader comments = stored_header("HIST.D02");
  // Addresses start at 1 and next_record is the first unused one, so next_record - 1 counts the
  // records: 500 events and 9 repeats make 509. The comments file has 500 - 11 = 489. Freed
  // records stay in the file and count too.
  EXPECT_EQ(main.next_record - 1, 500 + 9);
  EXPECT_EQ(comments.next_record - 1, 500 - 11);
  EXPECT_EQ(main.record_length, 201);
  EXPECT_EQ(comments.record_length, 872);
  EXPECT_EQ(stored_header("HIST.D03").record_length, 30);
  for (const char* name : {"HIST.D01", "HIST.D02", "HIST.D03"}) {
    SCOPED_TRACE(name);
    int h = df_open(name);
    ASSERT_GE(h, 0);
    int freed = 0;
    // Walks the free chain: the header holds the first freed address, each freed record holds the
    // next one in its bytes 4 to 7, and 0 ends the chain.
    for (RecAddr a = df_slots[h].header.free_head; a != 0; ++freed) {
      Bytes r(static_cast<std::size_t>(df_slots[h].header.record_length));
      df_read(h, a, r.data());
      a = fio::get32(r.data() + 4);
    }
    // A file with fewer records than were asked to be freed cannot have more freed ones than it
    // holds.
    EXPECT_EQ(freed, std::min(6, df_slots[h].header.next_record - 1));
    df_close(h);
  }
  // Every live Main record has its keys but the nine repeated events; .X11 and .X12 agree.
  std::string x11 = dump(0, 1), x12 = dump(0, 2);
  // 509 records less 6 freed and 9 repeated leave 494 entries in each of the two indexes.
  EXPECT_NE(x11.find("HIST.X11: " + std::to_string(509 - 6 - 9) + " entries"), std::string::npos)
      << x11.substr(x11.size() - 200);
  EXPECT_NE(x12.find("HIST.X12: " + std::to_string(509 - 6 - 9) + " entries"), std::string::npos);
  EXPECT_EQ(check(), 0) << report_;
}

TEST_F(HistoryTest, RecordsLookReal) {
  MakeOptions options;
  options.high_bytes = true;
  make(2000, options);
  int h = df_open("HIST.D01");
  // The struct is read straight over the record's bytes, which fits only while the path has its
  // full width of 130.
  main_record m;
  std::string previous;
  int changes = 0, deletes = 0, high = 0;
  for (RecAddr a = 1; a < df_slots[h].header.next_record; ++a) {
    df_read(h, a, reinterpret_cast<std::uint8_t*>(&m));
    // Date and time have fixed widths, 8 and 6 characters, so comparing the joined strings
    // compares the times.
    std::string stamp = std::string(m.log_date) + m.log_time;
    ASSERT_EQ(stamp.size(), 14u);
    EXPECT_GE(stamp, previous);  // logged in time order
    previous = stamp;
    ASSERT_EQ(std::strlen(m.file_name), 8u);
    ASSERT_EQ(std::strlen(m.file_ext), 3u);
    ASSERT_EQ(std::strlen(m.path), 130u);
    EXPECT_EQ(m.path[0], '\\');
    changes += m.change_type == 'C';
    deletes += m.change_type == 'D';
    // The cast matters: where char is signed, a byte of 0x80 or above is negative and would never
    // pass the comparison.
    for (char c : std::string(m.file_name) + m.path) high += static_cast<unsigned char>(c) >= 0x80;
  }
  EXPECT_GT(changes, 0);
  EXPECT_GT(deletes, 0);
  EXPECT_GT(high, 0);
  df_close(h);

  std::string comments = dump(1, 0);
  EXPECT_NE(comments.find(" 1| "), std::string::npos);  // some comment lines are written
}

// The log tables at three path widths: adapted sizes, and the key of a record whose path
// fills its field exactly.
TEST_F(HistoryTest, TheLogTablesFollowTheStoredRecordLength) {
  struct Case {
    int path_width;
    std::int16_t main_length, comment_length, key_length;
  };
  // Main and comment records and their keys shrink by exactly what the path loses: from 130 to 120
  // each length drops by 10. A key is the path plus 25 more characters (name 8, extension 3, date
  // 8, time 6), so 130 gives 155 and 100 gives 125. The third table's sizes do not depend on the
  // path.
  for (const Case& c :
       {Case{130, 201, 872, 155}, Case{120, 191, 862, 145}, Case{100, 171, 842, 125}}) {
    SCOPED_TRACE(c.path_width);
    MakeOptions options;
    options.path_width = c.path_width;
    options.high_bytes = true;
    make(400, options);
    ASSERT_TRUE(load_history_names("HIST.LOG", stderr));
    // This path_width is the program's global, which loading the names has set from the stored
    // record length.
    EXPECT_EQ(path_width, c.path_width);
    EXPECT_EQ(db_tables[0].record_length, c.main_length);
    EXPECT_EQ(db_tables[1].record_length, c.comment_length);
    EXPECT_EQ(db_tables[2].record_length, 30);
    for (int t : {0, 1}) EXPECT_EQ(db_tables[t].key_lengths[0], c.key_length);
    EXPECT_EQ(db_tables[0].key_lengths[1], c.key_length);
    EXPECT_EQ(db_tables[2].key_lengths[0], 15);

    // The list carries its own end, -1, because db_open is given no count.
    const std::int16_t tables[] = {0, 1, 2, -1};
    db_open("", tables);
    // Every Main record's keys are its blank-padded fields end to end, filling the key; the
    // records with a path of exactly path_width characters and with bytes of 0x80 and
    // above are found by them, and so is their comment record.
    Bytes record(static_cast<std::size_t>(c.main_length));
    // Cuts a field out of the current record by offset. Each field is followed by one more byte:
    // the date at 0 takes 8 + 1, so the time starts at 9, the name at 16 and the extension at 25.
    // The path starts at 70 and comes last, so 70 + 130 + 1 = 201 is the record length. The lambda
    // sees record by reference and so follows the scan.
    auto text = [&](int offset, int width) {
      return Bytes(record.begin() + offset, record.begin() + offset + width);
    };
    int exact_width = 0, high = 0;
    // Address 0 lies before the first record, so the scan starts at the beginning.
    db_state[0].current = 0;
    while (db_scan_next(0, record.data()) == 0) {
      RecAddr address = db_state[0].current;
      Bytes path = text(70, c.path_width), name = text(16, 8), ext = text(25, 3), date = text(0, 8),
            time = text(9, 6);
      // The expected keys are put together by hand, apart from db_build_key. X11 runs path, name,
      // extension, date, time; X12 runs name, extension, path, date, time. Only the order differs,
      // so both have the same length.
      Bytes x11 = path, x12 = name;
      for (const Bytes* b : {&name, &ext, &date, &time})
        x11.insert(x11.end(), b->begin(), b->end());
      for (const Bytes* b : {&ext, &path, &date, &time})
        x12.insert(x12.end(), b->begin(), b->end());
      std::uint8_t key[kKeyBufferSize];
      db_build_key(0, 1, record.data(), key);
      ASSERT_EQ(Bytes(key, key + c.key_length), x11);
      // The built key ends in a zero byte just past key_length, so a key buffer needs room for one
      // byte more than the key.
      EXPECT_EQ(key[c.key_length], 0);
      db_build_key(0, 2, record.data(), key);
      ASSERT_EQ(Bytes(key, key + c.key_length), x12);

      // Paths are padded with blanks, so a last character that is not a blank means the path takes
      // up the whole field.
      bool fills = path.back() != ' ';
      bool has_high = std::any_of(x11.begin(), x11.end(), [](std::uint8_t b) { return b >= 0x80; });
      // Only the records at the edges are looked up, those with a full path or high bytes; the
      // keys of all the others have been compared already.
      if (!fills && !has_high) continue;
      exact_width += fills;
      high += has_high;
      Bytes again(record.size());
      comment_record comment;
      // key still holds the X12 key here. The comment index is ordered the same way, so the same
      // key finds the comment record two lines on; the X11 key must not be built before then.
      ASSERT_EQ(db_find(0, 2, key, again.data()), 0);
      EXPECT_EQ(again, record);
      ASSERT_EQ(db_find(1, 1, key, reinterpret_cast<std::uint8_t*>(&comment)), 0);  // .X21
      // Nine bytes cover the eight characters of the name and the byte that follows them.
      EXPECT_EQ(std::memcmp(comment.file_name, record.data() + 16, 9), 0);
      db_build_key(0, 1, record.data(), key);
      ASSERT_EQ(db_find(0, 1, key, again.data()), 0);
      // The address is compared as well, since a record with equal contents could also be a
      // different one.
      EXPECT_EQ(db_state[0].current, address);
      // A lookup moves the table's current record, and the scan takes its next step from there.
      db_state[0].current = address;  // the scan goes on from here
    }
    // Without records of both kinds the lookups above would have been skipped and the test would
    // pass without testing them.
    EXPECT_GT(exact_width, 0);
    EXPECT_GT(high, 0);
    db_close();
  }
}

TEST_F(HistoryTest, OpeningTheLogTablesWithoutTheirCommentIndexNamesItAndEnds) {
  make(50);
  ASSERT_TRUE(load_history_names("HIST.LOG", stderr));
  fs::remove("HIST.X21");
  const std::int16_t tables[] = {0, 1, 2, -1};
  testing::internal::CaptureStdout();
  // The quit double throws where the real program would end, which lets the test go on and look at
  // what was printed and set.
  EXPECT_THROW(db_open("", tables), ProgramEnded);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nHIST.X21");
  EXPECT_EQ(db_error, ERR_INDEX_CORRUPT);
  // This end was expected, so the counter is cleared before TearDown insists on 0.
  quit_calls = 0;
  db_close();
}

// Each case makes a fresh history, does one kind of damage to it and expects the check to count a
// problem and name it. The damage functions are lambdas without captures, so they work from the
// file names and the record lengths at full path width: 201 for HIST.D01 and 872 for HIST.D02.
TEST_F(HistoryTest, TheCheckFindsDamage) {
  struct Case {
    const char* what;
    void (*damage)();
    const char* names;  // text the report must hold
    // Cases that need a free chain ask for 3 freed records; the others leave this at 0.
    long freed = 0;
  };
  const Case cases[] = {
      {"an index file left open",
       [] {
         Bytes b = read_file("HIST.X12");
         // Sets the flag in the raw bytes, so that no engine close follows to clear it.
         b[16] = 1;
         write_file("HIST.X12", b);
       },
       "HIST.X12: open flag is set"},
      {"a missing index file", [] { fs::remove("HIST.X31"); }, "HIST.X31: cannot be read"},
      {"a record without its entry",
       [] {
         int h = ix_open("HIST.X21");
         std::uint8_t key[kKeyBufferSize];
         int d = df_open("HIST.D02");
         Bytes r(872);
         df_read(d, 5, r.data());
         // The entry is removed by the record's own key, built from the record as table 1, index
         // 1; record 5 itself stays, so only the index is wrong.
         db_build_key(1, 1, r.data(), key);
         ix_delete(h, key, 5);
         ix_close(h);
         df_close(d);
       },
       "HIST.X21: record 5 has no entry"},
      {"an entry for a freed record",
       [] {
         int h = ix_open("HIST.X31");
         std::uint8_t key[kKeyBufferSize] = {'0'};
         int d = df_open("HIST.D03");
         // The head of the free chain is an address sure to be freed. The entry's key does not
         // matter to this case, as the fault reported is where the entry points.
         RecAddr freed = df_slots[d].header.free_head;
         df_close(d);
         ix_insert(h, key, freed, 1);
         ix_close(h);
       },
       "which is freed", 3},
      {"a record changed behind the index",
       [] {
         int d = df_open("HIST.D01");
         Bytes r(201);
         df_read(d, 3, r.data());
         // Byte 16 is the first character of the file name, which is part of the key. The record
         // is written without touching the index, so the entry keeps the key of the old name.
         r[16] = 'Q';
         df_write(d, 3, r.data());
         df_close(d);
       },
       "the key of record 3's entry is not the record's key"},
      {"a cyclic free chain",
       [] {
         int d = df_open("HIST.D02");
         RecAddr head = df_slots[d].header.free_head;
         Bytes r(872);
         df_read(d, head, r.data());
         // The head now names itself as the next freed record, so a walk that only waits for 0
         // would never end.
         fio::put32(r.data() + 4, head);
         df_write(d, head, r.data());
         df_close(d);
       },
       "HIST.D02: free chain returns to record", 3},
      {"a free chain that leads to a live record",
       [] {
         int d = df_open("HIST.D02");
         RecAddr head = df_slots[d].header.free_head;
         Bytes r(872);
         df_read(d, head, r.data());
         RecAddr live = 1;
         Bytes other(872);
         while (df_read(d, live, other.data()) == 0 && other[0] == 0xFF) ++live;
         fio::put32(r.data() + 4, live);
         df_write(d, head, r.data());
         df_close(d);
       },
       "which is not a freed record", 3},
      {"a damaged tree",
       [] {
         Bytes b = read_file("HIST.X11");
         // Node 1 lies one node size into the file, after the block that holds the index header.
         fio::put16(b.data() + kNodeSize + node_field::count, 0);  // node 1 loses its entries
         write_file("HIST.X11", b);
       },
       "HIST.X11: damaged tree: "},
      {"a damaged record file", [] { fs::resize_file("HIST.D03", fs::file_size("HIST.D03") - 1); },
       "HIST.D03: cannot be opened: damaged record file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MakeOptions options;
    options.freed = c.freed;
    make(300, options);
    // Must come before the damage: the functions that call db_build_key need the table
    // descriptions that this fills in.
    ASSERT_TRUE(load_history_names("HIST.LOG", stderr));
    c.damage();
    EXPECT_GT(check(), 0);
    EXPECT_NE(report_.find(c.names), std::string::npos) << report_;
  }
}

// Freed records that the free chain does not reach (a program stopped between freeing a
// record and storing the header leaves them) are lost to reuse but harm nothing: a warning
// that names them, and the check passes.
TEST_F(HistoryTest, FreedRecordsOffTheFreeChainAreAWarning) {
  MakeOptions options;
  options.freed = 3;
  make(300, options);
  ASSERT_TRUE(load_history_names("HIST.LOG", stderr));
  int d = df_open("HIST.D02");
  const RecAddr head = df_slots[d].header.free_head;
  Bytes r(872);
  df_read(d, head, r.data());
  // With 3 freed records the chain runs from head to a second and a third. Moving the start to the
  // second leaves the old head marked as freed but unreachable, which is the 1 record the warning
  // counts. Closing the file stores the changed header.
  df_slots[d].header.free_head = fio::get32(r.data() + 4);  // the chain starts one further on
  df_close(d);
  EXPECT_EQ(check(), 0) << report_;
  EXPECT_NE(report_.find("HIST.D02: warning: 1 freed record is not on the free chain (" +
                         std::to_string(head) + ")"),
            std::string::npos)
      << report_;
  EXPECT_NE(report_.find("HIST.LOG: history ok"), std::string::npos) << report_;
}

std::string read_text(const std::string& path) {
  const Bytes bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// Runs qvhist with args and gives its exit status, standard output and standard error.
struct Ran {
  int status;
  std::string out, err;
};
// Sends the two streams to separate files, so that a test can tell which one a message went to.
// The names contain the process id, which keeps test programs running at the same time apart.
Ran run_qvhist(const std::string& args) {
  Ran r;
  const std::string out = fs::temp_directory_path() / ("qvhist-out-" + std::to_string(getpid()));
  const std::string err = out + ".err";
  r.status = run("(" + std::string(QVHIST_PATH) + " " + args + " >" + out + " 2>" + err + ")");
  r.out = read_text(out);
  r.err = read_text(err);
  fs::remove(out);
  fs::remove(err);
  return r;
}

// The command line, step by step in one directory: help and version, options in any order
// and as --opt=value, errors with status 2, make over an existing history.
TEST_F(HistoryTest, TheCommandLine) {
  // The steps share one directory and depend on their order: the check, dump and refused make
  // steps on @/sub need the history that an earlier step made there.
  struct Step {
    std::string args;  // @ stands for the test's directory
    int status;
    const char* out;  // expected in standard output; nullptr: nothing there
    const char* err;  // expected in standard error; nullptr: nothing there
  };
  // Kept in a named string because a step holds only a pointer to its text, which must stay valid
  // until the loop is done.
  const std::string version = std::string("qvhist ") + QV_VERSION + "\n";
  // The command has to be the first argument, which is why --seed=5 in front of make is taken for
  // an unknown command. Wrong usage gives status 2, while a request that is well formed but cannot
  // be carried out gives 1. After the forced make with 10 events the dump shows next_record 11, so
  // the 300 earlier events are gone.
  const Step steps[] = {
      {"--help", 0, "usage: qvhist make DIR --events N", nullptr},
      {"-h", 0, "qvhist export DIR BASE [--format csv|json]", nullptr},
      {"dump --help", 0, "Exit status:", nullptr},
      {"--version", 0, version.c_str(), nullptr},
      {"", 2, nullptr, "qvhist: no command given\nTry 'qvhist --help'"},
      {"frob x", 2, nullptr, "unknown command frob"},
      {"make @/x", 2, nullptr, "make needs --events N"},
      {"make @/x --events -3", 2, nullptr, "--events: not a whole number: -3"},
      {"make @/x --events=", 2, nullptr, "--events: not a whole number"},
      {"make @/x --events 5 --path-width=131", 2, nullptr, "--path-width: the path width must be"},
      {"make @/x --events 5 --frob 1", 2, nullptr, "unknown option --frob"},
      {"make @/x --events 5 -q", 2, nullptr, "unknown option -q"},
      {"make @/x --events", 2, nullptr, "no value after --events"},
      {"make @/x --events 5 --high-bytes=1", 2, nullptr, "--high-bytes takes no value"},
      {"make --events 5", 2, nullptr, "make takes DIR"},
      {"make @/x y --events 5", 2, nullptr, "make takes DIR, nothing more"},
      {"check @/x", 2, nullptr, "check takes DIR and BASE"},
      {"dump @/x B --table 99", 2, nullptr, "no such table or index"},
      {"export @/x B --format xml", 2, nullptr, "--format: unknown format xml (csv or json)"},
      {"--seed=5 make --base RUN.LOG --events=300 @/sub", 2, nullptr, "unknown command --seed=5"},
      {"make --seed=5 --base RUN.LOG --events=300 @/sub", 0, nullptr, nullptr},
      {"check @/sub RUN.LOG", 0, "RUN.LOG: history ok", nullptr},
      {"dump --table=2 @/sub RUN.LOG", 0, "RUN.D03: record length 30", nullptr},
      {"dump @/sub --index 2 RUN.LOG --table 0", 0, "RUN.X12: key_length 155", nullptr},
      {"make @/sub --events 10 --base RUN.LOG", 1, nullptr,
       "qvhist: @/sub already holds a history (RUN.LOG); give --force to replace it"},
      {"make @/sub --events 10 --base run.log", 1, nullptr, "already holds a history (RUN.LOG)"},
      {"make @/sub --events 10 --base RUN.LOG --force", 0, nullptr, nullptr},
      {"dump @/sub RUN.LOG --table 0", 0, "next_record 11,", nullptr},
      {"check @/sub NONE.LOG", 1, nullptr, "base file NONE.LOG does not exist"},
      {"check @/none RUN.LOG", 1, nullptr, "cannot enter @/none"},
  };
  auto with_dir = [this](std::string text) {
    // Replaces every @ and searches from the start each time, so the directory's name must not
    // contain an @ itself, or the loop would not end.
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir_);
    return text;
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.args);
    const Ran r = run_qvhist(with_dir(step.args));
    EXPECT_EQ(r.status, step.status);
    if (step.out) {
      // The expected text may name the directory too, so it goes through the same replacement as
      // the arguments.
      EXPECT_NE(r.out.find(with_dir(step.out)), std::string::npos) << r.out;
    } else {
      // A step with no expected text demands an empty stream, so an error printed to the wrong
      // place fails the test.
      EXPECT_EQ(r.out, "");
    }
    if (step.err) {
      EXPECT_NE(r.err.find(with_dir(step.err)), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
  }
  // A history of other letter case is one too: a lone lower-case index file is refused, and
  // --force makes the history under the names there, none beside them.
  fs::create_directories(dir_ + "/dos");
  // The content does not matter here: the name alone makes the directory count as holding a
  // history.
  write_file(dir_ + "/dos/hist.x21", Bytes(10, 0));
  const Ran r = run_qvhist("make " + dir_ + "/dos --events 5");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("(hist.x21)"), std::string::npos) << r.err;
  write_file(dir_ + "/dos/hist.log", Bytes(1, '\n'));
  EXPECT_EQ(run_qvhist("make " + dir_ + "/dos --events 5 --force").status, 0);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ + "/dos")) {
    names.push_back(entry.path().filename().string());
  }
  // The order of a directory listing is not defined, so the names are sorted; upper case comes
  // before lower case in byte order.
  std::sort(names.begin(), names.end());
  // Eight names, the base file and its seven: hist.log and hist.x21 were written under the
  // spelling they had, and there is no HIST.LOG or HIST.X21 next to them.
  EXPECT_EQ(names, (std::vector<std::string>{"HIST.D01", "HIST.D02", "HIST.D03", "HIST.X11",
                                             "HIST.X12", "HIST.X31", "hist.log", "hist.x21"}));
}

}  // namespace
