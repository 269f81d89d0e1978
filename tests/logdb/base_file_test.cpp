// The base file check: directory stripping, header lines, history names and size adaptation.
#include "logdb/base_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/table/table.h"
#include "logdb/log_tables.h"

namespace fs = std::filesystem;

namespace {

// A header line with the reference text and the separators at 28, 31, 42, 45 and 66.
std::string valid_header(const std::string& after_at = "13:05:59 ON THU DATE 03/14/1991") {
  std::string line = "THE VANTARELL  STARTED AT " + after_at;
  line.resize(70, ' ');
  line[28] = line[31] = ':';
  line[42] = line[45] = '/';
  line[66] = '.';
  return line;
}

// A 10-byte record file header: empty free chain, no records, the given record length.
std::string record_header(int record_length, std::size_t size = 10) {
  std::string h = {0,
                   0,
                   0,
                   0,
                   1,
                   0,
                   0,
                   0,
                   static_cast<char>(record_length & 0xFF),
                   static_cast<char>(record_length >> 8)};
  h.resize(size);
  return h;
}

// Each test runs in an empty temporary directory with the compiled descriptors.
class BaseFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-logdb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    log_tables_reset();
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    log_tables_reset();
  }
  static void write_file(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
  }
  // Runs the check on a copy of arg; returns the result and leaves the name in name_.
  int check(const std::string& arg, HistoryAccess access = HistoryAccess::none) {
    std::memset(name_, 0, sizeof name_);
    std::strcpy(name_, arg.c_str());
    return check_base_file(name_, access);
  }
  static std::vector<std::string> history_names() {
    return {db_tables[0].record_file,    db_tables[1].record_file,    db_tables[2].record_file,
            db_tables[0].index_files[0], db_tables[0].index_files[1], db_tables[1].index_files[0],
            db_tables[2].index_files[0]};
  }
  static std::vector<std::string> names_for(const std::string& part) {
    std::vector<std::string> names;
    for (const char* ext : {".D01", ".D02", ".D03", ".X11", ".X12", ".X21", ".X31"}) {
      names.push_back(part + ext);
    }
    return names;
  }
  // Record lengths of tables 0 to 2, key lengths of .X11, .X12, .X21, .X31, path width.
  static std::vector<int> sizes() {
    return {db_tables[0].record_length,  db_tables[1].record_length,
            db_tables[2].record_length,  db_tables[0].key_lengths[0],
            db_tables[0].key_lengths[1], db_tables[1].key_lengths[0],
            db_tables[2].key_lengths[0], path_width};
  }

  fs::path dir_;
  fs::path old_cwd_;
  char name_[84];
};

const std::vector<int> kCompiled = {201, 872, 30, 155, 155, 155, 15, 130};

TEST_F(BaseFileTest, DirectoryStrippingAndHistoryNames) {
  struct Case {
    const char* arg;
    const char* shown;      // the name after stripping, also the file opened
    const char* name_part;  // of the derived history names
  };
  const Case cases[] = {
      {"C:\\LOGS\\BASE.LOG", "BASE.LOG", "BASE"},
      {"\\BASE.LOG", "\\BASE.LOG", "\\BASE"},
      {"C:BASE.LOG", "C:BASE.LOG", "C:BASE"},
      {"logs/BASE.LOG", "BASE.LOG", "BASE"},
      {"a\\b/c\\Base.Log", "Base.Log", "Base"},
      {"LONGBASENAME.LOG.OLD", "LONGBASENAME.LOG.OLD", "LONGBASENAME"},
      {"BASE", "BASE", "BASE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    log_tables_reset();
    write_file(c.shown, valid_header() + "\n");
    EXPECT_EQ(check(c.arg), BASE_OK);
    EXPECT_STREQ(name_, c.shown);
    EXPECT_EQ(history_names(), names_for(c.name_part));
    fs::remove(c.shown);
  }
}

// A history copied from DOS keeps the letter case it arrived with: a derived name that no
// file has is taken in the case the directory holds it, and the sizes are read from there.
TEST_F(BaseFileTest, NamesFoundWithoutRegardToLetterCase) {
  struct Case {
    const char* what;
    std::vector<const char*> files;  // besides the base file, each a .D01 of 191-byte records
    const char* arg;
    const char* base_file;  // as it lies in the directory
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"all lower case",
       {"base.d01", "base.d02", "base.d03", "base.x11", "base.x12", "base.x21", "base.x31"},
       "base.log",
       "base.log",
       {"base.d01", "base.d02", "base.d03", "base.x11", "base.x12", "base.x21", "base.x31"}},
      {"base file in other case",
       {"BASE.D01"},
       "base.log",
       "BASE.LOG",
       {"BASE.D01", "base.D02", "base.D03", "base.X11", "base.X12", "base.X21", "base.X31"}},
      {"mixed case",
       {"Base.d01", "BASE.D02", "base.x11", "Base.X31"},
       "BASE.LOG",
       "Base.Log",
       {"Base.d01", "BASE.D02", "BASE.D03", "base.x11", "BASE.X12", "BASE.X21", "Base.X31"}},
      {"the exact name wins",
       {"base.D01", "BASE.D01"},
       "base.log",
       "base.log",
       {"base.D01", "base.D02", "base.D03", "base.X11", "base.X12", "base.X21", "base.X31"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_tables_reset();
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
    write_file(c.base_file, valid_header() + "\n");
    for (const char* f : c.files) write_file(f, record_header(191));
    EXPECT_EQ(check(c.arg), BASE_OK);
    EXPECT_STREQ(name_, c.arg) << "the name is shown as typed";
    EXPECT_EQ(history_names(), c.expected);
    EXPECT_EQ(path_width, 120);
  }
}

TEST_F(BaseFileTest, MissingBaseFileOnlyStripsTheName) {
  path_width = 77;
  write_file("BASE.D01", record_header(171));
  EXPECT_EQ(check("C:\\LOGS\\BASE.LOG"), BASE_MISSING);
  EXPECT_STREQ(name_, "BASE.LOG");
  EXPECT_EQ(history_names()[0], "XXXXXXXX.D01");
  EXPECT_EQ(sizes(), kCompiled) << "path width reset to 130 at every call";
  EXPECT_EQ(check("/BASE.LOG"), BASE_MISSING) << "a leading separator alone is kept";
  EXPECT_STREQ(name_, "/BASE.LOG");
}

TEST_F(BaseFileTest, HeaderLines) {
  std::string long_garbage(400, 'x');
  std::string other_after_at = valid_header("AT ANY TIME, NOT ***");
  std::string wrong_reference = valid_header();
  wrong_reference[14] = 'X';  // the second blank after the product word
  std::string wrong_dot = valid_header();
  wrong_dot[66] = ',';
  std::string wrong_colon = valid_header();
  wrong_colon[31] = ';';
  // Named first: a text + a temporary string trips GCC 12's -Wrestrict at -O3 (a false
  // overlap, GCC bug 105329).
  const std::string header = valid_header();
  const std::string header_67 = header.substr(0, 67);
  struct Case {
    const char* what;
    std::string content;
    int result;
  };
  const Case cases[] = {
      {"valid first line", valid_header() + "\n", BASE_OK},
      {"valid line without a new line", valid_header(), BASE_OK},
      {"blank first line, valid second", "\n" + header + "\n", BASE_OK},
      {"CR LF lines", "\r\n" + header_67 + "\r\n", BASE_OK},
      {"valid only on the third line", "\n\n" + header + "\n", BASE_NO_HEADER},
      {"empty file", "", BASE_NO_HEADER},
      {"differs only after character 26", other_after_at + "\n", BASE_OK},
      {"differs within the reference text", wrong_reference + "\n", BASE_NO_HEADER},
      {"no full stop at 66", wrong_dot + "\n", BASE_NO_HEADER},
      {"no colon at 31", wrong_colon + "\n", BASE_NO_HEADER},
      {"66 characters", valid_header().substr(0, 66) + "\n", BASE_NO_HEADER},
      {"over-long first line is one line", long_garbage + "\n" + valid_header() + "\n", BASE_OK},
      {"over-long valid line", valid_header() + long_garbage + "\n", BASE_OK},
      {"a first line of 60,000 characters is scanned whole",
       std::string(60000, 'x') + "\n" + valid_header() + "\n", BASE_OK},
      {"a first line longer than the bytes scanned ends the scan",
       std::string(70000, 'x') + "\n" + valid_header() + "\n", BASE_NO_HEADER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_tables_reset();
    write_file("BASE.LOG", c.content);
    EXPECT_EQ(check("BASE.LOG"), c.result);
    EXPECT_EQ(history_names(), names_for(c.result == BASE_OK ? "BASE" : "XXXXXXXX"));
    EXPECT_EQ(sizes(), kCompiled);
  }
}

TEST_F(BaseFileTest, SizesFollowTheStoredRecordLength) {
  struct Case {
    const char* what;
    std::string d01;  // empty: no .D01 file
    int result;
    std::vector<int> sizes;
  };
  const Case cases[] = {
      {"length 171", record_header(171), BASE_OK, {171, 842, 30, 125, 125, 125, 15, 100}},
      {"length 191", record_header(191), BASE_OK, {191, 862, 30, 145, 145, 145, 15, 120}},
      {"length 201", record_header(201), BASE_OK, kCompiled},
      {"shortest path", record_header(72), BASE_OK, {72, 743, 30, 26, 26, 26, 15, 1}},
      {"too large", record_header(202), BASE_BAD_HISTORY, kCompiled},
      {"too small", record_header(71), BASE_BAD_HISTORY, kCompiled},
      {"negative", record_header(0xFFFF), BASE_BAD_HISTORY, kCompiled},
      {"header of 9 bytes", record_header(171, 9), BASE_BAD_HISTORY, kCompiled},
      {"no .D01", "", BASE_OK, kCompiled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_tables_reset();
    write_file("BASE.LOG", valid_header() + "\n");
    fs::remove("BASE.D01");
    if (!c.d01.empty()) write_file("BASE.D01", c.d01);
    EXPECT_EQ(check("BASE.LOG"), c.result);
    EXPECT_EQ(sizes(), c.sizes);
  }
}

// A FIFO, a device or a directory is refused at once, never read (a FIFO without a writer
// would block its reader, /dev/zero is one endless line).
TEST_F(BaseFileTest, BaseFileThatIsNotARegularFile) {
  ASSERT_EQ(mkfifo("FIFO.LOG", 0644), 0);
  fs::create_directory("DIR.LOG");
  fs::create_symlink("/dev/zero", "ZERO.LOG");
  fs::create_symlink("/dev/null", "NULL.LOG");
  for (const char* name : {"FIFO.LOG", "DIR.LOG", "ZERO.LOG", "NULL.LOG"}) {
    SCOPED_TRACE(name);
    log_tables_reset();
    EXPECT_EQ(check(name), BASE_NOT_REGULAR);
    EXPECT_EQ(history_names(), names_for("XXXXXXXX"));
  }
}

// A regular file of a gigabyte without a new line (sparse: it takes no room) is one endless
// line: no header, found as quickly as a short file.
TEST_F(BaseFileTest, EndlessLineIsALineThatDoesNotMatch) {
  write_file("BASE.LOG", "");
  fs::resize_file("BASE.LOG", std::uintmax_t{1} << 30);
  EXPECT_EQ(check("BASE.LOG"), BASE_NO_HEADER);
}

// A .D01 that is a FIFO is not read for the sizes; the programs' presence checks refuse it.
TEST_F(BaseFileTest, MainDatabaseThatIsAFifoIsNotRead) {
  write_file("BASE.LOG", valid_header() + "\n");
  ASSERT_EQ(mkfifo("BASE.D01", 0644), 0);
  EXPECT_EQ(check("BASE.LOG", HistoryAccess::exclusive), BASE_OK);
  EXPECT_EQ(sizes(), kCompiled);
  EXPECT_FALSE(history_locked());
}

// The history lock, as another program holds it: a lock of its own open file description.
class HistoryLockTest : public BaseFileTest {
 protected:
  void SetUp() override {
    BaseFileTest::SetUp();
    write_file("BASE.LOG", valid_header() + "\n");
    write_file("BASE.D01", record_header(201));
  }
  void TearDown() override {
    unlock_history();
    if (other_ != -1) close(other_);
    BaseFileTest::TearDown();
  }
  // Another program's lock on the Main Database's record file.
  void other_program_locks(int operation) {
    other_ = open("BASE.D01", O_RDONLY);
    ASSERT_EQ(flock(other_, operation | LOCK_NB), 0);
  }
  // Whether another program could lock the history now.
  static bool other_program_could_lock(int operation) {
    const int fd = open("BASE.D01", O_RDONLY);
    const bool locked = flock(fd, operation | LOCK_NB) == 0;
    close(fd);
    return locked;
  }
  int other_ = -1;
};

TEST_F(HistoryLockTest, ExclusiveAndSharedAccess) {
  struct Case {
    const char* what;
    int other;  // the other program's lock; 0 for none
    HistoryAccess access;
    int result;
  };
  const Case cases[] = {
      {"free history, exclusive", 0, HistoryAccess::exclusive, BASE_OK},
      {"free history, shared", 0, HistoryAccess::shared, BASE_OK},
      {"held exclusively, exclusive", LOCK_EX, HistoryAccess::exclusive, BASE_IN_USE},
      {"held exclusively, shared", LOCK_EX, HistoryAccess::shared, BASE_IN_USE},
      {"held shared, exclusive", LOCK_SH, HistoryAccess::exclusive, BASE_IN_USE},
      {"held shared, shared", LOCK_SH, HistoryAccess::shared, BASE_OK},
      {"held exclusively, no lock asked for", LOCK_EX, HistoryAccess::none, BASE_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_tables_reset();
    if (c.other != 0) other_program_locks(c.other);
    EXPECT_EQ(check("BASE.LOG", c.access), c.result);
    EXPECT_EQ(history_locked(), c.result == BASE_OK && c.access != HistoryAccess::none);
    if (c.result == BASE_IN_USE) {
      EXPECT_EQ(history_names(), names_for("BASE")) << "names derived, sizes not read";
    }
    unlock_history();
    if (other_ != -1) close(other_);
    other_ = -1;
  }
}

TEST_F(HistoryLockTest, HeldUntilReleased) {
  ASSERT_EQ(check("BASE.LOG", HistoryAccess::exclusive), BASE_OK);
  EXPECT_FALSE(other_program_could_lock(LOCK_SH));
  // Taking it again (as after the history browser ran) releases the old lock first.
  EXPECT_EQ(lock_history(HistoryAccess::exclusive), LOCK_OK);
  EXPECT_FALSE(other_program_could_lock(LOCK_SH));
  unlock_history();
  EXPECT_TRUE(other_program_could_lock(LOCK_EX));
}

// A user who may only read the history locks it against every other user; the kernel drops
// the lock when the program ends. Needs root, to run a program as another user.
TEST_F(HistoryLockTest, ReadOnlyUserLocksAgainstOthersUntilItEnds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions("BASE.D01", fs::perms::owner_read | fs::perms::owner_write |
                                  fs::perms::group_read | fs::perms::others_read);
  int locked[2], end[2];
  ASSERT_EQ(pipe(locked), 0);
  ASSERT_EQ(pipe(end), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    close(locked[0]);
    close(end[1]);
    char result = 'x';
    if (setgid(65534) == 0 && setuid(65534) == 0 && access("BASE.D01", W_OK) != 0) {
      result = static_cast<char>('0' + check("BASE.LOG", HistoryAccess::exclusive));
    }
    (void)!write(locked[1], &result, 1);
    char byte;
    (void)!read(end[0], &byte, 1);
    _exit(0);
  }
  close(locked[1]);
  close(end[0]);
  char result = 0;
  ASSERT_EQ(read(locked[0], &result, 1), 1);
  EXPECT_EQ(result, '0' + BASE_OK) << "the reader's lock";
  EXPECT_EQ(check("BASE.LOG", HistoryAccess::shared), BASE_IN_USE);
  close(end[1]);  // the child ends
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(lock_history(HistoryAccess::exclusive), LOCK_OK);
  close(locked[0]);
}

}  // namespace
