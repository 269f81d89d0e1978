// The record view and comment editor: its screen, storing, adding and deleting comment
// records, moving through the Comments Database, and the ways out, on qvhist histories.
#include "qvnote/record_view.h"

#include <gtest/gtest.h>

#include <cstddef>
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

// Each marker text is 23 characters long, which is why expect_markers compares exactly 23 columns
// from column 20.
const char kTopMarker[] = "*** Top Of Database ***";
const char kEndMarker[] = "*** End Of Database ***";
const std::string kBlankLine(kCommentLineWidth, ' ');

// For a string of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
// string is erased and "" is returned. "AB  " keeps its characters up to index 1 and becomes "AB".
std::string trimmed(std::string s) {
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// Takes the fixed width and leaves out the terminator behind it, so trailing blanks stay in and a
// line can be compared column by column with the screen.
std::string line_of(const comment_record& r, int k) {
  return std::string(r.comment_lines[k], kCommentLineWidth);
}

class RecordViewTest : public QvnoteTest {
 protected:
  // What the view shows of a record's key fields: name and extension, date, time, path.
  static std::string shown_key(const comment_record& r) {
    // The date is stored year first, so "20240315" becomes "03/15/2024"; a time of "134502"
    // becomes "13:45:02".
    const std::string d(r.log_date, 8), t(r.log_time, 6);
    // strnlen stops at the end of the field, so a path that fills it without a zero byte is still
    // read within bounds. The cut to 128 that follows matches the two screen rows of 64
    // characters.
    std::string path(r.path, strnlen(r.path, sizeof r.path));
    path = trimmed(path.substr(0, 128));
    return name_of(r) + " " + d.substr(4, 2) + "/" + d.substr(6, 2) + "/" + d.substr(0, 4) + " " +
           t.substr(0, 2) + ":" + t.substr(2, 2) + ":" + t.substr(4, 2) + " " + path;
  }

  // shown_key drops trailing blanks and everything after character 128 of the path, so two
  // different records could look equal by it alone. The comparison of the whole paths tells them
  // apart.
  static bool same_key(const comment_record& a, const comment_record& b) {
    return shown_key(a) == shown_key(b) && std::strcmp(a.path, b.path) == 0;
  }

  // Makes a history; records holds its comments in .X21 order.
  void make(const std::string& options) {
    // The history must exist before its comments are read, and the program must not be running at
    // this point, because comments_in_order opens the tables itself.
    make_history(options);
    records = comments_in_order();
  }

  void script(std::initializer_list<int> list) { qvnote::script(*keys, list); }
  void type(std::string_view text) { script_text(*keys, text); }
  void repeat(int key, int times) { script_repeat(*keys, key, times); }

  // Enter in the list on the highlighted row, then the keys queued by queue_view_keys.
  // True when the program ended inside the view (its keys ran out, or Ctrl-C).
  template <typename Queue>
  bool enter_view(Queue queue_view_keys) {
    return browse_key_with(*keys, tw::KEY_ENTER, queue_view_keys);
  }

  // The view opened as the list opens it, on the key fields of r.
  bool view(const comment_record& r) {
    // Only the key fields are handed over: the copy starts at log_date and runs up to reserved, so
    // it relies on the fields between them lying together in the record. The comment lines stay
    // zero, so any comment text on screen was fetched by the view and did not come from the
    // caller.
    comment_buffer = comment_record{};
    std::memcpy(comment_buffer.log_date, r.log_date, offsetof(comment_record, reserved));
    std::memcpy(comment_buffer.path, r.path, sizeof r.path);
    // When the queued keys run out the program ends by throwing ProgramEnded from inside the view.
    // The screen then still holds the view, which is what the tests read after a true result.
    try {
      record_view();
      return false;
    } catch (const ProgramEnded&) {
      return true;
    }
  }

  // The key fields the view shows (screen rows are window rows + 1).
  static std::string view_key() {
    // Builds the same string as shown_key, so the two can be compared directly. Column 20, between
    // name and extension, is skipped because the screen has a dot there. The two path rows are
    // joined before trimming, so a path that reaches the second row comes out whole.
    return text(7, 12, 8) + " " + text(7, 21, 3) + " " + text(4, 12, 10) + " " + text(4, 28, 8) +
           " " + trimmed(text(5, 12, 64) + text(6, 12, 64));
  }
  static std::string shown_line(int k) { return text(10 + k, 2, kCommentLineWidth); }
  // An absent marker must read as blanks, so a marker left over from an earlier move fails here
  // too.
  static void expect_markers(bool top, bool end) {
    EXPECT_EQ(text(9, 20, 23), top ? kTopMarker : std::string(23, ' '));
    EXPECT_EQ(text(20, 20, 23), end ? kEndMarker : std::string(23, ' '));
  }

  // Removes a comment record behind the program's back (its tables are open).
  static void delete_stored(const comment_record& r) {
    comment_record found{};
    // db_delete is given no key, so the find has to come first to select the record. A failed
    // ASSERT leaves only this helper; the calling test runs on.
    ASSERT_EQ(find_comment(r, found), 0);
    ASSERT_EQ(db_delete(TABLE_COMMENTS), 0);
  }

  std::vector<comment_record> records;
};

TEST_F(RecordViewTest, ScreenShowsTheRecordItsEventAndTheForm) {
  make("--events 300 --seed 1");
  start_list();
  const comment_record& r = records[0];
  // Copied from the list before the view opens, so the view's wording of the change can be checked
  // against the tag the list gave the same event.
  const std::string tag = browse_page.kind_tags[0];
  ASSERT_TRUE(enter_view([] {}));  // the keys run out inside the form

  struct Text {
    int row, col, attr;
    std::string text;
  };
  const std::string d(r.log_date, 8), t(r.log_time, 6);
  std::string path(r.path, 130);
  // Cuts the path at its first blank, then pads it to 128. A path of 40 characters therefore
  // expects 24 blanks at the end of the first row and a second row of 64 blanks. Without a blank,
  // find gives npos and the whole text is kept.
  path = (path.substr(0, path.find(' ')) + std::string(128, ' ')).substr(0, 128);
  // All three wordings are 11 characters wide, the add padded with two blanks, so the check also
  // covers the columns a longer wording would fill.
  const std::string change = tag == "Chg"   ? "as a change"
                             : tag == "Del" ? "as a delete"
                                            : "as an add  ";
  const Text texts[] = {
      {0, 10, 0x4F, "Maintain and Browse File Comments"},
      {2, 13, 0x1F, "Enter/Change comments below"},
      {4, 1, 0x17, "Logged: "},
      {4, 12, 0x1F, d.substr(4, 2) + "/" + d.substr(6, 2) + "/" + d.substr(0, 4)},
      {4, 23, 0x17, " at  "},
      {4, 28, 0x1F, t.substr(0, 2) + ":" + t.substr(2, 2) + ":" + t.substr(4, 2)},
      {4, 38, 0x17, change},
      {5, 1, 0x17, "Path:"},
      {5, 12, 0x1F, path.substr(0, 64)},
      {6, 12, 0x1F, path.substr(64, 64)},
      {7, 1, 0x17, "File:"},
      {7, 12, 0x1F, std::string(r.file_name, 8) + "." + std::string(r.file_ext, 3)},
      {8, 1, 0x17, "Comments:"},
      {24, 0, 0x4F, "[F1]=Help   [F5]=Delete     [F10]=Update    PGUP PGDN HOME END"},
      {24, 62, 0x4F, "        [ESC]=Quit"},
  };
  for (const Text& x : texts) {
    SCOPED_TRACE(x.text);
    EXPECT_EQ(text(x.row, x.col, static_cast<int>(x.text.size())), x.text);
    for (int c = x.col; c < x.col + static_cast<int>(x.text.size()); ++c) {
      EXPECT_EQ(attr(x.row, c), x.attr) << "column " << c;
    }
  }
  for (int k = 0; k < kCommentLines; ++k) {
    EXPECT_EQ(shown_line(k), line_of(r, k)) << "line " << k + 1;
    // Only the first line, where the cursor starts, has the highlighted attribute. Columns 2 and
    // 71 are the two ends of a 70-column line, and column 1 lies just outside it.
    EXPECT_EQ(attr(10 + k, 2), k == 0 ? 0x4F : 0x47) << "line " << k + 1;
    EXPECT_EQ(attr(10 + k, 71), k == 0 ? 0x4F : 0x47) << "line " << k + 1;
    EXPECT_EQ(attr(10 + k, 1), 0x1E);
  }
  expect_markers(false, false);
  for (int row : {1, 3, 9, 20, 23}) EXPECT_EQ(attr(row, 0), 0x1E) << "row " << row;
  EXPECT_EQ(tw::help_current(), 19);
  EXPECT_EQ(tw::screen().cursor_row, 10);
  EXPECT_EQ(tw::screen().cursor_col, 2);
}

TEST_F(RecordViewTest, PathIsSplitAfter64CharactersAndShortPathsLeaveNothingBehind) {
  // The widths sit around the limits of the display: 130 is longer than the 128 characters shown,
  // 100 splits into 64 and 36, 64 fills the first row and leaves the second blank, and 65 puts a
  // single character on the second row.
  for (int width : {130, 100, 64, 65}) {
    SCOPED_TRACE("path width " + std::to_string(width));
    make("--events 300 --seed 2 --path-width " + std::to_string(width));
    // A record with a path of the full width (no blank in it), and the one after it.
    std::size_t i = 0;
    while (i < records.size() &&
           std::string(records[i].path, width).find(' ') != std::string::npos) {
      ++i;
    }
    // The record after the one found is needed as well, as the target of PgDn below.
    ASSERT_LT(i + 1, records.size());
    const std::string path = std::string(records[i].path, width).substr(0, 128);

    start_list();
    ASSERT_TRUE(view(records[i]));
    EXPECT_EQ(text(5, 12, 64), path.substr(0, 64));
    // With width 64, substr(64) starts exactly at the end of the string, which is allowed and
    // gives "", so the padding makes the expected row all blanks.
    EXPECT_EQ(text(6, 12, 64), (path.substr(64) + std::string(64, ' ')).substr(0, 64));
    EXPECT_EQ(view_key(), shown_key(records[i]));

    restart();
    start_list();
    // Keys are queued after start_list, since run_program goes on until the scripted keys run out
    // and would use up any queued earlier. Moving on from a full-width path shows whether the next
    // record's path overwrites all of it.
    script({tw::KEY_PGDN});
    ASSERT_TRUE(view(records[i]));
    EXPECT_EQ(view_key(), shown_key(records[i + 1]));
    restart();
  }
}

TEST_F(RecordViewTest, F10StoresTheTenLinesAndShowsTheNextRecord) {
  make("--events 300 --seed 1");
  start_list();
  const std::string typed = "Checked by the auditor";
  ASSERT_TRUE(enter_view([&] {
    // Two Downs lead from the first line to the third, so the typed text belongs in line index 2.
    script({tw::KEY_DOWN, tw::KEY_DOWN});
    type(typed);
    script({tw::KEY_F10});
  }));
  EXPECT_EQ(view_key(), shown_key(records[1]));
  for (int k = 0; k < kCommentLines; ++k) EXPECT_EQ(shown_line(k), line_of(records[1], k));
  expect_markers(false, false);

  ASSERT_EQ(close_and_check(), "");
  std::vector<comment_record> after = comments_in_order();
  ASSERT_EQ(after.size(), records.size());
  EXPECT_TRUE(same_key(after[0], records[0]));
  for (int k = 0; k < kCommentLines; ++k) {
    std::string expected = line_of(records[0], k);
    // Typing overwrites: the 22 typed characters replace the first 22 of the line, and the rest of
    // the old text keeps its columns.
    if (k == 2) expected.replace(0, typed.size(), typed);
    EXPECT_EQ(line_of(after[0], k), expected) << "line " << k + 1;
    EXPECT_EQ(after[0].comment_lines[k][kCommentLineWidth], '\0');
  }
  EXPECT_EQ(std::memcmp(after[0].reserved, records[0].reserved, 2), 0);
  // Storing one record must leave every other one identical byte for byte, not just in its key.
  for (std::size_t i = 1; i < after.size(); ++i) {
    EXPECT_EQ(std::memcmp(&after[i], &records[i], sizeof after[i]), 0) << "record " << i;
  }
}

TEST_F(RecordViewTest, EscReturnsToTheListRebuiltFromItsFirstRow) {
  make("--events 300 --seed 1");
  start_list();
  const int quits = quit_calls;
  // Two Downs highlight records[2]. F5 in the view deletes it and shows records[3], so the typed
  // text goes into the form of records[3] and Esc drops it. In the list, row 2 must then hold
  // records[3].
  press(tw::KEY_DOWN);
  press(tw::KEY_DOWN);
  // F5 deletes the highlighted record and shows the next; Esc leaves without storing.
  ASSERT_FALSE(enter_view([&] {
    script({tw::KEY_F5});
    type("Not stored");
    script({tw::KEY_ESC});
  }));
  EXPECT_EQ(quit_calls, quits);
  EXPECT_EQ(tw::win_count(), 1);
  EXPECT_EQ(tw::help_current(), 34);
  EXPECT_FALSE(tw::screen().cursor_visible);
  EXPECT_EQ(browse_page.current_row, 2);
  EXPECT_EQ(row_name(0), name_of(records[0]));
  EXPECT_EQ(row_name(1), name_of(records[1]));
  EXPECT_TRUE(same_key(browse_page.rows[2], records[3]));
  EXPECT_EQ(text(0, 10, 33), "Maintain and Browse File Comments");

  // Esc ends the program again once the view is closed.
  keys->push_key(tw::KEY_ESC);
  EXPECT_THROW(handle_browse_key(), ProgramEnded);

  ASSERT_EQ(close_and_check(), "");
  std::vector<comment_record> after = comments_in_order();
  // The expected history is the old one without index 2. The byte comparison below also proves
  // that "Not stored" did not reach the record that was shown when Esc was pressed.
  records.erase(records.begin() + 2);
  ASSERT_EQ(after.size(), records.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(std::memcmp(&after[i], &records[i], sizeof after[i]), 0) << "record " << i;
  }
}

TEST_F(RecordViewTest, F5OnTheOnlyRecordReturnsToAnEmptyList) {
  make("--events 1 --seed 7");
  ASSERT_EQ(records.size(), 1u);
  start_list();
  // No Esc is queued, so a false result means that the view closed by itself once no record was
  // left to show.
  ASSERT_FALSE(enter_view([&] { script({tw::KEY_F5}); }));
  EXPECT_EQ(tw::win_count(), 1);
  EXPECT_FALSE(browse_page.markers[0]);
  EXPECT_EQ(text(5, 20, 23), kTopMarker);
  EXPECT_EQ(text(23, 20, 23), kEndMarker);
  EXPECT_EQ(text(6, 0, 80), std::string(80, ' '));
  ASSERT_EQ(close_and_check(), "");
  EXPECT_TRUE(comments_in_order().empty());
}

// Moves through the table: the record shown and the marker lines after a series of keys.
TEST_F(RecordViewTest, MovesWalkTheCommentsInIndexOrder) {
  make("--events 300 --seed 1");
  const int last = static_cast<int>(records.size()) - 1;
  struct Case {
    const char* what;
    int pgdn, pgup;
    std::vector<int> then;
    int shown;
    bool top, end;
  };
  // A marker stands for a move that found nothing further, or for Home and End. So `last` PgDns
  // reach the last record without a marker, and one more stays on that record and sets the end
  // marker. A later move that succeeds clears it, as in End, then PgUp.
  const Case cases[] = {
      {"PgDn five times", 5, 0, {}, 5, false, false},
      {"and PgUp twice", 5, 2, {}, 3, false, false},
      {"PgUp on the first record", 0, 1, {}, 0, true, false},
      {"PgDn to the last record", last, 0, {}, last, false, false},
      {"PgDn on the last record", last + 1, 0, {}, last, false, true},
      {"End", 0, 0, {tw::KEY_END}, last, false, true},
      {"End, then PgUp", 0, 0, {tw::KEY_END, tw::KEY_PGUP}, last - 1, false, false},
      {"End, then Home", 0, 0, {tw::KEY_END, tw::KEY_HOME}, 0, true, false},
      {"Home, then PgDn", 0, 0, {tw::KEY_HOME, tw::KEY_PGDN}, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    start_list();
    ASSERT_TRUE(enter_view([&] {
      // The PgDns are read before the PgUps, so five and two end on index 5 - 2 = 3.
      repeat(tw::KEY_PGDN, c.pgdn);
      repeat(tw::KEY_PGUP, c.pgup);
      for (int key : c.then) script({key});
    }));
    EXPECT_EQ(view_key(), shown_key(records[c.shown]));
    EXPECT_EQ(shown_line(0), line_of(records[c.shown], 0));
    expect_markers(c.top, c.end);
  }
}

// F5 deletes the record shown and shows the one that followed it, also where the index
// removes separators and merges leaves.
TEST_F(RecordViewTest, RepeatedF5DeletesEachRecordShownInTurn) {
  make("--events 300 --seed 1");
  const int n = static_cast<int>(records.size());
  struct Case {
    const char* what;
    int from, count;
    int shown;  // index in records of the record shown at the end
    bool end;
  };
  // Going forward, 60 deletions from index 0 leave index 60 on screen. From the last record
  // nothing follows, so each F5 falls back to the record before: 30 deletions remove n - 30 to n -
  // 1 and show n - 31 with the end marker.
  const Case cases[] = {
      {"from the first record", 0, 60, 60, false},
      {"from the middle", 100, 50, 150, false},
      {"from the last record", n - 1, 30, n - 31, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case deletes records, so the history is made anew. The same seed has to give the same
    // records, because the indexes in cases were worked out from the first one.
    make("--events 300 --seed 1");
    start_list();
    repeat(tw::KEY_F5, c.count);
    ASSERT_TRUE(view(records[c.from]));
    EXPECT_EQ(view_key(), shown_key(records[c.shown]));
    expect_markers(false, c.end);
    ASSERT_EQ(close_and_check(), "");
    std::vector<comment_record> expected = records;
    // The deleted block begins at the starting record when moving forward, but at n - count when
    // the deletions worked backwards from the end.
    const int first = c.end ? n - c.count : c.from;
    expected.erase(expected.begin() + first, expected.begin() + first + c.count);
    std::vector<comment_record> after = comments_in_order();
    ASSERT_EQ(after.size(), expected.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_TRUE(same_key(after[i], expected[i])) << "record " << i;
    }
    restart();
  }
}

TEST_F(RecordViewTest, EnterOnTheLastLineStoresNothingAndKeepsTheEdits) {
  for (bool then_f10 : {false, true}) {
    SCOPED_TRACE(then_f10 ? "then F10" : "Enter only");
    make("--events 300 --seed 1");
    start_list();
    ASSERT_TRUE(enter_view([&] {
      type("Draft");
      // One Enter per line is one more than the steps from the first line to the last, so the
      // final Enter is pressed on the last line.
      repeat(tw::KEY_ENTER, kCommentLines);
      if (then_f10) script({tw::KEY_F10});
    }));
    // Enter alone must leave the first record on screen with its draft; F10 stores the draft and
    // moves on to the second record.
    const int shown = then_f10 ? 1 : 0;
    EXPECT_EQ(view_key(), shown_key(records[shown]));
    if (!then_f10) {
      EXPECT_EQ(shown_line(0).substr(0, 5), "Draft");
    }
    ASSERT_EQ(close_and_check(), "");
    const std::vector<comment_record> after = comments_in_order();
    ASSERT_EQ(after.size(), records.size());
    std::string line = line_of(records[0], 0);
    if (then_f10) line.replace(0, 5, "Draft");
    EXPECT_EQ(line_of(after[0], 0), line);
    restart();
  }
}

TEST_F(RecordViewTest, CtrlCEndsTheProgramWithoutStoring) {
  make("--events 300 --seed 1");
  start_list();
  const int quits = quit_calls;
  ASSERT_TRUE(enter_view([&] {
    type("Lost");
    // F10 is queued behind Ctrl-C as a trap: if the view read on, it would store "Lost" and no key
    // would be left over.
    script({tw::KEY_CTRL_C, tw::KEY_F10});
  }));
  EXPECT_EQ(quit_calls, quits + 1);
  EXPECT_EQ(keys->keys_left(), 1);  // F10 was never read
  ASSERT_EQ(close_and_check(), "");
  const std::vector<comment_record> after = comments_in_order();
  ASSERT_EQ(after.size(), records.size());
  EXPECT_EQ(std::memcmp(&after[0], &records[0], sizeof after[0]), 0);
}

// An event whose comment record is missing: the view shows blank lines and the event's
// change, and F10 adds the comment record.
TEST_F(RecordViewTest, F10OnAMissingCommentAddsIt) {
  make("--events 300 --seed 4 --missing-comments 30");
  start_list();
  // The first event in .X11 order without a comment record.
  main_record event{};
  comment_record missing{};
  auto* bytes = reinterpret_cast<std::uint8_t*>(&event);
  bool found = false;
  // Walks the events through the tables the running program has open and stops at the first one
  // for which find_comment returns nonzero.
  for (int rc = db_first(TABLE_MAIN, 1, bytes); rc == 0; rc = db_next(TABLE_MAIN, 1, bytes)) {
    missing = comment_record{};
    // One copy moves all the key fields before reserved, which relies on main_record laying them
    // out from log_date just as comment_record does.
    std::memcpy(missing.log_date, event.log_date, offsetof(comment_record, reserved));
    std::memcpy(missing.path, event.path, sizeof missing.path);
    comment_record stored{};
    found = find_comment(missing, stored) != 0;
    if (found) break;
  }
  ASSERT_TRUE(found);
  const char change = event.change_type;

  ASSERT_TRUE(view(missing));
  EXPECT_EQ(view_key(), shown_key(missing));
  for (int k = 0; k < kCommentLines; ++k) EXPECT_EQ(shown_line(k), kBlankLine) << k;
  EXPECT_EQ(text(4, 38, 11), change == 'C'   ? "as a change"
                             : change == 'D' ? "as a delete"
                                             : "as an add  ");

  // The first view ended the program when its keys ran out, so storing needs a fresh run on the
  // same history.
  restart();
  start_list();
  script({tw::KEY_DOWN});
  type("Added by hand");
  script({tw::KEY_F10});
  ASSERT_TRUE(view(missing));
  // The position of the new record is known only after the tables are read back, so the key on
  // screen is kept here and compared at the end.
  const std::string shown = view_key();

  ASSERT_EQ(close_and_check(), "");
  const std::vector<comment_record> after = comments_in_order();
  ASSERT_EQ(after.size(), records.size() + 1);
  std::size_t i = 0;
  while (i < after.size() && !same_key(after[i], missing)) ++i;
  ASSERT_LT(i, after.size());
  for (int k = 0; k < kCommentLines; ++k) {
    // The Down before typing puts the text in line index 1. It is padded to the full 70 columns,
    // and the untouched lines must be stored as blanks, not as zero bytes.
    EXPECT_EQ(line_of(after[i], k),
              k == 1 ? ("Added by hand" + kBlankLine).substr(0, 70) : kBlankLine)
        << "line " << k + 1;
  }
  // The view went on to the record after the new one.
  ASSERT_LT(i + 1, after.size());
  EXPECT_EQ(shown, shown_key(after[i + 1]));
}

// A comment record that is gone when the view opens: the moves go to its neighbours in
// .X21 order, and F5 deletes nothing.
TEST_F(RecordViewTest, MovesFromAMissingRecordReachItsNeighbours) {
  make("--events 300 --seed 1");
  const int last = static_cast<int>(records.size()) - 1;
  struct Case {
    const char* what;
    int gone;
    int key;
    int shown;
    bool top, end;
  };
  // With index 40 gone, PgDn and F5 reach 41 and PgUp reaches 39. At the ends there is no
  // neighbour in the direction asked for, so the view shows the nearest record on the other side
  // and sets the marker: last - 1 with the end marker, or 1 with the top marker.
  const Case cases[] = {
      {"PgDn", 40, tw::KEY_PGDN, 41, false, false},
      {"F5", 40, tw::KEY_F5, 41, false, false},
      {"PgUp", 40, tw::KEY_PGUP, 39, false, false},
      {"PgDn past the last record", last, tw::KEY_PGDN, last - 1, false, true},
      {"PgUp before the first record", 0, tw::KEY_PGUP, 1, true, false},
      {"PgDn before the first record", 0, tw::KEY_PGDN, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make("--events 300 --seed 1");
    start_list();
    // The deletion needs the tables that start_list has opened, and must come before the view so
    // that the view opens on a key that no longer exists.
    delete_stored(records[c.gone]);
    script({c.key});
    ASSERT_TRUE(view(records[c.gone]));
    EXPECT_EQ(view_key(), shown_key(records[c.shown]));
    expect_markers(c.top, c.end);
    ASSERT_EQ(close_and_check(), "");
    // Only the record removed by the test itself may be missing; for the F5 case this proves that
    // the neighbour it moved to was not deleted.
    EXPECT_EQ(comments_in_order().size(), records.size() - 1);
    restart();
  }
}

TEST_F(RecordViewTest, ACommentWithoutItsEventSaysSo) {
  make("--events 30 --seed 1");
  start_list();
  comment_record stray = records[0];
  // The name field has a fixed width of 8 without a terminator, so exactly 8 bytes are replaced.
  // The other key fields stay valid, and only the name keeps the record from matching an event.
  std::memcpy(stray.file_name, "ZZZZZZZZ", 8);
  ASSERT_TRUE(view(stray));
  // Padded to 11 characters, the width of the change wordings that otherwise stand in this place.
  EXPECT_EQ(text(4, 38, 11), "(no event) ");
  EXPECT_EQ(attr(4, 38), 0x17);
  EXPECT_EQ(text(7, 12, 8), "ZZZZZZZZ");
}

}  // namespace

}  // namespace qvnote
