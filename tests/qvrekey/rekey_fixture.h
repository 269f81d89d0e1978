// Fixture for re-indexer tests: a temporary current directory with a base file and record
// files, a fresh program state, and runs of qvrekey_main on a memory backend.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/records/record_file.h"
#include "engine/tree/index_file.h"
#include "textwin/memory_backend.h"

namespace qvrekey {

using Record = std::vector<std::uint8_t>;

// A text expected on the kit's screen in one attribute.
struct ScreenText {
  int row, col;
  std::uint8_t attr;
  std::string text;
};
template <std::size_t N>
void expect_screen(const ScreenText (&texts)[N]) {
  for (const ScreenText& t : texts) {
    SCOPED_TRACE(t.text);
    const int len = static_cast<int>(t.text.size());
    EXPECT_EQ(tw::screen_text(t.row, t.col, len), t.text);
    for (int c = t.col; c < t.col + len; ++c) EXPECT_EQ(tw::screen_attr(t.row, c), t.attr) << c;
  }
}

// Records of the three tables at a path width of 130, with distinct keys for distinct i.
Record main_rec(int i);
Record comment_rec(int i);
Record disk_rec(int i);

class RekeyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  struct Result {
    bool ended;  // through quit_program
    int status;  // what qvrekey_main returned when it did not end
  };
  // Runs qvrekey_main with the arguments after the program name, on the memory backend
  // (keys() before the run scripts its keys), or without a screen when plain is set.
  Result run(const std::vector<std::string>& args);
  tw::MemoryBackend& keys();
  // Back to the program's initial state for another run in the same directory: the kit
  // stopped, files a run left open closed without writing (as when a process ends).
  void restart();
  // The backend the next run gets in place of a plain memory backend.
  static void use_backend(std::unique_ptr<tw::MemoryBackend> backend);

  // A base file BASE.LOG with a valid header.
  static void write_base(const std::string& name = "BASE.LOG");
  static void write_file(const std::string& name, const std::string& bytes);
  // A record file of the given records, with the addresses in freed freed afterwards.
  static void write_records(const std::string& name, int length, const std::vector<Record>& records,
                            const std::vector<RecAddr>& freed = {});
  // BASE.LOG and the three record files with n_main, n_comments and n_disk records.
  static void write_history(int n_main, int n_comments, int n_disk);
  // The header of an index file as stored.
  static IndexHeader index_header(const std::string& name);
  // Entries of index n of table t, counted by stepping through it (tables opened and closed).
  static int index_entries(int t, int n);
  static bool exists(const std::string& name);

  // Text and attribute of the screen as last shown (while a box waited for its key).
  std::string shown(int row, int col, int len) const;
  std::uint8_t shown_attr(int row, int col) const;

  bool plain = false;
  tw::MemoryBackend* screen = nullptr;  // the backend of the last run

 private:
  std::string dir_;
  std::string old_cwd_;
  std::vector<std::string> args_;
};

}  // namespace qvrekey
