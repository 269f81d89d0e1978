// Fixture for the comment program's tests.
#include "tests/qvnote/qvnote_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "engine/tree/index_file.h"
#include "errors/errors.h"
#include "errors/parting_words.h"
#include "logdb/base_file.h"
#include "logdb/history_lock.h"
#include "platform/platform.h"
#include "qvnote/browse_list.h"
#include "qvnote/options_screen.h"
#include "qvnote/record_view.h"
#include "qvnote/startup.h"
#include "tests/support/quit_double.h"
#include "tests/support/run_command.h"
#include "textwin/textwin.h"

namespace qvnote {

namespace {

// Holds the backend from new_backend until the program takes it. It lives outside the fixture
// because take_backend is handed over as a plain function. Taking it twice without a new_backend
// between gives null.
std::unique_ptr<RecordingBackend> pending_backend;

std::unique_ptr<tw::Backend> take_backend() {
  return std::move(pending_backend);
}

// Puts the global state of the engine and the program back to its start, so that one process can
// run the program repeatedly. Callers run db_close first.
void reset_program_state() {
  ix_reset();
  df_reset();
  db_reset();
  unlock_history();
  // No descriptors, as at program start: the program puts in its own.
  for (TableDescriptor& d : db_tables) d = TableDescriptor{};
  path_width = kMaxPathWidth;
  startup_reset();
  browse_reset();
  record_view_reset();
  options_reset();
  platform::reset_break();
  errors_reset();
  parting_lines_reset();
  quit_calls = 0;
}

}  // namespace

void QvnoteTest::SetUp() {
  // mkdtemp writes the final name into this array, so it cannot be a string constant.
  char templ[] = "/tmp/qvnote-test-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  dir = templ;
  old_dir_ = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  restart();
}

void RecordingBackend::present(const tw::ScreenImage& image) {
  MemoryBackend::present(image);
  // Stored before the callback runs, so on_present finds the new image last in images.
  images.push_back(image);
  if (on_present) on_present();
}

void QvnoteTest::new_backend(bool monochrome) {
  pending_backend = std::make_unique<RecordingBackend>(monochrome);
  recorder_ = pending_backend.get();
  keys = recorder_;
}

void QvnoteTest::use_monochrome() {
  new_backend(true);
}

// Keys still queued and images recorded so far stay with the old backend; keys and was_shown refer
// to the new one afterwards.
void QvnoteTest::restart() {
  db_close();
  tw::shutdown();
  reset_program_state();
  new_backend(false);
}

void QvnoteTest::TearDown() {
  db_close();
  tw::shutdown();
  pending_backend.reset();
  reset_program_state();
  // Leaves the test directory before it is removed.
  std::filesystem::current_path(old_dir_);
  std::filesystem::remove_all(dir);
}

void QvnoteTest::make_history(const std::string& options) {
  std::string output;
  // Replaces the history an earlier case of the same test made.
  ASSERT_EQ(
      run_command(std::string(QVHIST_PATH) + " make " + dir + " --force --base BASE.LOG " + options,
                  output),
      0)
      << output;
}

int QvnoteTest::run_program(const std::vector<std::string>& args) {
  std::vector<std::string> words{"qvnote"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once words is complete, because growing the vector would move the
  // strings.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  try {
    // The quit double throws ProgramEnded where the program would exit, which is turned into
    // kEndedByQuit here.
    return qvnote_main(static_cast<int>(words.size()), argv.data(), take_backend);
  } catch (const ProgramEnded&) {
    return kEndedByQuit;
  }
}

void QvnoteTest::press(int key) {
  keys->push_key(key);
  handle_browse_key();
}

// Returns "" for a sound history and otherwise a text that is never empty, even if the checker
// printed nothing. The lock is released first because the checker is a separate process.
std::string QvnoteTest::close_and_check() {
  db_close();
  unlock_history();
  std::string output;
  if (run_command(std::string(QVHIST_PATH) + " check " + dir + " BASE.LOG", output) == 0) return "";
  return output.empty() ? "qvhist check failed" : output;
}

void QvnoteTest::open_history_tables() {
  log_tables_reset();
  char name[] = "BASE.LOG";
  ASSERT_EQ(check_base_file(name), BASE_OK);
  db_open("", qvnote_tables);
}

std::vector<comment_record> QvnoteTest::comments_in_order() {
  open_history_tables();
  std::vector<comment_record> records;
  comment_record r{};
  auto* buffer = reinterpret_cast<std::uint8_t*>(&r);
  // Each read overwrites r, and push_back has copied it by then. Any nonzero code ends the loop,
  // an error as well as the end of the table.
  for (int rc = db_first(TABLE_COMMENTS, 1, buffer); rc == 0;
       rc = db_next(TABLE_COMMENTS, 1, buffer)) {
    records.push_back(r);
  }
  db_close();
  reset_program_state();
  return records;
}

// Reads the header from the file itself, so it reports what another program would see and not what
// the engine holds in memory.
bool QvnoteTest::index_open_flag(const std::string& name) {
  std::uint8_t bytes[kIndexHeaderSize] = {};
  int fd = ::open(name.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << name;
  EXPECT_EQ(::pread(fd, bytes, sizeof bytes, 0), static_cast<ssize_t>(sizeof bytes));
  ::close(fd);
  IndexHeader header;
  decode_index_header(bytes, header);
  return header.open_flag != 0;
}

std::string QvnoteTest::text(int row, int col, int len) {
  return tw::screen_text(row, col, len);
}

int QvnoteTest::attr(int row, int col) {
  return tw::screen_attr(row, col);
}

// Twelve columns: name of 8, a blank, extension of 3, the same form as name_of.
std::string QvnoteTest::row_name(int page_row) {
  return text(kFirstListRow + page_row, 4, 12);
}

// Searches every image since the backend was made, so it finds a box that has since been closed.
// Text reaching past the right edge is cut and cannot match.
bool QvnoteTest::was_shown(int row, int col, const std::string& text) const {
  for (const tw::ScreenImage& image : recorder_->images) {
    std::string s;
    for (int c = col; c < col + static_cast<int>(text.size()) && c < tw::kCols; ++c) {
      s += static_cast<char>(image.cells[row][c].ch);
    }
    if (s == text) return true;
  }
  return false;
}

// The blanks are kept: name A with extension BC gives "A", eight blanks, then "BC ".
std::string QvnoteTest::name_of(const comment_record& r) {
  return std::string(r.file_name, 8) + " " + std::string(r.file_ext, 3);
}

}  // namespace qvnote
