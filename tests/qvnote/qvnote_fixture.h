// Fixture for the comment program's tests: a history made by qvhist in a private
// directory, the program started on a memory backend, and helpers to read it back.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "logdb/log_tables.h"
#include "textwin/memory_backend.h"

namespace qvnote {

// A memory backend that keeps every image it was shown.
class RecordingBackend : public tw::MemoryBackend {
 public:
  using MemoryBackend::MemoryBackend;
  void present(const tw::ScreenImage& image) override;
  std::vector<tw::ScreenImage> images;
  std::function<void()> on_present;  // called after each image is kept, when set
};

class QvnoteTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Makes the history BASE.LOG in the test directory: qvhist make with these options.
  void make_history(const std::string& options);
  // Runs qvnote with these arguments (after the program name) until it ends, which it
  // does through quit_program when the scripted keys run out. The tables stay as the
  // program left them; the screen stays in the kit.
  // Returns the status qvnote_main returned, or kEndedByQuit.
  static constexpr int kEndedByQuit = -1;
  int run_program(const std::vector<std::string>& args);
  // Starts the program on BASE.LOG and leaves it in its list, with no key read yet.
  void start_list() { ASSERT_EQ(run_program({"BASE.LOG"}), kEndedByQuit); }
  // The next run gets a monochrome display.
  void use_monochrome();
  // Back to the state before a run: tables closed, kit stopped, program state reset, and
  // a fresh backend for the next run.
  void restart();
  // One key for the list's key handler.
  void press(int key);
  // Closes the tables and runs qvhist check; returns its output, "" when it passed.
  std::string close_and_check();
  // Opens the tables of BASE.LOG through the engine, as the program would (program not
  // running).
  void open_history_tables();
  // The comment records in .X21 order, read through the engine (program not running).
  std::vector<comment_record> comments_in_order();
  // Whether the open flag of an index file is set.
  bool index_open_flag(const std::string& name);

  // Text and attributes on screen.
  static std::string text(int row, int col, int len);
  static int attr(int row, int col);
  // The file name, extension and path text a row shows in view mode 0.
  static std::string row_name(int page_row);
  static std::string name_of(const comment_record& r);
  // Whether any image the backend showed had text at a screen position.
  bool was_shown(int row, int col, const std::string& text) const;

  tw::MemoryBackend* keys = nullptr;
  std::string dir;
  // The backend of the next or current run.
  RecordingBackend& recorder() { return *recorder_; }

 private:
  void new_backend(bool monochrome);
  RecordingBackend* recorder_ = nullptr;
  std::string old_dir_;
};

}  // namespace qvnote
