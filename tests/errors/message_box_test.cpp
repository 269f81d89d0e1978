// The boxed messages: shapes, exact texts, the prompt, the key wait and the restored screen.
#include "errors/message_box.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/errors/box_fixture.h"

namespace {

// Calls message functions through plain function pointers and compares the screen presented while
// they waited for a key with a table of expected shapes and text rows. A BoxCase pairs one
// function with its Shape and text; expect_shows queues a key, runs the function, checks the box
// and then checks that the fixture's dotted screen is back. Because the screen has to be restored
// after a box, many cases can run in a row on one fixture. The later tests cover type-ahead, the
// prompt on its own, a full window table and running with no screen.
struct Shape {
  int top, left, bottom, right, prompt_row;
};
// The edges are the border's own screen cells, while prompt_row counts text rows from 0 inside it.
// The prompt's screen row is top + 1 + prompt_row, here 15 + 1 + 1 = 17, just above the bottom
// border at 18.
constexpr Shape kShort{15, 9, 18, 70, 1};
// The text width is right - left - 1, so 70 columns against 60 in the other shapes. Left and right
// still add up to 79, which keeps the prompt in the same columns for all four shapes.
constexpr Shape kWide{15, 4, 18, 75, 1};
constexpr Shape kMedium{13, 9, 18, 70, 3};
constexpr Shape kTall{13, 9, 24, 70, 9};

struct BoxCase {
  const char* what;
  // A lambda converts to this pointer only if it captures nothing, so arguments inside one must be
  // constants or static variables.
  void (*show)();
  Shape shape;
  std::vector<std::string> rows;  // text rows from row 0, each padded to the text width
};

class MessageBoxTest : public BoxTest {
 protected:
  // Shows the box with a key waiting after a pause and checks what was on the screen.
  void expect_shows(const BoxCase& c) {
    SCOPED_TRACE(c.what);
    // The pause separates the key from type-ahead, which a box discards before it waits. Without
    // it 'k' would be thrown away instead of ending the wait.
    keys->push_pause();
    keys->push_key('k');
    c.show();
    EXPECT_EQ(keys->keys_left(), 0) << "one key is read";
    const Shape& s = c.shape;
    // expect_box also reads the cells just above and just left of the box, so top and left must be
    // at least 1.
    expect_box(s.top, s.left, s.bottom, s.right);
    const int width = s.right - s.left - 1;
    // Only listed rows are compared. A medium case with two strings leaves text row 2 unchecked;
    // to demand a blank row, list an empty string for it.
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      std::string row = c.rows[i];
      // Padding makes the comparison cover the full text row, so stray characters after the
      // message fail. Trailing blanks in an expected string make no difference, and a string
      // longer than the width would be cut.
      row.resize(static_cast<std::size_t>(width), ' ');
      EXPECT_EQ(shown(s.top + 1 + static_cast<int>(i), s.left + 1, width), row) << "row " << i;
    }
    const int prompt = s.top + 1 + s.prompt_row;
    EXPECT_EQ(shown(prompt, 35, 11), "Press a key");
    EXPECT_EQ(shown(prompt, 34, 1), " ");
    EXPECT_EQ(shown(prompt, 46, 1), " ");
    // 0xCE is the border's 0x4E with the blink bit 0x80 added.
    for (int col = 35; col <= 45; ++col) EXPECT_EQ(shown_attr(prompt, col), 0xCE) << col;
    EXPECT_EQ(shown_attr(s.top + 1, s.left + 1), 0x4F);
    EXPECT_FALSE(keys->presented().cursor_visible);
    // This looks at the current screen after the box has closed, while the checks above read the
    // image last presented. It also requires the fixture's window to be the only one open.
    EXPECT_TRUE(screen_restored());
  }
};

TEST_F(MessageBoxTest, ShortBoxes) {
  const BoxCase cases[] = {
      {"base file missing",
       msg_base_file_missing,
       kShort,
       {" The specified base file does not exist, execution aborting"}},
      {"history missing",
       msg_history_missing,
       kShort,
       {" The History files do not exist, execution aborting."}},
      {"history damaged",
       msg_history_damaged,
       kShort,
       {" The History files are damaged, execution aborting."}},
      {"history unwritable",
       msg_history_unwritable,
       kShort,
       {" The History files cannot be written, execution aborting."}},
      {"base file not regular",
       msg_base_file_not_regular,
       kShort,
       {" The base file is not a regular file, execution aborting."}},
      {"history file not regular",
       msg_history_not_regular,
       kShort,
       {" A History file is not a regular file, execution aborting."}},
      {"history in use: widened to fit its text on one row",
       msg_history_in_use,
       kWide,
       {" The History files are in use by another program, execution aborting."}},
      {"history unlockable",
       msg_history_unlockable,
       kShort,
       {" The History files cannot be locked, execution aborting."}},
      {"base file corrupt",
       msg_base_file_corrupt,
       kShort,
       {" The base file specified is corrupt, execution aborting"}},
      {"work file", msg_work_file_failed, kShort, {" Unable to create work file"}},
      {"pause", msg_program_pause, kShort, {" Program Pause...."}},
  };
  for (const BoxCase& c : cases) expect_shows(c);
}

TEST_F(MessageBoxTest, MediumBoxes) {
  const BoxCase cases[] = {
      {"base file unopenable",
       msg_base_file_unopenable,
       kMedium,
       {" Unable To open the base file. This error should never",
        " happen. The only possible causes are a disk error or",
        " the file is locked and unavailable."}},
      {"last run date",
       msg_last_run_date_bad,
       kMedium,
       {" The last run date in the histories control record is ",
        " not as expected, history file is corrupt."}},
      {"last run time",
       msg_last_run_time_bad,
       kMedium,
       {" The last run time in the histories control record is ",
        " not as expected, history file is corrupt."}},
      {"base file older",
       msg_base_file_older,
       kMedium,
       {" The base file's run date and time are less than the",
        " the last one applied to history, execution aborting."}},
  };
  for (const BoxCase& c : cases) expect_shows(c);
}

TEST_F(MessageBoxTest, ReturnCodeBoxes) {
  // The codes include 0 and both ends of the signed 16-bit range, so the sign and the longest
  // numbers are covered.
  const BoxCase cases[] = {
      {"control add",
       [] { msg_control_add_failed(-1); },
       kMedium,
       {" An error occurred adding the control record to the",
        " history file (now corrupt). Return code=-1"}},
      {"control read",
       [] { msg_control_read_failed(7); },
       kMedium,
       {" An error occurred reading the control record from the",
        " history file (now corrupt). Return code=7"}},
      {"control update",
       [] { msg_control_update_failed(-32768); },
       kMedium,
       {" An error occurred updating the control record in the ",
        " history file (now corrupt). Return code=-32768"}},
      {"path add",
       [] { msg_path_add_failed(0); },
       kMedium,
       {" An error occurred adding a path to the history file", " (now corrupt). Return code=0"}},
      {"file add",
       [] { msg_file_add_failed(32767); },
       kMedium,
       {" An error occurred adding a file to the history file",
        " (now corrupt). Return code=32767"}},
      {"deleted add",
       [] { msg_deleted_add_failed(5); },
       kMedium,
       {" An error occurred adding a deleted file to the history",
        " file (now corrupt). Return code=5"}},
      {"changed add",
       [] { msg_changed_add_failed(-1); },
       kMedium,
       {" An error occurred adding a changed file to the history",
        " file (now corrupt). Return code=-1"}},
      {"disk space change",
       [] { msg_disk_space_change_failed(3); },
       kMedium,
       {" An error occurred changing the disk space record on the",
        " disk space history file (now corrupt). Return code=3"}},
      {"disk space add",
       [] { msg_disk_space_add_failed(-2); },
       kMedium,
       {" An error occurred adding the disk space record on the",
        " disk space history file (now corrupt). Return code=-2"}},
  };
  for (const BoxCase& c : cases) expect_shows(c);
}

TEST_F(MessageBoxTest, RepositionWithAndWithoutTypeLine) {
  std::strcpy(entry_date, "19910314");
  std::strcpy(entry_time, "123456");
  std::strcpy(entry_path, "C:\\DOCS");
  std::strcpy(entry_file, "REPORT");
  std::strcpy(entry_ext, "TXT");
  const std::vector<std::string> details = {"    Path: C:\\DOCS", "    File: REPORT",
                                            "    Ext:  TXT", "    Date: 19910314",
                                            "    Time: 123456"};
  struct Type {
    std::int16_t type;
    const char* line;  // nullptr: no type line
  };
  // 0 and 4 lie just outside the known types 1 to 3 and must drop the type line, which moves the
  // details up one row.
  const Type types[] = {{0, nullptr},
                        {1, "    Reposition type: Delete"},
                        {2, "    Reposition type: Add"},
                        {3, "    Reposition type: Change"},
                        {4, nullptr}};
  for (const Type& t : types) {
    // Static, so that the captureless lambda below can use it. The value is assigned separately
    // because a static initializer would run only once and keep the first type, 0.
    static std::int16_t type;
    type = t.type;
    std::vector<std::string> rows = {" An error occurred repositioning to the proper record",
                                     " in the history file. Return code=-1"};
    if (t.line) rows.push_back(t.line);
    rows.insert(rows.end(), details.begin(), details.end());
    // Type 0 gives 2 + 5 = 7 rows and type 2 gives 8, so two or one blank rows are added to reach
    // prompt row 9.
    rows.resize(9);  // the rows up to the prompt row stay blank below the details
    expect_shows({"reposition", [] { msg_reposition_failed(type, -1); }, kTall, rows});
  }
}

TEST_F(MessageBoxTest, RepositionWithEmptyBuffersAndALongPath) {
  // Nothing is written to the entry buffers first, so they must be empty here even after a test
  // that filled them; SetUp calls message_box_reset before each fixture test.
  expect_shows({"empty buffers",
                [] { msg_reposition_failed(2, 3); },
                kTall,
                {" An error occurred repositioning to the proper record",
                 " in the history file. Return code=3", "    Reposition type: Add",
                 "    Path: ", "    File: ", "    Ext:  ", "    Date: ", "    Time: ", ""}});
  std::string path(60, 'P');
  // 61 bytes take in the terminating null after the 60 characters.
  std::memcpy(entry_path, path.c_str(), 61);
  // The label "    Path: " uses 10 of the 60 columns, so 50 characters fit and the other 10
  // continue at the start of the next row. Time then lands in row 8, directly above the prompt.
  expect_shows({"sixty-character path",
                [] { msg_reposition_failed(3, 0); },
                kTall,
                {" An error occurred repositioning to the proper record",
                 " in the history file. Return code=0", "    Reposition type: Change",
                 "    Path: " + std::string(50, 'P'), std::string(10, 'P'),
                 "    File: ", "    Ext:  ", "    Date: ", "    Time: "}});
}

TEST_F(MessageBoxTest, TypeAheadIsDiscarded) {
  keys->push_keys({'a', 'b', tw::KEY_ESC});
  keys->push_pause();
  keys->push_key('c');
  keys->push_key('d');
  msg_history_missing();
  EXPECT_EQ(keys->keys_left(), 1) << "a, b and Esc discarded, c read, d left";
  // The count alone does not tell which key is left; reading it shows that 'd' was kept for the
  // next reader.
  EXPECT_EQ(tw::key_read(), 'd');
}

TEST_F(MessageBoxTest, PressAKeyBlanksThePromptAndHidesTheCursor) {
  // Text row 2 is screen row 13 + 1 + 2 = 16. The 59 text columns less 11 for the prompt leave 24
  // on each side, so it starts at column 11 + 24 = 35.
  ASSERT_NE(tw::win_open(13, 10, 18, 70, tw::BORDER_DOUBLE, 0x4E, 0x1F), 0);
  keys->push_key('k');
  press_a_key(2);
  EXPECT_EQ(shown(16, 35, 11), "Press a key");
  EXPECT_EQ(shown_attr(16, 35), 0x9E) << "the window's background, blink, yellow";
  // The presented image still holds the prompt, but the current screen has blanks there. Only the
  // characters are cleared; the attribute stays 0x9E.
  EXPECT_EQ(tw::screen_text(16, 35, 11), std::string(11, ' '));
  EXPECT_EQ(tw::screen_attr(16, 35), 0x9E);
  EXPECT_EQ(tw::screen_attr(16, 45), 0x9E);
  EXPECT_FALSE(tw::screen().cursor_visible);
  EXPECT_EQ(tw::win_count(), 2) << "the caller's window stays open";
}

TEST_F(MessageBoxTest, ABoxThatCannotOpenShowsNothingAndReadsNoKey) {
  while (tw::win_count() < tw::kMaxWindows) tw::win_open(0, 0, 1, 1, tw::BORDER_NONE, 0, 0);
  // This must be a copy: a reference would follow the live screen and the final comparison would
  // compare it with itself.
  const tw::ScreenImage full = tw::screen();
  keys->push_key('k');
  msg_control_add_failed(-1);
  msg_reposition_failed(1, -1);
  EXPECT_EQ(keys->keys_left(), 1);
  EXPECT_EQ(tw::win_count(), tw::kMaxWindows);
  EXPECT_EQ(std::memcmp(&tw::screen().cells, &full.cells, sizeof full.cells), 0);
}

// A plain TEST, so the fixture's SetUp does not start the kit. The shutdown call makes the result
// independent of the test that ran before.
TEST(MessageBoxWithoutScreen, WritesThePlainTextAndReadsNoKey) {
  tw::shutdown();
  testing::internal::CaptureStderr();
  msg_history_missing();
  msg_control_add_failed(-1);
  // The message rows keep their leading space and each ends in a newline, with no border, padding
  // or prompt.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " The History files do not exist, execution aborting.\n"
            " An error occurred adding the control record to the\n"
            " history file (now corrupt). Return code=-1\n");
  // There is no memory backend here whose remaining keys could be counted, so a pending break
  // serves as the sign of an attempted read.
  EXPECT_FALSE(platform::break_pending()) << "no key read was tried";
}

}  // namespace
