// The base file check: directory stripping, header lines, history names and size adaptation.
#include "logdb/base_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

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
  int check(const std::string& arg) {
    std::memset(name_, 0, sizeof name_);
    std::strcpy(name_, arg.c_str());
    return check_base_file(name_);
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

}  // namespace
