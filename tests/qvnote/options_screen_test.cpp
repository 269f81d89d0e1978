// The options screen: its window, the entries typed into the real form turned into the list
// filter, the main screen's option values and the records listed; Esc and Ctrl-C.
#include "qvnote/options_screen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/table/table.h"
#include "logdb/log_tables.h"
#include "qvnote/browse_list.h"
#include "tests/qvnote/key_script.h"
#include "tests/qvnote/qvnote_fixture.h"
#include "tests/support/quit_double.h"
#include "textwin/textwin.h"

namespace qvnote {

namespace {

// Record fields have a fixed width and may fill it without a NUL, so strnlen bounds the read. "C
// " gives "C". For an all-blank field find_last_not_of returns npos, npos + 1 wraps to 0, and the
// erase empties the string.
std::string trimmed(const char* text, std::size_t width) {
  std::string s(text, strnlen(text, width));
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}
std::string name(const comment_record& r) {
  return trimmed(r.file_name, 8);
}
std::string ext(const comment_record& r) {
  return trimmed(r.file_ext, 3);
}
std::string path(const comment_record& r) {
  return trimmed(r.path, sizeof r.path);
}
// Kept as YYYYMMDD text, so that comparing two of these strings compares the dates.
std::string date(const comment_record& r) {
  return std::string(r.log_date, 8);
}
// With start position 0, rfind can match only at the front, so this is a prefix test and not a
// search. An empty prefix matches every string.
bool starts(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// What is typed into the five fields; nullptr leaves a field as it is.
struct Entries {
  // An empty string is not the same as nullptr here: it clears the field and leaves it blank.
  const char* file;
  const char* path1;
  const char* path2;
  const char* from;
  const char* to;
};

class OptionsTest : public QvnoteTest {
 protected:
  // comments_in_order closes the tables and resets the program's state when it is done, so the
  // list can be started only after it.
  void SetUp() override {
    QvnoteTest::SetUp();
    make_history("--events 1000 --seed 1");
    records = comments_in_order();
    start_list();
  }

  // Replaces a field's text (its characters deleted, then the text typed), then goes to
  // the next field.
  void enter_field(int width, const char* text) {
    // Width presses of Delete are enough for a full field. With "" the deletions are still sent
    // and nothing is typed after them.
    if (text) {
      script_repeat(*keys, tw::KEY_DELETE, width);
      script_text(*keys, text);
    }
    // Sent for an untouched field too, because the fields are reached only by counting Tabs.
    script(*keys, {tw::KEY_TAB});
  }
  // The calls must stay in the form's field order: an entry lands in a field by its position in
  // the Tab sequence, not by name.
  void fill_form(const Entries& e) {
    enter_field(kFileEntryWidth, e.file);
    enter_field(kPathLineWidth, e.path1);
    enter_field(kPathLineWidth, e.path2);
    enter_field(kDateWidth, e.from);
    enter_field(kDateWidth, e.to);
  }
  // F3 in the list, the form filled in and accepted with F10.
  bool accept_options(const Entries& e) {
    // All the keys are queued before the list handles F3, so the form finds them waiting. The
    // result is true when the program ended instead of returning to the list.
    return browse_key_with(*keys, tw::KEY_F3, [&] {
      fill_form(e);
      script(*keys, {tw::KEY_F10});
    });
  }

  // The page lists the records that pass, from the first, highlight on row 0.
  template <typename Passes>
  void expect_listed(Passes passes) {
    // The pointers refer to elements of records, which must not change while they are in use.
    std::vector<const comment_record*> expected;
    for (const comment_record& r : records) {
      if (passes(r)) expected.push_back(&r);
    }
    for (int row = 0; row < kPageRows; ++row) {
      SCOPED_TRACE("page row " + std::to_string(row));
      // Rows beyond the matches must be unmarked: with two matches rows 0 and 1 are used and the
      // rest are not. The marker check is an ASSERT, and expected is indexed only for used rows.
      const bool used = static_cast<std::size_t>(row) < expected.size();
      ASSERT_EQ(browse_page.markers[row], used);
      if (used) {
        // The page buffer and the screen are checked apart, so a right record drawn wrongly fails
        // as well.
        EXPECT_EQ(std::memcmp(&browse_page.rows[row], expected[row], sizeof(comment_record)), 0);
        EXPECT_EQ(row_name(row), name_of(*expected[row]));
      }
    }
    EXPECT_EQ(browse_page.current_row, 0);
    EXPECT_EQ(text(5, 20, 23), "*** Top Of Database ***");
  }

  // Every comment record in the order of the comment table's index 1. expect_listed relies on the
  // list using the same order.
  std::vector<comment_record> records;
};

// The File entry: name and extension patterns, the entry rewritten, the records listed.
TEST_F(OptionsTest, FileEntriesBecomeNameAndExtensionPatterns) {
  struct Case {
    const char* typed;
    const char* name_pattern;
    const char* ext_pattern;
    const char* rewritten;
    // A plain function pointer, which the lambdas convert to because they capture nothing. Each
    // states in its own terms which records the pattern should select.
    bool (*passes)(const comment_record&);
  };
  // The text is split at the first dot: "A.B.C" gives the name A and the extension BC, the second
  // dot dropped. Blanks go too, so "c* . c*" becomes "C*.C*", and a name is cut to 8 characters.
  // "*" without a dot means a blank extension, which selects only files that have none.
  const Case cases[] = {
      {nullptr, "*       ", "*  ", "*.*         ", [](const comment_record&) { return true; }},
      {"*.c", "*       ", "C  ", "*.C         ",
       [](const comment_record& r) { return ext(r) == "C"; }},
      {"*", "*       ", "   ", "*.          ",
       [](const comment_record& r) { return ext(r).empty(); }},
      {"ABC?.TX*", "ABC?    ", "TX*", "ABC?.TX*    ",
       [](const comment_record& r) {
         return name(r).size() == 4 && starts(name(r), "ABC") && starts(ext(r), "TX");
       }},
      {"A.B.C", "A       ", "BC ", "A.BC        ",
       [](const comment_record& r) { return name(r) == "A" && ext(r) == "BC"; }},
      {"M???.*", "M???    ", "*  ", "M???.*      ",
       [](const comment_record& r) { return name(r).size() == 4 && name(r)[0] == 'M'; }},
      {"c* . c*", "C*      ", "C* ", "C*.C*       ",
       [](const comment_record& r) { return starts(name(r), "C") && starts(ext(r), "C"); }},
      {"ABCDEFGHIJ.K", "ABCDEFGH", "K  ", "ABCDEFGH.K  ",
       [](const comment_record& r) { return name(r) == "ABCDEFGH" && ext(r) == "K"; }},
  };
  // The program is not restarted between cases, so each one types over the entry the last one
  // left. The unchanged case has to come first, while the field still holds its starting value.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed ? c.typed : "(unchanged)");
    ASSERT_FALSE(accept_options({c.typed, nullptr, nullptr, nullptr, nullptr}));
    EXPECT_STREQ(list_filter.name_pattern, c.name_pattern);
    EXPECT_STREQ(list_filter.ext_pattern, c.ext_pattern);
    EXPECT_EQ(std::string(options_form.file, kFileEntryWidth), c.rewritten);
    EXPECT_EQ(text(1, 8, 12), c.rewritten);
    // The path and the dates were not touched and must still show their starting values.
    EXPECT_EQ(text(1, 30, 50), "*" + std::string(49, ' '));
    EXPECT_EQ(text(2, 8, 10), "00/00/0000");
    EXPECT_EQ(text(2, 30, 10), "99/99/9999");
    // First and last columns of the two entries: 8 to 19 for the 12 characters of File, 30 to 79
    // for the 50 of the path.
    for (int col : {8, 19, 30, 79}) EXPECT_EQ(attr(1, col), 0x1F) << col;
    expect_listed(c.passes);
  }
}

// DOS names hold code page 437's letters in upper case: the File entry typed with the
// lower-case letter or the upper-case one selects the names shown with the upper-case one.
TEST_F(OptionsTest, FileEntriesTakeCodePage437LettersInUpperCase) {
  // SetUp has already started the list. It is ended here so that the tables can be opened directly
  // and records added.
  restart();
  open_history_tables();
  // A copy of an existing record, so the four added ones differ from it only in the name.
  comment_record added = records[0];
  for (const char* n : {"B\x92R     ", "B\x92RT    ", "B\x91R     ", "BAR     "}) {
    std::memcpy(added.file_name, n, 8);
    ASSERT_EQ(db_add(TABLE_COMMENTS, reinterpret_cast<const std::uint8_t*>(&added)), 0);
  }
  db_close();
  // Read again to include the added records. This resets the program's state, so the list is
  // started anew.
  records = comments_in_order();
  start_list();
  // In code page 437, 0x91 is the lower-case letter and 0x92 its upper-case form. Both entries
  // must give the pattern with 0x92, which leaves out the added name stored with 0x91 and also
  // BAR.
  for (const char* typed : {"b\x91r*.*", "B\x92R*.*"}) {
    SCOPED_TRACE(typed);
    ASSERT_FALSE(accept_options({typed, nullptr, nullptr, nullptr, nullptr}));
    EXPECT_STREQ(list_filter.name_pattern, "B\x92R*    ");
    EXPECT_EQ(text(1, 8, 12), "B\x92R*.*      ");
    expect_listed([](const comment_record& r) { return starts(name(r), "B\x92R"); });
    EXPECT_EQ(row_name(1).substr(0, 4), "B\x92RT");
  }
}

// The two path lines: the pattern, its part on the main screen, the records listed.
TEST_F(OptionsTest, PathLinesBecomeOnePathPattern) {
  struct Case {
    const char* what;
    const char* line1;
    const char* line2;
    std::string pattern;  // before the blanks that fill it
    bool (*passes)(const comment_record&);
  };
  // The cases share one run of the program. Those that leave the second line alone stand before
  // the one that fills it, or its text would be joined to their patterns. Without a star the whole
  // path must match.
  const Case cases[] = {
      {"a directory", "\\letters", nullptr, "\\LETTERS",
       [](const comment_record& r) { return path(r) == "\\LETTERS"; }},
      {"a directory and those below", "\\LETTERS*", nullptr, "\\LETTERS*",
       [](const comment_record& r) { return starts(path(r), "\\LETTERS"); }},
      {"two lines joined, each cut at its first blank", "\\TAXES REST", "\\REPORTS* MORE",
       "\\TAXES\\REPORTS*",
       [](const comment_record& r) { return starts(path(r), "\\TAXES\\REPORTS"); }},
      {"both lines blank", "", "", "", [](const comment_record& r) { return path(r).empty(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(accept_options({nullptr, c.line1, c.line2, nullptr, nullptr}));
    std::string pattern = c.pattern;
    // Blanks fill the pattern to path_width, the width the running program uses, and the main
    // screen shows the first 50 characters.
    pattern.resize(static_cast<std::size_t>(path_width), ' ');
    EXPECT_EQ(std::string(list_filter.path_pattern), pattern);
    EXPECT_EQ(text(1, 30, 50), pattern.substr(0, 50));
    expect_listed(c.passes);
  }
}

// The dates: blanks become zeros, MM/DD/YYYY on the main screen, YYYYMMDD compared.
TEST_F(OptionsTest, DatesBecomeTheRangeOfLoggingDates) {
  struct Case {
    const char* what;
    const char* from;
    const char* to;
    const char* from_value;
    const char* to_value;
    const char* from_shown;
    const char* to_shown;
    bool (*passes)(const comment_record&);
  };
  // The fields take MMDDYYYY. "12319" is filled to "12319000", month 12, day 31, year 9000, and is
  // compared as "90001231". A blank To date becomes "00000000", which lies before every From date
  // here, so nothing is listed.
  const Case cases[] = {
      {"a range", "01051990", "01101990", "19900105", "19900110", "01/05/1990", "01/10/1990",
       [](const comment_record& r) { return date(r) >= "19900105" && date(r) <= "19900110"; }},
      {"a From date and a blank To date", "01051990", "", "19900105", "00000000", "01/05/1990",
       "00/00/0000", [](const comment_record&) { return false; }},
      {"blanks inside", "0105", "12319", "00000105", "90001231", "01/05/0000", "12/31/9000",
       [](const comment_record&) { return true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(accept_options({nullptr, nullptr, nullptr, c.from, c.to}));
    EXPECT_STREQ(list_filter.from_date, c.from_value);
    EXPECT_STREQ(list_filter.to_date, c.to_value);
    EXPECT_EQ(text(2, 8, 10), c.from_shown);
    EXPECT_EQ(text(2, 30, 10), c.to_shown);
    EXPECT_EQ(attr(2, 8), 0x1F);
    EXPECT_EQ(attr(2, 39), 0x1F);
    expect_listed(c.passes);
  }
  // The zeros are kept in the form's buffers.
  EXPECT_EQ(std::string(options_form.to, kDateWidth), "12319000");
}

// The form is accepted once and then opened again without further keys. That ends the program with
// the window still drawn, and the checks read those cells.
TEST_F(OptionsTest, WindowShowsTheFormWithTheLastEntries) {
  ASSERT_FALSE(accept_options({"*.c", "\\LETTERS*", nullptr, "01051990", nullptr}));
  ASSERT_TRUE(browse_key_with(*keys, tw::KEY_F3, [] {}));  // the keys run out in the form

  struct Text {
    int row, col, attr;
    std::string text;
  };
  const Text texts[] = {
      {6, 2, 0x70, "[ Enter all options below ]"},
      {17, 8, 0x70, " [F8]=Browse files in history "},
      {17, 57, 0x70, " [Esc]=Exit "},
      {8, 3, 0x47, "File:"},
      {10, 3, 0x47, "Path:"},
      {13, 3, 0x47, "From:"},
      {15, 3, 0x47, "To:"},
      {8, 9, 0x1F, "*.C         "},
      {10, 9, 0x17, "\\LETTERS*" + std::string(56, ' ')},
      {11, 9, 0x17, std::string(65, ' ')},
      {13, 9, 0x17, "01/05/1990"},
      {15, 9, 0x17, "99/99/9999"},
  };
  for (const Text& x : texts) {
    SCOPED_TRACE(x.text);
    EXPECT_EQ(text(x.row, x.col, static_cast<int>(x.text.size())), x.text);
    // Every cell is checked, so a text partly in another colour fails.
    for (int c = x.col; c < x.col + static_cast<int>(x.text.size()); ++c) {
      EXPECT_EQ(attr(x.row, c), x.attr) << "column " << c;
    }
  }
  // Double border in 0x4B, interior 0x4E, shadow 0x07 to the right and below.
  EXPECT_EQ(text(6, 1, 1), "\xC9");
  EXPECT_EQ(text(17, 75, 1), "\xBC");
  EXPECT_EQ(text(12, 1, 1), "\xBA");
  // The first element is spelled std::pair to let the list's type be deduced. Columns 40 and 70
  // lie on the border beyond the texts set into it, which have their own colour.
  for (auto [row, col] : {std::pair{6, 1}, {6, 40}, {12, 75}, {17, 1}, {17, 70}}) {
    EXPECT_EQ(attr(row, col), 0x4B) << row << "," << col;
  }
  for (auto [row, col] : {std::pair{7, 2}, {9, 2}, {16, 74}, {12, 8}}) {
    EXPECT_EQ(attr(row, col), 0x4E) << row << "," << col;
  }
  // The window covers rows 6 to 17 and columns 1 to 75, so its shadow takes columns 76 and 77, and
  // row 18 from column 3.
  for (auto [row, col] : {std::pair{7, 76}, {17, 77}, {18, 3}, {18, 77}}) {
    EXPECT_EQ(attr(row, col), 0x07) << row << "," << col;
  }
  EXPECT_EQ(attr(18, 2), attr(19, 2));  // the shadow starts two columns in
}

TEST_F(OptionsTest, EscLeavesTheListTheFilterAndTheEntriesAsTheyWere) {
  // Moves the highlight off row 0, so that a list rebuilt from the top would be noticed.
  press(tw::KEY_DOWN);
  press(tw::KEY_DOWN);
  press(tw::KEY_DOWN);
  // A copy, since the screen itself changes when the form is drawn over it.
  const tw::ScreenImage before = tw::screen();
  const int quits = quit_calls;
  ASSERT_FALSE(browse_key_with(*keys, tw::KEY_F3, [&] {
    fill_form({"*.C", "\\DOS", "\\X", "01011991", "02021992"});
    script(*keys, {tw::KEY_ESC});
  }));
  EXPECT_EQ(quit_calls, quits);
  for (int row = 0; row < tw::kRows; ++row) {
    for (int col = 0; col < tw::kCols; ++col) {
      ASSERT_EQ(tw::screen().cells[row][col].ch, before.cells[row][col].ch) << row << "," << col;
      ASSERT_EQ(tw::screen().cells[row][col].attr, before.cells[row][col].attr)
          << row << "," << col;
    }
  }
  EXPECT_EQ(browse_page.current_row, 3);
  EXPECT_STREQ(list_filter.ext_pattern, "*  ");
  EXPECT_EQ(list_filter.path_pattern[0], '*');
  EXPECT_STREQ(list_filter.from_date, "00000000");
  // The form's own buffers must be restored as well as the filter, or the dropped entries would
  // appear at the next F3.
  EXPECT_EQ(std::string(options_form.file, kFileEntryWidth), "*.*         ");
  EXPECT_EQ(std::string(options_form.from, kDateWidth), "00000000");
  EXPECT_EQ(tw::win_count(), 1);
  // Esc is bound to quit_program again.
  keys->push_key(tw::KEY_ESC);
  EXPECT_THROW(handle_browse_key(), ProgramEnded);
}

TEST_F(OptionsTest, CtrlCInTheFormEndsTheProgram) {
  const int quits = quit_calls;
  ASSERT_TRUE(browse_key_with(*keys, tw::KEY_F3, [&] {
    script_text(*keys, "*.C");
    script(*keys, {tw::KEY_CTRL_C, tw::KEY_F10});
  }));
  EXPECT_EQ(quit_calls, quits + 1);
  // The F10 after Ctrl-C is still unread: the form stopped at once and accepted nothing.
  EXPECT_EQ(keys->keys_left(), 1);
  EXPECT_STREQ(list_filter.ext_pattern, "*  ");
}

}  // namespace

}  // namespace qvnote
