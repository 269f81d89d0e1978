// The system-error reporter: non-fatal codes return untouched; fatal codes show the box,
// wait for one key and end the program.
#include <gtest/gtest.h>

#include <cstring>

#include "errors/errors.h"
#include "tests/errors/box_fixture.h"

namespace {

// Sets the global db_error, calls system_error and judges the result by three traces: keys left in
// the scripted keyboard, the screen, and quit_calls. Ending the program shows up here as a
// ProgramEnded exception, so a test can go on checking after a fatal code. The later tests take
// away the window, the screen and the registered routines in turn, to pin what the fatal path
// falls back on.
class SystemErrorTest : public BoxTest {};

TEST_F(SystemErrorTest, NonFatalCodesReturnAtOnce) {
  keys->push_key('k');
  // The code 5 returns as well, although entry 5 of error_is_fatal is 1, so a code is not itself
  // an index into the tables. The single key pushed above serves all rounds because none may read
  // it.
  for (int value : {0, 1, 2, 3, 4, 5, 10, -1}) {
    const auto code = static_cast<std::int16_t>(value);
    SCOPED_TRACE(code);
    db_error = code;
    system_error();
    EXPECT_EQ(keys->keys_left(), 1) << "no key read";
    EXPECT_TRUE(screen_restored()) << "no box";
    EXPECT_EQ(quit_calls, 0);
  }
}

TEST_F(SystemErrorTest, FatalCodesShowTheMessageAndEndAfterOneKey) {
  struct Case {
    std::int16_t code;
    const char* message;
  };
  const Case cases[] = {{ERR_NO_MEMORY, "Not enough memory"},
                        {ERR_INDEX_CORRUPT, "Index corrupted"},
                        {ERR_DISK_IO, "Disk i/o error, probably full"},
                        // a builder's own fault, told apart from a damaged file
                        {ERR_INCONSISTENT, "Internal error in index build"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    quit_calls = 0;
    // The keys before the pause must be thrown away, so 'k' is the one that answers the box and
    // 'l' stays behind. That gives the count of 1 below.
    keys->push_keys({'a', 'b'});  // type-ahead, discarded
    keys->push_pause();
    keys->push_keys({'k', 'l'});
    db_error = c.code;
    EXPECT_THROW(system_error(), ProgramEnded);
    EXPECT_EQ(quit_calls, 1);
    EXPECT_EQ(keys->keys_left(), 1) << "exactly one fresh key read";
    expect_box(13, 10, 18, 70);
    std::string row = std::string(" A system error has occured:  ") + c.message;
    // Columns 11 to 69 lie between the borders, 59 cells. The lead text takes 30, so "Not enough
    // memory" (17) leaves 12 blanks.
    row.resize(59, ' ');
    // The box is already closed at this point, as screen_restored confirms below, so shown reads a
    // kept picture and not the live screen.
    EXPECT_EQ(shown(14, 11, 59), row);
    EXPECT_EQ(shown(17, 11, 59), std::string(24, ' ') + "Press a key" + std::string(24, ' '));
    // The prompt starts after 24 blanks, at column 11 + 24 = 35, and its 11 characters end at
    // column 45. Both ends are checked for the highlight.
    EXPECT_EQ(shown_attr(17, 35), 0xCE);
    EXPECT_EQ(shown_attr(17, 45), 0xCE);
    EXPECT_FALSE(keys->presented().cursor_visible);
    EXPECT_TRUE(screen_restored()) << "the box is closed before the program ends";
    // Drops the unread 'l', so that the next case starts with its own keys.
    tw::key_flush();
  }
}

TEST_F(SystemErrorTest, DiskErrorFillsTheRowExactly) {
  keys->push_key('k');
  db_error = ERR_DISK_IO;
  EXPECT_THROW(system_error(), ProgramEnded);
  EXPECT_EQ(shown(14, 11, 59), " A system error has occured:  Disk i/o error, probably full");
  // The text is 30 + 29 = 59 characters and ends in column 69; the border in column 70 must
  // survive.
  EXPECT_EQ(shown(14, 70, 1), "\xBA");
}

TEST_F(SystemErrorTest, ABoxThatCannotOpenEndsAtOnce) {
  while (tw::win_count() < tw::kMaxWindows) tw::win_open(0, 0, 1, 1, tw::BORDER_NONE, 0, 0);
  keys->push_key('k');
  db_error = ERR_INDEX_CORRUPT;
  EXPECT_THROW(system_error(), ProgramEnded);
  EXPECT_EQ(quit_calls, 1);
  // With every window slot taken there is no box to answer, so the key stays unread.
  EXPECT_EQ(keys->keys_left(), 1);
}

TEST(SystemErrorWithoutScreen, WritesThePlainLineAndEnds) {
  tw::shutdown();
  quit_calls = 0;
  db_error = ERR_NO_MEMORY;
  testing::internal::CaptureStderr();
  EXPECT_THROW(system_error(), ProgramEnded);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " A system error has occured:  Not enough memory\n");
  EXPECT_EQ(quit_calls, 1);
}

// The fatal path goes through what the program registered: its report gets the message,
// then its quit routine ends the program; without registrations, the plain line and status 1.
std::string reported;
void record_report(const char* message) {
  reported = message;
}

TEST(FatalPath, TheRegisteredReportGetsTheMessageThenTheProgramEnds) {
  set_fatal_report(record_report);
  reported.clear();
  quit_calls = 0;
  db_error = ERR_INDEX_CORRUPT;
  EXPECT_THROW(system_error(), ProgramEnded);
  EXPECT_EQ(reported, "Index corrupted");
  EXPECT_EQ(quit_calls, 1);

  set_fatal_report(nullptr);
  testing::internal::CaptureStderr();
  // db_error still holds ERR_INDEX_CORRUPT from the first call, so the same message is expected on
  // the other route.
  EXPECT_THROW(system_error(), ProgramEnded);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " A system error has occured:  Index corrupted\n");
  EXPECT_EQ(reported, "Index corrupted") << "the report registered before is no longer called";
}

TEST(FatalPathDeathTest, WithoutAQuitRoutineTheProgramExitsWithStatusOne) {
  // The statement runs in a child process, so clearing the quit routine there leaves this
  // process's registration alone.
  EXPECT_EXIT(
      {
        set_quit_routine(nullptr);
        quit_program();
      },
      testing::ExitedWithCode(1), "");
}

TEST(ErrorTables, EightEntries) {
  EXPECT_STREQ(error_messages[0], "Record not found");
  EXPECT_STREQ(error_messages[1], "No prior record");
  EXPECT_STREQ(error_messages[2], "End of file");
  EXPECT_STREQ(error_messages[3], "Beginning of file");
  EXPECT_STREQ(error_messages[4], "Record already exists");
  EXPECT_STREQ(error_messages[5], "Not enough memory");
  EXPECT_STREQ(error_messages[6], "Index corrupted");
  EXPECT_STREQ(error_messages[7], "Disk i/o error, probably full");
  const std::int16_t fatal[8] = {0, 0, 0, 0, 0, 1, 1, 1};
  EXPECT_EQ(std::memcmp(error_is_fatal, fatal, sizeof fatal), 0);
}

}  // namespace
