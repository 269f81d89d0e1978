// Re-indexer test fixture: files, program state and runs on the memory backend.
#include "tests/qvrekey/rekey_fixture.h"

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/records/file_io.h"
#include "engine/table/table.h"
#include "errors/errors.h"
#include "errors/message_box.h"
#include "errors/parting_words.h"
#include "logdb/history_lock.h"
#include "logdb/log_tables.h"
#include "platform/platform.h"
#include "qvrekey/rekey.h"
#include "tests/support/quit_double.h"

namespace qvrekey {

namespace fs = std::filesystem;

namespace {

// The backend the next run gets; nullptr for a run without a screen.
std::unique_ptr<tw::MemoryBackend> pending;
// Copy of the fixture's plain for give_backend, a free function that has no fixture to ask.
bool plain_run = false;

// Passes ownership of the backend to the caller, so pending is empty afterwards and the next run
// needs a new one. A null result is what makes the run print plain text.
std::unique_ptr<tw::Backend> give_backend() {
  if (plain_run) return nullptr;
  return std::move(pending);
}

// The field needs width + 1 bytes, the last for the terminating zero. Longer text is cut and
// shorter text is padded with blanks: FILE12 in a field of 8 becomes FILE12, two blanks and the
// zero.
void set_field(char* field, int width, const std::string& text) {
  std::memset(field, ' ', static_cast<std::size_t>(width));
  std::memcpy(field, text.data(), std::min<std::size_t>(text.size(), width));
  field[width] = '\0';
}

template <typename T>
Record bytes_of(const T& record) {
  // Takes the struct's bytes as they lie in memory. write_records passes only a pointer to the
  // engine, so the struct's size has to agree with the record length given there.
  const auto* p = reinterpret_cast<const std::uint8_t*>(&record);
  return Record(p, p + sizeof record);
}

// The date and time all three layouts share, from i.
template <typename T>
void set_common(T& r, int i) {
  // Turns i into six digits, 12 into 000012, which is what makes the keys differ from record to
  // record. The modulus keeps the text within the field, so values of i that are 1000000 apart
  // would get the same time.
  char time[8];
  std::snprintf(time, sizeof time, "%06d", i % 1000000);
  set_field(r.log_date, 8, "19910314");
  set_field(r.log_time, 6, time);
}

// Runs share one process, so what a run leaves in global state would reach the next one. Zeroing
// quit_calls lets a test expect exactly 1 after its own run.
void reset_program() {
  rekey_reset();
  unlock_history();
  log_tables_reset();
  df_reset();
  ix_reset();
  db_reset();
  message_box_reset();
  parting_lines_reset();
  platform::reset_break();
  errors_reset();
  quit_calls = 0;
}

}  // namespace

Record main_rec(int i) {
  // The braces zero the whole record, so bytes that no set_field call reaches are the same in
  // every record made here.
  main_record m{};
  set_common(m, i);
  set_field(m.file_name, 8, "FILE" + std::to_string(i));
  set_field(m.file_ext, 3, "TXT");
  m.change_type = 'C';
  set_field(m.path, kMaxPathWidth, "C:\\DOCS");
  return bytes_of(m);
}

Record comment_rec(int i) {
  comment_record c{};
  set_common(c, i);
  set_field(c.file_name, 8, "FILE" + std::to_string(i));
  set_field(c.file_ext, 3, "TXT");
  // Comment lines are filled with blanks, since a field left at zero would not look like an empty
  // text field of this layout.
  for (auto& line : c.comment_lines) set_field(line, kCommentLineWidth, "");
  set_field(c.path, kMaxPathWidth, "C:\\DOCS");
  return bytes_of(c);
}

Record disk_rec(int i) {
  disk_space_record d{};
  set_common(d, i);
  set_field(d.key_char, 1, "C");
  return bytes_of(d);
}

void RekeyTest::SetUp() {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/qv-rekey-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  old_cwd_ = fs::current_path();
  // The program finds its history in the current directory, so the tests can use bare names such
  // as BASE.D01. The old directory is remembered first because TearDown has to go back to it.
  fs::current_path(dir_);
  restart();
}

void RekeyTest::TearDown() {
  // Ends the last run's use of its files while the directory still exists; the process then leaves
  // the directory before it is removed.
  restart();
  fs::current_path(old_cwd_);
  fs::remove_all(dir_);
}

// Stops the kit first, then drops a backend prepared but never used, along with its scripted keys.
// Keys for the next run therefore have to be pushed after this call. The member plain keeps its
// value.
void RekeyTest::restart() {
  tw::shutdown();
  pending.reset();
  plain_run = false;
  reset_program();
}

tw::MemoryBackend& RekeyTest::keys() {
  // Creates the backend on first use and returns the same one until a run takes it, so several
  // pushes before a run add up to one script.
  if (!pending) pending = std::make_unique<tw::MemoryBackend>();
  return *pending;
}

void RekeyTest::use_backend(std::unique_ptr<tw::MemoryBackend> backend) {
  pending = std::move(backend);
}

RekeyTest::Result RekeyTest::run(const std::vector<std::string>& args) {
  // Makes sure a backend exists even when the test scripted no keys. One set through use_backend
  // is kept.
  keys();
  // The raw pointer is taken before give_backend moves the ownership away. It is valid only while
  // the kit keeps the backend, so shown() is for the time between run() and restart().
  screen = plain ? nullptr : pending.get();
  plain_run = plain;
  // Kept in a member so that the characters argv points to outlive this call. The pointers are
  // collected only after the last insert, because a growing vector could move the strings.
  args_ = {"qvrekey"};
  args_.insert(args_.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : args_) argv.push_back(a.data());
  // Closes argv with a null pointer as main receives it; the argument count passed below leaves it
  // out.
  argv.push_back(nullptr);
  try {
    const int status = qvrekey_main(static_cast<int>(args_.size()), argv.data(), give_backend);
    return {false, status};
  } catch (const ProgramEnded&) {
    // The test double of quit_program throws in place of ending the process, so there is no
    // returned status and 0 only fills the member.
    return {true, 0};
  }
}

void RekeyTest::write_base(const std::string& name) {
  std::string line = "THE VANTARELL  STARTED AT 13:05:59 ON 03/14/1991";
  // Pads the 48 characters of text with blanks to 70, which has to happen before index 66 is
  // written.
  line.resize(70, ' ');
  line[28] = line[31] = ':';
  line[42] = line[45] = '/';
  line[66] = '.';
  write_file(name, line + "\r\n");
}

void RekeyTest::write_file(const std::string& name, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the caller goes on. An existing file is replaced.
  std::ofstream(name, std::ios::binary) << bytes;
}

void RekeyTest::write_records(const std::string& name, int length,
                              const std::vector<Record>& records,
                              const std::vector<RecAddr>& freed) {
  df_create(name.c_str(), static_cast<std::int16_t>(length));
  const int h = df_open(name.c_str());
  ASSERT_GE(h, 0);
  for (const Record& r : records) df_alloc(h, r.data());
  // Frees only after the last record is added, so the addresses follow the order of records,
  // starting at 1, and no later record can take a freed place.
  for (RecAddr a : freed) df_free(h, a);
  df_close(h);
}

void RekeyTest::write_history(int n_main, int n_comments, int n_disk) {
  write_base();
  std::vector<Record> mains, comments, disks;
  for (int i = 1; i <= n_main; ++i) mains.push_back(main_rec(i));
  for (int i = 1; i <= n_comments; ++i) comments.push_back(comment_rec(i));
  for (int i = 1; i <= n_disk; ++i) disks.push_back(disk_rec(i));
  // The lengths 201, 872 and 30 belong together: the first two depend on the path width of 130. A
  // count of 0 still creates the record file, just without records.
  write_records("BASE.D01", 201, mains);
  write_records("BASE.D02", 872, comments);
  write_records("BASE.D03", 30, disks);
}

IndexHeader RekeyTest::index_header(const std::string& name) {
  IndexHeader header;
  // Zeroed so that a short read decodes to defined values. Failures are reported with EXPECT, as
  // ASSERT cannot be used in a function that returns a value; a file that does not open gives a
  // default header.
  std::uint8_t block[kNodeSize] = {};
  const int fd = fio::open_file(name.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << name;
  if (fd < 0) return header;
  EXPECT_EQ(fio::read_at(fd, block, sizeof block, 0), kNodeSize) << name;
  fio::close_file(fd);
  decode_index_header(block, header);
  return header;
}

int RekeyTest::index_entries(int t, int n) {
  // Opens table t alone, which keeps the other tables' files out of the count.
  const std::int16_t tables[] = {static_cast<std::int16_t>(t), -1};
  db_open("", tables);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(db_tables[t].record_length));
  int entries = 0;
  // Any result other than 0 ends the stepping, so an engine error shows up as a count that is too
  // low.
  for (int rc = db_first(t, n, record.data()); rc == 0; rc = db_next(t, n, record.data())) {
    ++entries;
  }
  db_close();
  return entries;
}

bool RekeyTest::exists(const std::string& name) {
  return fs::exists(name);
}

// Reads the picture last sent to the backend, whereas tw::screen_text reads the kit's own current
// contents; after a final clear the two can differ. Text past the right edge is left out, so the
// result may be shorter than len.
std::string RekeyTest::shown(int row, int col, int len) const {
  std::string text;
  for (int c = col; c < col + len && c < tw::kCols; ++c) {
    text += static_cast<char>(screen->presented().cells[row][c].ch);
  }
  return text;
}

std::uint8_t RekeyTest::shown_attr(int row, int col) const {
  return screen->presented().cells[row][col].attr;
}

}  // namespace qvrekey
