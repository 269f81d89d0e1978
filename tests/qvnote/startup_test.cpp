// Start-up of the comment program: command line, main screen, base file and history
// checks, and the ways it ends.
#include "qvnote/startup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "engine/records/file_io.h"
#include "engine/table/table.h"
#include "errors/parting_words.h"
#include "qvnote/browse_list.h"
#include "tests/engine/engine_fixture.h"
#include "tests/qvnote/qvnote_fixture.h"
#include "tests/support/command_words.h"
#include "tests/support/quit_double.h"
#include "textwin/textwin.h"

namespace qvnote {

namespace {

using StartupTest = QvnoteTest;

TEST_F(StartupTest, NoArgumentPrintsUsageAndTouchesNothing) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(run_program({}), 1);
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      "\n\nInvocation of QVNOTE.EXE is invalid...\n   Invoke as: QVNOTE <base file name>\n\n");
  EXPECT_FALSE(tw::active());
  EXPECT_EQ(quit_calls, 0);
}

// --help, -h and --version as first word are answered on standard output with status 0
// and nothing else; every other first word, these look-alikes included, is a base file name.
TEST_F(StartupTest, HelpAndVersionWordsAreAnsweredAndOthersAreBaseNames) {
  for (const CommandWordCase& c : command_word_cases("qvnote")) {
    SCOPED_TRACE(testing::Message() << c.args[0] << " (" << c.args.size() << " words)");
    restart();
    testing::internal::CaptureStdout();
    const int status = run_program(c.args);
    const std::string out = testing::internal::GetCapturedStdout();
    if (!c.output.empty()) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(out.rfind(c.output, 0), 0u) << out;
      EXPECT_FALSE(tw::active()) << "the screen is not started";
      EXPECT_EQ(quit_calls, 0);
      EXPECT_STREQ(base_name_arg, "");
    } else {
      EXPECT_EQ(status, kEndedByQuit);
      EXPECT_EQ(out, "");
      EXPECT_TRUE(was_shown(16, 10, " The specified base file does not exist, execution aborting"));
      EXPECT_STREQ(base_name_arg, c.args[0].c_str());
    }
  }
}

TEST_F(StartupTest, OverlongArgumentsAreRefusedBeforeTheScreenStarts) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {{std::string(256, 'B')}, "\n   The base file name may have at most 255 characters.\n\n"},
      {{"BASE.LOG", std::string(256, 'N')},
       "\n   The next program's name may have at most 255 characters.\n\n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(run_program(c.args), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("\n\nInvocation of QVNOTE.EXE is invalid...") + c.reason);
    EXPECT_FALSE(tw::active());
  }
}

TEST_F(StartupTest, ArgumentsAreKeptAsTyped) {
  make_history("--events 5 --seed 1");
  // A third argument: no next program is kept, and a long one is not refused.
  ASSERT_EQ(run_program({"a/b/BASE.LOG", "NEXT", std::string(40, 'x')}), kEndedByQuit);
  EXPECT_EQ(arg_count, 4);
  EXPECT_STREQ(base_name_arg, "a/b/BASE.LOG");
  EXPECT_STREQ(next_program, "");
  // The screen shows the name without its directory.
  EXPECT_EQ(text(0, 66, 14), "BASE.LOG      ");
}

TEST_F(StartupTest, WithoutATerminalItSaysSoAndEnds) {
  testing::internal::CaptureStderr();
  std::vector<std::string> words{"qvnote", "BASE.LOG"};
  char* argv[] = {words[0].data(), words[1].data(), nullptr};
  EXPECT_EQ(qvnote_main(2, argv, [] { return std::unique_ptr<tw::Backend>(); }), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("needs a terminal"), std::string::npos);
  EXPECT_FALSE(tw::active());
}

TEST_F(StartupTest, MainScreenHasEveryTextAtItsPlace) {
  make_history("--events 5 --seed 1");
  start_list();
  for (int col = 0; col < 80; ++col) {
    EXPECT_EQ(attr(0, col), col >= 55 && col < 65   ? 0x47
                            : col >= 66 && col < 74 ? 0x4E
                                                    : 0x4F)
        << "title bar column " << col;
    EXPECT_EQ(attr(24, col), 0x4F) << "status line column " << col;
  }
  struct Cell {
    int row, col, attr;
    std::string text;
  };
  const Cell cells[] = {
      {0, 0, 0x4F, std::string(10, ' ')},
      {0, 10, 0x4F, "Maintain and Browse File Comments"},
      {0, 55, 0x47, "Base File:"},
      {0, 66, 0x4E, "BASE.LOG"},
      {1, 2, 0x1E, "File:"},
      {1, 24, 0x1E, "Path:"},
      {2, 2, 0x1E, "From:"},
      {2, 24, 0x1E, "To:"},
      {24, 0, 0x4F, "[F1]=Help"},
      {24, 12, 0x4F, "[F3]=Options"},
      {24, 28, 0x4F, "[F5]=Delete"},
      {24, 44, 0x4F, "PGUP PGDN HOME END \x18\x19\x1B\x1A"},
      {24, 70, 0x4F, "[ESC]=Quit"},
      {1, 8, 0x1F, "*.*"},
      {1, 30, 0x1F, "*"},
      {2, 8, 0x1F, "00/00/0000"},
      {2, 30, 0x1F, "99/99/9999"},
      {1, 0, 0x1E, "  "},
      {3, 0, 0x1E, std::string(80, ' ')},
  };
  for (const Cell& c : cells) {
    EXPECT_EQ(text(c.row, c.col, static_cast<int>(c.text.size())), c.text)
        << "row " << c.row << " col " << c.col;
    for (int i = 0; i < static_cast<int>(c.text.size()); ++i) {
      EXPECT_EQ(attr(c.row, c.col + i), c.attr) << "row " << c.row << " col " << c.col + i;
    }
  }
  EXPECT_EQ(tw::help_current(), 34);
  EXPECT_FALSE(tw::screen().cursor_visible);
}

// Answers the next fresh key wait (a box's "Press a key").
void answer_box(tw::MemoryBackend& keys) {
  keys.push_pause();
  keys.push_key('x');
}

TEST_F(StartupTest, MissingBaseFileGivesItsBoxThenQuits) {
  make_history("--events 5 --seed 1");
  answer_box(*keys);
  EXPECT_EQ(run_program({"dir/NONE.LOG", "NEXT"}), kEndedByQuit);
  EXPECT_TRUE(was_shown(16, 10, " The specified base file does not exist, execution aborting"));
  EXPECT_TRUE(was_shown(0, 66, "NONE.LOG"));
  // Then the screen is cleared and the cursor shown, and quit_program ends (and chains).
  EXPECT_EQ(text(0, 0, 80), std::string(80, ' '));
  EXPECT_EQ(attr(16, 40), 0x07);
  EXPECT_TRUE(tw::screen().cursor_visible);
  EXPECT_EQ(quit_calls, 1);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(db_state[t].record_handle, -1);
  EXPECT_EQ(parting_lines(),
            "qvnote: NONE.LOG: no such file in the current directory (the history is read from "
            "the directory you start in)\n");
}

TEST_F(StartupTest, AnyMissingHistoryFileGivesItsBoxAndOpensNoTable) {
  make_history("--events 5 --seed 1");
  for (const char* ext : {".D01", ".D02", ".D03", ".X11", ".X12", ".X21", ".X31"}) {
    SCOPED_TRACE(ext);
    const std::string name = std::string("BASE") + ext;
    std::filesystem::rename(name, "moved");
    answer_box(*keys);
    EXPECT_EQ(run_program({"BASE.LOG"}), 1);
    EXPECT_TRUE(was_shown(16, 10, " The History files do not exist, execution aborting."));
    EXPECT_EQ(text(16, 10, 52), std::string(52, ' '));
    EXPECT_TRUE(tw::screen().cursor_visible);
    EXPECT_EQ(quit_calls, 0);
    for (int t = 0; t < 3; ++t) EXPECT_EQ(db_state[t].record_handle, -1);
    EXPECT_EQ(parting_lines(),
              "qvnote: the history files of BASE.LOG are not in the current "
              "directory: " +
                  name + " (the history is read from the directory you start in)\n");
    std::filesystem::rename("moved", name);
    restart();
  }
  EXPECT_EQ(close_and_check(), "");
}

TEST_F(StartupTest, MissingHistoryTriesTheNextProgramWithTheShortenedName) {
  make_history("--events 5 --seed 1");
  std::filesystem::remove("BASE.X31");
  answer_box(*keys);
  // The next program does not exist: the hand-over fails and the program ends.
  EXPECT_EQ(run_program({"x/BASE.LOG", "NO-SUCH-PROG"}), 1);
  EXPECT_EQ(keys->suspends(), 1);
  EXPECT_EQ(keys->resumes(), 1);
  EXPECT_EQ(quit_calls, 0);
  EXPECT_NE(parting_lines().find("\nqvnote: the next program NO-SUCH-PROG could not be started: "
                                 "No such file or directory\n"),
            std::string::npos)
      << parting_lines();
}

// Another program that holds the history (qvnote or qvrekey exclusively, qvhist check
// shared): its box, then the program ends as when the history is missing, next program
// included, without opening or changing any file.
TEST_F(StartupTest, AHistoryInUseGivesItsBoxAndEndsAsWhenItIsMissing) {
  make_history("--events 5 --seed 1");
  for (int other : {LOCK_EX, LOCK_SH}) {
    SCOPED_TRACE(other == LOCK_EX ? "held exclusively" : "held shared");
    const int holder = ::open("BASE.D01", O_RDONLY);
    ASSERT_EQ(flock(holder, other | LOCK_NB), 0);
    answer_box(*keys);
    EXPECT_EQ(run_program({"x/BASE.LOG", "NO-SUCH-PROG"}), 1);
    EXPECT_TRUE(
        was_shown(16, 5, " The History files are in use by another program, execution aborting."));
    EXPECT_EQ(text(0, 0, 80), std::string(80, ' '));
    EXPECT_TRUE(tw::screen().cursor_visible);
    EXPECT_EQ(keys->suspends(), 1) << "the next program is tried";
    EXPECT_EQ(parting_lines().find("qvnote: the history of BASE.LOG is in use by another program"),
              0u)
        << parting_lines();
    EXPECT_EQ(quit_calls, 0);
    for (int t = 0; t < 3; ++t) EXPECT_EQ(db_state[t].record_handle, -1);
    for (const char* name : {"BASE.X11", "BASE.X12", "BASE.X21", "BASE.X31"}) {
      EXPECT_FALSE(index_open_flag(name)) << name;
    }
    ::close(holder);
    restart();
  }
  EXPECT_EQ(close_and_check(), "");
}

// A FIFO found as a history file gets its box at once, never a wait for its other end.
TEST_F(StartupTest, AHistoryFileThatIsNotARegularFileGivesItsBox) {
  make_history("--events 5 --seed 1");
  for (const char* ext : {".D01", ".D02", ".X21"}) {
    SCOPED_TRACE(ext);
    const std::string name = std::string("BASE") + ext;
    std::filesystem::rename(name, "moved");
    ASSERT_EQ(mkfifo(name.c_str(), 0644), 0);
    answer_box(*keys);
    EXPECT_EQ(run_program({"BASE.LOG"}), 1);
    EXPECT_TRUE(was_shown(16, 10, " A History file is not a regular file, execution aborting."));
    for (int t = 0; t < 3; ++t) EXPECT_EQ(db_state[t].record_handle, -1);
    std::filesystem::remove(name);
    std::filesystem::rename("moved", name);
    restart();
  }
  EXPECT_EQ(close_and_check(), "");
}

TEST_F(StartupTest, ABaseFileThatIsNotARegularFileGivesItsBoxThenQuits) {
  ASSERT_EQ(mkfifo("BASE.LOG", 0644), 0);
  answer_box(*keys);
  EXPECT_EQ(run_program({"BASE.LOG"}), kEndedByQuit);
  EXPECT_TRUE(was_shown(16, 10, " The base file is not a regular file, execution aborting."));
  EXPECT_EQ(quit_calls, 1);
}

// An index file that cannot be written is refused as such, not as a damaged index, before
// any file is changed.
TEST_F(StartupTest, AnIndexFileThatCannotBeWrittenGivesItsBox) {
  make_history("--events 5 --seed 1");
  UnwritableFiles read_only(".X21");
  fio::set_file_ops(&read_only);
  answer_box(*keys);
  EXPECT_EQ(run_program({"BASE.LOG"}), kEndedByQuit);
  fio::set_file_ops(nullptr);
  EXPECT_TRUE(was_shown(16, 10, " The History files cannot be written, execution aborting."));
  EXPECT_FALSE(was_shown(14, 11, " A system error has occured:  Index corrupted"));
  EXPECT_EQ(quit_calls, 1);
  leave_program();
  for (const char* name : {"BASE.X11", "BASE.X12", "BASE.X21", "BASE.X31"}) {
    EXPECT_FALSE(index_open_flag(name)) << name;
  }
  EXPECT_EQ(close_and_check(), "");
}

// Overwrites bytes of a file at an offset.
void patch(const char* name, long offset, std::initializer_list<unsigned char> bytes) {
  std::FILE* f = std::fopen(name, "r+b");
  ASSERT_NE(f, nullptr) << name;
  std::fseek(f, offset, SEEK_SET);
  for (unsigned char b : bytes) std::fputc(b, f);
  std::fclose(f);
}

TEST_F(StartupTest, AnUnusableHistoryGivesTheDamagedBoxAndChangesNothing) {
  struct Case {
    const char* what;
    const char* file;
    long offset;
    std::initializer_list<unsigned char> bytes;
  };
  const Case cases[] = {
      // A Main Database record length of 50 leaves no room for the path.
      {"record length without a path", "BASE.D01", 8, {50, 0}},
      // A Disk Space Database header whose next record number is 0.
      {"damaged record file header", "BASE.D03", 4, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_history("--events 5 --seed 1");
    patch(c.file, c.offset, c.bytes);
    answer_box(*keys);
    EXPECT_EQ(run_program({"BASE.LOG"}), kEndedByQuit);
    EXPECT_TRUE(was_shown(16, 10, " The History files are damaged, execution aborting."));
    EXPECT_EQ(quit_calls, 1);
    EXPECT_EQ(parting_lines(),
              "qvnote: the record files of BASE.LOG are damaged (shorter than their headers say, "
              "or of a record length that does not fit the history); restore them from a "
              "backup\n");
    leave_program();
    for (const char* name : {"BASE.X11", "BASE.X12", "BASE.X21", "BASE.X31"}) {
      EXPECT_FALSE(index_open_flag(name)) << name;
    }
    restart();
  }
}

// The fatal box of an index file that is refused, and the words left after the screen: an
// index marked open was not closed properly, any other is damaged; qvrekey mends both.
TEST_F(StartupTest, ARefusedIndexFileIsExplainedAfterTheScreen) {
  struct Case {
    const char* what;
    long offset;  // in BASE.X12
    std::initializer_list<unsigned char> bytes;
    const char* parting;
  };
  const Case cases[] = {
      {"open flag set",
       16,
       {1, 0},
       "qvnote: the index files of BASE.LOG were not closed properly; rebuild them with: qvrekey "
       "BASE.LOG\n"},
      {"key length of another history",
       2,
       {9, 0},
       "qvnote: an index file of BASE.LOG is damaged (Index corrupted); rebuild the indexes "
       "with: qvrekey BASE.LOG\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_history("--events 5 --seed 1");
    patch("BASE.X12", c.offset, c.bytes);
    answer_box(*keys);
    testing::internal::CaptureStdout();  // the refused index is named on standard output
    EXPECT_EQ(run_program({"BASE.LOG"}), kEndedByQuit);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(was_shown(14, 11, " A system error has occured:  Index corrupted"));
    leave_program();
    EXPECT_EQ(parting_lines(), c.parting);
    restart();
  }
}

TEST_F(StartupTest, EscAndCtrlCInTheListEndTheProgramWithTheFilesClosed) {
  make_history("--events 30 --seed 2");
  for (int key : {tw::KEY_ESC, tw::KEY_CTRL_C}) {
    SCOPED_TRACE(key);
    start_list();
    keys->push_key(key);
    const int before = quit_calls;
    EXPECT_THROW(handle_browse_key(), ProgramEnded);
    EXPECT_EQ(quit_calls, before + 1);
    leave_program();
    for (const char* name : {"BASE.X11", "BASE.X12", "BASE.X21", "BASE.X31"}) {
      EXPECT_FALSE(index_open_flag(name)) << name;
    }
    for (int t = 0; t < 3; ++t) EXPECT_EQ(db_state[t].record_handle, -1);
    EXPECT_EQ(text(6, 0, 80), std::string(80, ' '));
    EXPECT_TRUE(tw::screen().cursor_visible);
    restart();
  }
  EXPECT_EQ(close_and_check(), "");
}

TEST_F(StartupTest, EndingTriesTheNextProgramAfterClosingTheTables) {
  make_history("--events 30 --seed 2");
  ASSERT_EQ(run_program({"BASE.LOG", "NO-SUCH-PROG"}), kEndedByQuit);
  EXPECT_EQ(arg_count, 3);
  EXPECT_STREQ(next_program, "NO-SUCH-PROG");
  leave_program();
  EXPECT_EQ(keys->suspends(), 1);
  EXPECT_EQ(keys->resumes(), 1);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(db_state[t].record_handle, -1);
  EXPECT_FALSE(index_open_flag("BASE.X21"));
  // A second call, as from a failure while ending, neither closes nor chains again.
  leave_program();
  EXPECT_EQ(keys->suspends(), 1);
}

TEST_F(StartupTest, F1ShowsTheListHelpWithAShadow) {
  make_history("--events 5 --seed 1");
  start_list();
  keys->push_key(tw::KEY_F1);
  // The help window waits for its keys; the script ends there, ending the program.
  EXPECT_THROW(handle_browse_key(), ProgramEnded);
  EXPECT_NE(text(3, 8, 64).find("[ Help ]"), std::string::npos);
  EXPECT_NE(text(4, 9, 62).find("THE COMMENT LIST"), std::string::npos);
  for (int row : {4, 12, 21}) {
    EXPECT_EQ(attr(row, 72), 0x07) << row;
    EXPECT_EQ(attr(row, 73), 0x07) << row;
  }
  EXPECT_EQ(attr(22, 40), 0x07);
  EXPECT_EQ(attr(22, 73), 0x07);
}

}  // namespace

}  // namespace qvnote
