// Help: reading the help file and the help window opened by the help key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/quit_double.h"
#include "tests/textwin/kit_fixture.h"
#include "textwin/help_file.h"

namespace {

namespace fs = std::filesystem;
using tw::screen_attr;
using tw::screen_text;

// Writes a small help file for each test. It mixes both line endings and holds text before the
// first category, comments, escaped @ and #, blank lines and a repeated category, so one read of
// 34 meets all of these rules.
class HelpTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    // The process id keeps test programs that run at the same time out of each other's directory.
    dir = fs::temp_directory_path() / ("textwin_help_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    path = (dir / "QV.HLP").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a test reads it.
    std::ofstream(path, std::ios::binary) << "# Help of the tests\r\n"
                                             "text before any category\n"
                                             "@34 Browse list\r\n"
                                             "Line one of 34\r\n"
                                             "\\@ not a category\n"
                                             "# a comment\n"
                                             "\n"
                                             "\\#5 after a blank line\n"
                                             "\n"
                                             "@35\n"
                                             "File field\n"
                                             "@34\n"
                                             "a second 34 that does not count\n";
  }
  void TearDown() override {
    fs::remove_all(dir);
    KitTest::TearDown();
  }
  void define(const std::string& file) {
    tw::help_define(file, tw::KEY_F1, 0x4E, 0x4F, 0x4F, 0x74, opened_with_shadow);
  }
  // Static so that it can be passed as a plain function; it counts the openings and gives the help
  // window its shadow.
  static void opened_with_shadow() {
    ++opened;
    tw::win_shadow(0x07);
  }
  // Lives across tests, so a test that checks it must set it to 0 first.
  static inline int opened = 0;
  fs::path dir;
  std::string path;
};

TEST_F(HelpTest, ReadsOneCategoryOfTheFile) {
  std::vector<std::string> lines;
  ASSERT_EQ(tw::help_read_category(path, 34, lines), tw::HelpLookup::kFound);
  // The carriage returns, the comment, the backslashes and the blank line before @35 are gone; the
  // blank line inside the text stays, and the second @34 adds nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{"Line one of 34", "@ not a category", "",
                                             "#5 after a blank line"}));
  // The same vector is used again: the lines of the earlier category must be replaced, not added
  // to.
  ASSERT_EQ(tw::help_read_category(path, 35, lines), tw::HelpLookup::kFound);
  EXPECT_EQ(lines, std::vector<std::string>{"File field"});
  EXPECT_EQ(tw::help_read_category(path, 19, lines), tw::HelpLookup::kNoCategory);
  EXPECT_EQ(tw::help_read_category((dir / "none").string(), 34, lines), tw::HelpLookup::kNoFile);
}

TEST_F(HelpTest, FindsTheFileAsGivenOrNotAtAll) {
  EXPECT_EQ(tw::help_find_file(path), path);
  EXPECT_EQ(tw::help_find_file((dir / "MISSING.HLP").string()), "");
}

TEST_F(HelpTest, HelpKeyShowsTheCurrentCategoryAndEscRestoresTheScreen) {
  define(path);
  tw::help_push(34);
  ASSERT_GT(tw::win_open(0, 0, 24, 79, tw::BORDER_NONE, 0x1E, 0x1E), 0);
  tw::win_print_at(5, 10, 0x1E, "under the help window");
  tw::win_goto(2, 3);
  // A copy of the whole screen, compared after Esc to show that the help window put everything
  // back.
  const tw::ScreenImage before = tw::screen();
  opened = 0;

  static std::string seen_title, seen_row0, seen_row3;
  static int seen_text_attr, seen_border_attr, seen_shadow_attr;
  // F5 serves as a probe: hot keys run inside key reads, so this looks at the screen while the
  // help window is open. The results are static because the lambda can capture nothing.
  tw::hotkey_bind(tw::KEY_F5, [] {
    seen_title = screen_text(3, 36, 8);
    seen_row0 = screen_text(4, 9, 14);
    seen_row3 = screen_text(7, 9, 21);
    seen_text_attr = screen_attr(4, 9);
    seen_border_attr = screen_attr(3, 8);
    seen_shadow_attr = screen_attr(22, 20);
  });
  // 0x2D78 is a typed x, which the help window swallows; 0x256B, a k behind the Esc, is the first
  // key left for the caller.
  keys->push_keys({tw::KEY_F1, tw::KEY_DOWN, tw::KEY_UP, tw::KEY_F5, 0x2D78, tw::KEY_ESC, 0x256B});
  EXPECT_EQ(tw::key_read(), 0x256B);  // the help window took every key up to its Esc
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(seen_title, "[ Help ]");
  EXPECT_EQ(seen_row0, "Line one of 34");
  EXPECT_EQ(seen_row3, "#5 after a blank line");
  EXPECT_EQ(seen_text_attr, 0x4F);
  EXPECT_EQ(seen_border_attr, 0x4E);
  EXPECT_EQ(seen_shadow_attr, 0x07);
  expect_screen(before);
  EXPECT_EQ(tw::win_cursor_row(), 2);
  EXPECT_EQ(tw::help_current(), 34);
  EXPECT_TRUE(tw::screen().cursor_visible);
}

TEST_F(HelpTest, LongTextScrollsAndAMissingFileOrCategorySaysSo) {
  {
    // Replaces the file of SetUp, so category 34 no longer exists here. The block closes the
    // stream before the help key reads the file.
    std::ofstream out(path, std::ios::binary);
    out << "@19\n";
    for (int i = 0; i < 40; ++i) out << "row " << i << "\n";
  }
  struct Case {
    std::string file;
    int category;
    std::initializer_list<int> keys;
    std::string first_row;
  };
  // The window shows 17 of the 40 rows, so the last possible first row is 40 - 17 = 23. Three Page
  // Downs stop there instead of reaching 51; End, Page Up and Up give 23 - 17 - 1 = 5.
  const Case cases[] = {
      {path, 19, {}, "row 0"},
      {path, 19, {tw::KEY_DOWN, tw::KEY_DOWN}, "row 2"},
      {path, 19, {tw::KEY_PGDN}, "row 17"},
      {path, 19, {tw::KEY_PGDN, tw::KEY_PGDN, tw::KEY_PGDN}, "row 23"},
      {path, 19, {tw::KEY_END, tw::KEY_PGUP, tw::KEY_UP}, "row 5"},
      {path, 19, {tw::KEY_END, tw::KEY_HOME, tw::KEY_UP}, "row 0"},
      {path, 34, {}, " There is no help on this subject (category 34)."},
      {(dir / "GONE.HLP").string(), 19, {}, " The help file " + (dir / "GONE.HLP").string()},
  };
  static std::string seen;
  tw::hotkey_bind(tw::KEY_F5, [] { seen = screen_text(4, 9, 62); });
  for (const Case& c : cases) {
    define(c.file);
    tw::help_set(c.category);
    keys->push_key(tw::KEY_F1);
    keys->push_keys(c.keys);
    // F5 records the first text row before Esc closes the window; Enter must then come back from
    // the outer key_read.
    keys->push_keys({tw::KEY_F5, tw::KEY_ESC, tw::KEY_ENTER});
    EXPECT_EQ(tw::key_read(), tw::KEY_ENTER);
    // Compares one character more than the expected text, so that "row 2" does not also match "row
    // 23".
    EXPECT_EQ(seen.substr(0, c.first_row.size() + 1), c.first_row + " ") << c.category;
  }
}

TEST_F(HelpTest, HotKeysStillEndTheProgramInsideTheHelpWindow) {
  define(path);
  tw::help_push(34);
  tw::hotkey_bind(tw::KEY_CTRL_C, [] { throw ProgramEnded(); });
  keys->push_keys({tw::KEY_F1, tw::KEY_CTRL_C});
  EXPECT_THROW(tw::key_read(), ProgramEnded);
  // Had the exception left the help key out of action, this F1 would open no window and key_read
  // would not get as far as 0x256B.
  keys->push_keys({tw::KEY_F1, tw::KEY_ESC, 0x256B});  // the help key works again afterwards
  EXPECT_EQ(tw::key_read(), 0x256B);
  EXPECT_EQ(tw::win_count(), 1);  // the window left open by the unwinding
}

}  // namespace
