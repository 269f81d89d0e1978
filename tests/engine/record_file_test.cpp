// Tests of the record-file layer: stored bytes, the free chain, address checks, the slot
// table, refused files, and what a stop or a failed write leaves on disk.
#include "engine/records/record_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include "engine/tree/index_check.h"
#include "engine/tree/index_file.h"
#include "errors/errors.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/index_image.h"
#include "tests/support/quit_double.h"

namespace {

using test_index::Bytes;
using test_index::read_file;
using test_index::write_file;

Bytes header_bytes(std::int32_t free_head, std::int32_t next_record, std::int16_t length) {
  Bytes b(kRecordHeaderSize);
  fio::put32(b.data(), free_head);
  fio::put32(b.data() + 4, next_record);
  fio::put16(b.data() + 8, length);
  return b;
}

// A record of the given length whose every byte is fill (a live record for fill < 0xFF).
Bytes record(std::uint8_t fill, int length = 30) {
  return Bytes(static_cast<std::size_t>(length), fill);
}

Bytes freed_record(std::int32_t link, int length = 30) {
  Bytes b(static_cast<std::size_t>(length), 0);
  std::memset(b.data(), 0xFF, 4);
  fio::put32(b.data() + 4, link);
  return b;
}

// A record file or index file that is a FIFO, a device or a directory is refused at once by
// every open, never waited on (a FIFO without a writer blocks its reader) nor read.
TEST(SpecialFiles, AreRefusedByEveryOpenWithoutWaiting) {
  char tmpl[] = "/tmp/qv-special-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(mkfifo((dir + "/FIFO").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((dir + "/DIR").c_str(), 0755), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir + "/ZERO").c_str()), 0);
  for (const char* name : {"FIFO", "DIR", "ZERO"}) {
    SCOPED_TRACE(name);
    const std::string file = dir + "/" + name;
    EXPECT_TRUE(fio::is_special_file(file.c_str()));
    EXPECT_FALSE(fio::can_open_for_reading(file.c_str()));
    errors_reset();
    EXPECT_EQ(df_open(file.c_str()), -1);
    EXPECT_TRUE(db_error == fio::NOT_REGULAR_FILE || db_error == EISDIR) << db_error;
    EXPECT_EQ(ix_open(file.c_str()), -1);
    EXPECT_EQ(ix_open_read_only(file.c_str()), -1);
    std::string problem;
    EXPECT_FALSE(ix_check_file(file.c_str(), problem));
  }
  EXPECT_FALSE(fio::is_special_file((dir + "/MISSING").c_str()));
  df_reset();
  ix_reset();
  std::filesystem::remove_all(dir);
}

// The stored record at an address of a closed or open file.
Bytes stored_record(const Bytes& file, RecAddr address, int length = 30) {
  auto start = file.begin() + kRecordHeaderSize + (address - 1) * length;
  return Bytes(start, start + length);
}

class RecordFileTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    name_ = path("T.D03");  // the directory exists from here on
  }
  std::string name_;
  int create_and_open() {
    df_create(name_.c_str(), 30);
    return df_open(name_.c_str());
  }
};

TEST_F(RecordFileTest, NewFileIsItsHeaderAlone) {
  df_create(name_.c_str(), 30);
  EXPECT_EQ(read_file(name_), (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0x1E, 0}));
}

TEST_F(RecordFileTest, CreateReplacesAnOldFile) {
  write_file(name_, Bytes(500, 0x41));
  df_create(name_.c_str(), 201);
  EXPECT_EQ(read_file(name_), header_bytes(0, 1, 201));
}

TEST_F(RecordFileTest, AppendsGetAscendingAddressesAndTheHeaderStaysCurrent) {
  int h = create_and_open();
  ASSERT_EQ(h, 0);
  EXPECT_EQ(df_alloc(h, record('a').data()), 1);
  EXPECT_EQ(df_alloc(h, record('b').data()), 2);
  EXPECT_EQ(df_slots[h].header.next_record, 3);
  Bytes file = read_file(name_);
  ASSERT_EQ(file.size(), 70u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 10), header_bytes(0, 3, 30));
  EXPECT_EQ(stored_record(file, 1), record('a'));
  EXPECT_EQ(stored_record(file, 2), record('b'));
  Bytes buffer(30);
  ASSERT_EQ(df_read(h, 2, buffer.data()), 0);
  EXPECT_EQ(buffer, record('b'));
  ASSERT_EQ(df_write(h, 1, record('c').data()), 0);
  ASSERT_EQ(df_read(h, 1, buffer.data()), 0);
  EXPECT_EQ(buffer, record('c'));
}

// A batch goes at the end in one write, even with freed records to reuse, which it leaves
// on the chain; the header follows.
TEST_F(RecordFileTest, ABatchIsAppendedInOneWriteAfterTheLastRecord) {
  int h = create_and_open();
  for (std::uint8_t c : {'a', 'b'}) df_alloc(h, record(c).data());
  ASSERT_EQ(df_free(h, 1), 0);
  Bytes batch = record('x');
  const Bytes y = record('y');
  batch.insert(batch.end(), y.begin(), y.end());
  const int writes = ops_.writes;
  EXPECT_EQ(df_append(h, batch.data(), 2), 3);
  EXPECT_EQ(ops_.writes, writes + 2) << "the records, then the header";
  EXPECT_EQ(df_append(h, batch.data(), 0), 0);
  EXPECT_EQ(df_append(7, batch.data(), 1), 0);
  const Bytes file = read_file(name_);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 10), header_bytes(1, 5, 30));
  EXPECT_EQ(stored_record(file, 3), record('x'));
  EXPECT_EQ(stored_record(file, 4), record('y'));
  EXPECT_EQ(df_alloc(h, record('z').data()), 1) << "the chain is as it was";
}

TEST_F(RecordFileTest, AddressesOutsideTheFileAreRefusedWithoutTouchingIt) {
  int h = create_and_open();
  df_alloc(h, record('a').data());
  df_alloc(h, record('b').data());
  Bytes before = read_file(name_);
  Bytes buffer(30, 0x55);
  for (RecAddr address : {3, 0, -1, 1000}) {
    SCOPED_TRACE(address);
    db_error = 42;
    int writes = ops_.writes;
    EXPECT_EQ(df_read(h, address, buffer.data()), -1);
    EXPECT_EQ(df_write(h, address, record('z').data()), -1);
    EXPECT_EQ(df_free(h, address), -1);
    EXPECT_EQ(db_error, 42);
    EXPECT_EQ(ops_.writes, writes);
  }
  EXPECT_EQ(buffer, Bytes(30, 0x55));
  EXPECT_EQ(read_file(name_), before);
}

TEST_F(RecordFileTest, FreedRecordsFormALastInFirstOutChain) {
  int h = create_and_open();
  for (std::uint8_t c : {'a', 'b', 'c'}) df_alloc(h, record(c).data());
  ASSERT_EQ(df_free(h, 1), 0);
  ASSERT_EQ(df_free(h, 2), 0);
  EXPECT_EQ(df_slots[h].header.free_head, 2);
  Bytes file = read_file(name_);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 10), header_bytes(2, 4, 30));
  EXPECT_EQ(stored_record(file, 1), freed_record(0));
  EXPECT_EQ(stored_record(file, 2), freed_record(1));

  Bytes buffer(30);
  ASSERT_EQ(df_read(h, 2, buffer.data()), 0);
  EXPECT_EQ(buffer[0], 0xFF);

  EXPECT_EQ(df_alloc(h, record('x').data()), 2);
  EXPECT_EQ(df_alloc(h, record('y').data()), 1);
  EXPECT_EQ(df_alloc(h, record('z').data()), 4);
  df_close(h);
  file = read_file(name_);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 10), header_bytes(0, 5, 30));
  EXPECT_EQ(stored_record(file, 1), record('y'));
  EXPECT_EQ(stored_record(file, 2), record('x'));
}

TEST_F(RecordFileTest, FreeingAFreedRecordIsRefused) {
  int h = create_and_open();
  df_alloc(h, record('a').data());
  df_alloc(h, record('b').data());
  ASSERT_EQ(df_free(h, 1), 0);
  ASSERT_EQ(df_free(h, 2), 0);
  Bytes before = read_file(name_);
  EXPECT_EQ(df_free(h, 1), -1);
  EXPECT_EQ(df_slots[h].header.free_head, 2);
  EXPECT_EQ(read_file(name_), before);
}

TEST_F(RecordFileTest, ABrokenChainIsDroppedRatherThanOverwritingALiveRecord) {
  // free_head names record 1, which is live.
  Bytes file = header_bytes(1, 2, 30);
  Bytes live = record('a');
  file.insert(file.end(), live.begin(), live.end());
  write_file(name_, file);
  int h = df_open(name_.c_str());
  ASSERT_GE(h, 0);
  EXPECT_EQ(df_alloc(h, record('b').data()), 2);
  EXPECT_EQ(df_slots[h].header.free_head, 0);
  EXPECT_EQ(stored_record(read_file(name_), 1), live);
}

TEST_F(RecordFileTest, TenFilesAtMostAndAFailedOpenKeepsItsSlotFree) {
  std::vector<std::string> names;
  for (int i = 0; i < 11; ++i) {
    // The number is named first: "F" + a temporary string trips GCC 12's -Wrestrict at -O3
    // (a false overlap, GCC bug 105329).
    const std::string number = std::to_string(i);
    names.push_back(path("F" + number));
    df_create(names.back().c_str(), 8);
  }
  for (int i = 0; i < 10; ++i) ASSERT_EQ(df_open(names[static_cast<std::size_t>(i)].c_str()), i);
  db_error = 42;
  EXPECT_EQ(df_open(names[10].c_str()), -1);
  EXPECT_EQ(db_error, 42);

  df_close(3);
  EXPECT_EQ(df_open(path("missing").c_str()), -1);
  EXPECT_EQ(db_error, ENOENT);
  EXPECT_FALSE(df_valid_handle(3));
  EXPECT_EQ(df_open(names[10].c_str()), 3);
}

struct DamagedCase {
  const char* what;
  Bytes file;
};

TEST_F(RecordFileTest, DamagedFilesAreRefusedAtOpen) {
  Bytes two_records = header_bytes(0, 3, 30);
  two_records.resize(10 + 60 - 1);  // one byte short of the declared records
  const DamagedCase cases[] = {
      {"empty file", {}},
      {"shorter than the header", {0, 0, 0, 0, 1}},
      {"shorter than its records", two_records},
      {"record length below 8", header_bytes(0, 1, 7)},
      {"negative record length", header_bytes(0, 1, -201)},
      {"next_record below 1", header_bytes(0, 0, 30)},
      {"negative free_head", header_bytes(-1, 1, 30)},
      {"free_head at next_record", header_bytes(1, 1, 30)},
  };
  for (const DamagedCase& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(name_, c.file);
    errors_reset();
    EXPECT_EQ(df_open(name_.c_str()), -1);
    EXPECT_EQ(db_error, DF_DAMAGED);
    EXPECT_FALSE(df_valid_handle(0));
    EXPECT_EQ(read_file(name_), c.file);
  }
  Bytes whole = header_bytes(0, 3, 30);
  whole.resize(10 + 60);
  write_file(name_, whole);
  EXPECT_EQ(df_open(name_.c_str()), 0);
}

TEST_F(RecordFileTest, AFileThatShrinksUnderUsIsADiskError) {
  int h = create_and_open();
  df_alloc(h, record('a').data());
  df_alloc(h, record('b').data());
  ASSERT_EQ(truncate(name_.c_str(), 10 + 45), 0);
  Bytes buffer(30);
  EXPECT_THROW(df_read(h, 2, buffer.data()), ProgramEnded);
  EXPECT_EQ(db_error, ERR_DISK_IO);
}

TEST_F(RecordFileTest, ReadingAheadServesWholeWindowsUntilTheFileChanges) {
  int h = create_and_open();
  const int records = 5000;  // 2,184 records of 30 bytes fill a 64 KB window
  for (int a = 1; a <= records; ++a) df_alloc(h, record(static_cast<std::uint8_t>(a % 200)).data());
  Bytes buffer(30);
  ops_.reads = 0;
  for (int a = 1; a <= records; ++a) {
    ASSERT_EQ(df_read_ahead(h, a, buffer.data()), 0);
    ASSERT_EQ(buffer, record(static_cast<std::uint8_t>(a % 200))) << a;
  }
  EXPECT_EQ(ops_.reads, 3);
  EXPECT_EQ(df_read_ahead(h, 0, buffer.data()), -1);
  EXPECT_EQ(df_read_ahead(h, records + 1, buffer.data()), -1);
  EXPECT_EQ(df_read_ahead(-1, 1, buffer.data()), -1);

  // Every change through the layer drops the window, so no stale record is served.
  ASSERT_EQ(df_read_ahead(h, 10, buffer.data()), 0);
  df_write(h, 11, record('w').data());
  ASSERT_EQ(df_read_ahead(h, 11, buffer.data()), 0);
  EXPECT_EQ(buffer, record('w'));
  df_free(h, 12);
  ASSERT_EQ(df_read_ahead(h, 12, buffer.data()), 0);
  EXPECT_EQ(buffer, freed_record(0));
  df_alloc(h, record('n').data());
  ASSERT_EQ(df_read_ahead(h, 12, buffer.data()), 0);
  EXPECT_EQ(buffer, record('n'));

  // A window that comes back short means the file changed under us.
  ASSERT_EQ(truncate(name_.c_str(), 10 + 30 * 4000), 0);
  EXPECT_THROW(df_read_ahead(h, 3000, buffer.data()), ProgramEnded);
  EXPECT_EQ(db_error, ERR_DISK_IO);
}

TEST_F(RecordFileTest, AStopWithoutCloseNeverHandsALiveRecordOutAgain) {
  int h = create_and_open();
  for (std::uint8_t c : {'a', 'b', 'c'}) df_alloc(h, record(c).data());
  df_free(h, 2);
  ASSERT_EQ(df_alloc(h, record('x').data()), 2);  // reuses 2
  df_free(h, 3);
  df_reset();  // the program is killed: no df_close

  h = df_open(name_.c_str());
  ASSERT_GE(h, 0);
  EXPECT_EQ(df_alloc(h, record('y').data()), 3);  // the freed one, not the live 2
  EXPECT_EQ(df_alloc(h, record('z').data()), 4);
  Bytes buffer(30);
  df_read(h, 2, buffer.data());
  EXPECT_EQ(buffer, record('x'));
}

// One step of the fault scenario below.
struct Step {
  char op;  // 'a' alloc, 'f' free, 'w' write
  RecAddr address;
  std::uint8_t fill;
};

// Runs the steps until one ends the program; returns the index of that step.
std::size_t run_steps(int h, const std::vector<Step>& steps, std::vector<Bytes>& live) {
  std::size_t i = 0;
  try {
    for (; i < steps.size(); ++i) {
      const Step& s = steps[i];
      if (s.op == 'a') {
        RecAddr a = df_alloc(h, record(s.fill).data());
        live.resize(std::max<std::size_t>(live.size(), static_cast<std::size_t>(a) + 1));
        live[static_cast<std::size_t>(a)] = record(s.fill);
      } else if (s.op == 'f') {
        df_free(h, s.address);
        live[static_cast<std::size_t>(s.address)].clear();
      } else {
        df_write(h, s.address, record(s.fill).data());
        live[static_cast<std::size_t>(s.address)] = record(s.fill);
      }
    }
  } catch (const ProgramEnded&) {
  }
  return i;
}

TEST_F(RecordFileTest, AFailedWriteAnywhereLeavesLiveRecordsIntactAndOffTheChain) {
  const std::vector<Step> steps = {{'a', 0, 'a'}, {'a', 0, 'b'}, {'a', 0, 'c'}, {'f', 1, 0},
                                   {'f', 3, 0},   {'a', 0, 'd'}, {'w', 2, 'e'}, {'a', 0, 'f'},
                                   {'f', 2, 0},   {'a', 0, 'g'}, {'a', 0, 'h'}};
  for (int fail_at = 1;; ++fail_at) {
    SCOPED_TRACE(fail_at);
    df_reset();
    df_create(name_.c_str(), 30);
    int h = df_open(name_.c_str());
    ops_.writes = 0;
    ops_.fail_write_at = fail_at;
    std::vector<Bytes> live;
    errors_reset();
    std::size_t stopped = run_steps(h, steps, live);
    ops_.fail_write_at = 0;
    if (stopped == steps.size()) break;  // every write succeeded: all cases covered
    EXPECT_EQ(db_error, ERR_DISK_IO);

    df_reset();  // stopped by the fatal error, no df_close
    h = df_open(name_.c_str());
    ASSERT_GE(h, 0);
    Bytes file = read_file(name_);
    // Every record that the failing step did not name is stored as last written.
    RecAddr touched = steps[stopped].address;
    for (std::size_t a = 1; a < live.size(); ++a) {
      if (live[a].empty() || static_cast<RecAddr>(a) == touched) continue;
      ASSERT_LT(static_cast<RecAddr>(a), df_slots[h].header.next_record);
      EXPECT_EQ(stored_record(file, static_cast<RecAddr>(a)), live[a]);
    }
    // The stored chain holds only freed records, each once.
    std::set<RecAddr> seen;
    for (RecAddr a = df_slots[h].header.free_head; a != 0;) {
      ASSERT_TRUE(seen.insert(a).second) << "cycle at " << a;
      Bytes r = stored_record(file, a);
      ASSERT_EQ(r, freed_record(fio::get32(r.data() + 4)));
      a = fio::get32(r.data() + 4);
    }
  }
}

TEST_F(RecordFileTest, EveryWriteIsCompleteOrFatal) {
  int h = create_and_open();
  ops_.writes = 0;
  ops_.short_write_at = 1;  // half the record is stored, then nothing more
  EXPECT_THROW(df_alloc(h, record('a').data()), ProgramEnded);
  EXPECT_EQ(db_error, ERR_DISK_IO);

  ops_.short_write_at = 0;
  ops_.writes = 0;
  ops_.fail_write_at = 1;
  errors_reset();
  EXPECT_THROW(df_close(h), ProgramEnded);
  EXPECT_EQ(db_error, ERR_DISK_IO);
}

TEST_F(RecordFileTest, CloseWritesTheHeaderAndFreesTheSlot) {
  int h = create_and_open();
  df_alloc(h, record('a').data());
  df_close(h);
  EXPECT_FALSE(df_valid_handle(h));
  Bytes file = read_file(name_);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 10), header_bytes(0, 2, 30));
  int writes = ops_.writes;
  df_close(h);  // closed already: nothing happens
  df_close(-1);
  EXPECT_EQ(ops_.writes, writes);
}

}  // namespace
