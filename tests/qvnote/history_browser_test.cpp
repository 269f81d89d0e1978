// F8 in the options screen: QVSEEK run as a child with the tables closed, the box when it
// cannot be started, and the program as before afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/table/table.h"
#include "platform/platform.h"
#include "qvnote/browse_list.h"
#include "qvnote/options_screen.h"
#include "tests/qvnote/key_script.h"
#include "tests/qvnote/qvnote_fixture.h"
#include "tests/support/quit_double.h"
#include "textwin/textwin.h"

namespace qvnote {

namespace {

const char* const kIndexFiles[] = {"BASE.X11", "BASE.X12", "BASE.X21", "BASE.X31"};

void write_program(const std::string& text) {
  std::ofstream("QVSEEK.EXE") << text;
  ASSERT_EQ(chmod("QVSEEK.EXE", 0755), 0);
}

std::string file_text(const std::string& name) {
  std::ifstream in(name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HistoryBrowserTest : public QvnoteTest {
 protected:
  void SetUp() override {
    QvnoteTest::SetUp();
    make_history("--events 300 --seed 2");
    records = comments_in_order();
  }

  // The program started with the base name typed as ./BASE.LOG; then F3, "*.C" typed
  // into the File field, F8, and the keys queued by queue_keys.
  template <typename Queue>
  bool f8_with(Queue queue_keys) {
    EXPECT_EQ(run_program({"./BASE.LOG"}), kEndedByQuit);
    return browse_key_with(*keys, tw::KEY_F3, [&] {
      script_repeat(*keys, tw::KEY_DELETE, kFileEntryWidth);
      script_text(*keys, "*.C");
      script(*keys, {tw::KEY_F8});
      queue_keys();
    });
  }

  // The options took effect: the list starts at the first record with the extension C,
  // the tables are open again and the screen is the list's.
  void expect_options_in_effect() {
    EXPECT_STREQ(list_filter.ext_pattern, "C  ");
    EXPECT_EQ(text(1, 8, 12), "*.C         ");
    std::size_t first = 0;
    while (first < records.size() && std::string(records[first].file_ext) != "C  ") ++first;
    ASSERT_LT(first, records.size());
    ASSERT_TRUE(browse_page.markers[0]);
    EXPECT_EQ(row_name(0), name_of(records[first]));
    EXPECT_EQ(browse_page.current_row, 0);
    for (const char* name : kIndexFiles) EXPECT_TRUE(index_open_flag(name)) << name;
    EXPECT_EQ(tw::win_count(), 1);
    EXPECT_FALSE(tw::screen().cursor_visible);
    EXPECT_EQ(text(0, 10, 33), "Maintain and Browse File Comments");
  }

  // Each way of ending the program still works: Esc, Ctrl-C and a break signal.
  void expect_program_ends(int how) {
    const int quits = quit_calls;
    if (how == 0) {
      platform::raise_break();
    } else {
      keys->push_key(how);
    }
    EXPECT_THROW(handle_browse_key(), ProgramEnded);
    EXPECT_EQ(quit_calls, quits + 1);
  }

  std::vector<comment_record> records;
};

constexpr int kBreakSignal = 0;
const int kEndings[] = {tw::KEY_ESC, tw::KEY_CTRL_C, kBreakSignal};

TEST_F(HistoryBrowserTest, QvseekRunsWithTheBaseNameAsTypedWhileTheIndexesAreClosed) {
  write_program(
      "#!/bin/sh\n"
      "printf '%s\\n' \"$#\" \"$@\" > seek-args.txt\n"
      "for f in BASE.X11 BASE.X12 BASE.X21 BASE.X31; do od -An -tu2 -j16 -N2 \"$f\"; done |"
      " tr -d ' ' > seek-flags.txt\n");
  for (int ending : kEndings) {
    SCOPED_TRACE("ended by " + std::to_string(ending));
    ASSERT_FALSE(f8_with([] {}));
    EXPECT_EQ(file_text("seek-args.txt"), "1\n./BASE.LOG\n");
    EXPECT_EQ(file_text("seek-flags.txt"), "0\n0\n0\n0\n");
    EXPECT_EQ(keys->suspends(), 1);
    EXPECT_EQ(keys->resumes(), 1);
    expect_options_in_effect();
    expect_program_ends(ending);
    std::remove("seek-args.txt");
    restart();
  }
}

// Whether another program could lock the history now.
bool history_free() {
  const int fd = ::open("BASE.D01", O_RDONLY);
  const bool free = flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST_F(HistoryBrowserTest, TheHistoryIsFreeWhileQvseekRunsAndTakenAgainAfter) {
  write_program("#!/bin/sh\nflock -n -x BASE.D01 true && echo free > seek-lock.txt\n");
  EXPECT_FALSE(f8_with([] {}));
  EXPECT_EQ(file_text("seek-lock.txt"), "free\n");
  expect_options_in_effect();
  EXPECT_FALSE(history_free());
  expect_program_ends(tw::KEY_ESC);
}

// QVSEEK leaves another program holding the history (here a flock that holds it until
// a line is written to the FIFO HOLD): qvnote shows the box and ends as when the history
// is missing, the tables not opened again.
TEST_F(HistoryBrowserTest, AProgramThatTookTheHistoryMeanwhileEndsItWithTheBox) {
  ASSERT_EQ(mkfifo("HOLD", 0644), 0);
  write_program(
      "#!/bin/sh\n"
      "flock -n -x BASE.D01 sh -c 'touch held; read line < HOLD' &\n"
      "while [ ! -e held ]; do sleep 0.01; done\n");
  EXPECT_TRUE(f8_with([&] { script(*keys, {tw::key_for_char('x')}); }));
  EXPECT_TRUE(
      was_shown(16, 5, " The History files are in use by another program, execution aborting."));
  EXPECT_EQ(text(0, 0, 80), std::string(80, ' '));
  for (int t = 0; t < 3; ++t) EXPECT_EQ(db_state[t].record_handle, -1);
  for (const char* name : kIndexFiles) EXPECT_FALSE(index_open_flag(name)) << name;
  std::ofstream("HOLD") << "done\n";  // the other program ends
}

TEST_F(HistoryBrowserTest, AProgramThatCannotStartGivesItsBox) {
  struct Case {
    const char* what;
    const char* program;  // nullptr: no QVSEEK.EXE at all
    const char* reason;
  };
  const Case cases[] = {
      {"no QVSEEK.EXE", nullptr, "     Program QVSEEK.EXE does not exist"},
      {"not a program", "neither a script nor a binary\n",
       "     Insufficient memory to load QVSEEK.EXE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.program) write_program(c.program);
    ASSERT_TRUE(f8_with([] {}));  // the keys run out at "Press a key"
    EXPECT_EQ(text(16, 11, 35), "  Browse and search files failed...");
    EXPECT_EQ(text(17, 11, 59), (c.reason + std::string(59, ' ')).substr(0, 59));
    EXPECT_EQ(text(18, 35, 11), "Press a key");
    for (int col : {11, 45, 69}) {
      EXPECT_EQ(attr(16, col), 0x4F) << col;
      EXPECT_EQ(attr(17, col), 0x4F) << col;
    }
    for (int col : {35, 45}) EXPECT_EQ(attr(18, col), 0xCE) << col;
    EXPECT_EQ(text(15, 10, 1), "\xC9");
    EXPECT_EQ(text(19, 70, 1), "\xBC");
    EXPECT_EQ(attr(15, 10), 0x4E);
    EXPECT_EQ(attr(19, 40), 0x4E);
    // Beneath it a blank screen in 0x17; the indexes are closed.
    EXPECT_EQ(text(0, 0, 80), std::string(80, ' '));
    EXPECT_EQ(attr(0, 0), 0x17);
    EXPECT_EQ(attr(24, 79), 0x17);
    EXPECT_FALSE(tw::screen().cursor_visible);
    for (const char* name : kIndexFiles) EXPECT_FALSE(index_open_flag(name)) << name;

    // A key closes the box; the program goes on as after a successful run.
    for (int ending : kEndings) {
      SCOPED_TRACE("ended by " + std::to_string(ending));
      restart();
      ASSERT_FALSE(f8_with([&] { script(*keys, {tw::key_for_char('x')}); }));
      expect_options_in_effect();
      expect_program_ends(ending);
    }
    restart();
    std::remove("QVSEEK.EXE");
  }
}

}  // namespace

}  // namespace qvnote
