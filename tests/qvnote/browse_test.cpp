// The browse list: pages, movement, view modes, kind tags, colours, deletion and filtering,
// on histories made by qvhist.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "engine/table/table.h"
#include "qvnote/browse_list.h"
#include "qvnote/startup.h"
#include "tests/qvnote/qvnote_fixture.h"
#include "tests/support/quit_double.h"
#include "textwin/textwin.h"

namespace qvnote {

namespace {

// An empty page row must be blank over all 80 columns, so text left behind by an earlier page
// fails the comparison.
const std::string kBlankRow(80, ' ');
// Both marker texts are 23 characters long, the width expect_markers reads from column 20. A text
// of another length would need that width changed too.
const char kTopMarker[] = "*** Top Of Database ***";
const char kEndMarker[] = "*** End Of Database ***";

// Tests compare the screen with records by index, so a test that deletes or filters must change
// records in the same way before it calls expect_page again.
class BrowseTest : public QvnoteTest {
 protected:
  // Makes a history and starts the list on it; records holds its comments in .X21 order.
  void start_on(const std::string& options) {
    make_history(options);
    records = comments_in_order();
    start_list();
  }

  // Page rows 0 to used - 1 show records[first] on, the other rows are empty.
  void expect_page(int first, int used) {
    // All the rows are checked, also those below the last record, so a page that got shorter must
    // have cleared its old rows.
    for (int r = 0; r < kPageRows; ++r) {
      SCOPED_TRACE("page row " + std::to_string(r));
      if (r < used) {
        // Stops the helper before it indexes past the end; a negative index turns into a huge one
        // in the cast and is caught as well. ASSERT_LT returns from this helper only, and the
        // calling test goes on.
        ASSERT_LT(static_cast<std::size_t>(first + r), records.size());
        EXPECT_EQ(row_name(r), name_of(records[first + r]));
        // Columns 37 to 79 leave room for 43 characters, so a longer path is compared by its
        // beginning only.
        EXPECT_EQ(text(kFirstListRow + r, 37, 43), std::string(records[first + r].path, 43));
      } else {
        EXPECT_EQ(text(kFirstListRow + r, 0, 80), kBlankRow);
      }
    }
  }

  // The highlight is on page row n and on no other row.
  void expect_highlight(int n) {
    // Rows without a record have no marker and are passed over here, so the loop alone would
    // accept a highlight expected on an empty row; the two checks after it do not skip that row.
    for (int r = 0; r < kPageRows; ++r) {
      if (!browse_page.markers[r]) continue;
      EXPECT_EQ(attr(kFirstListRow + r, 4), r == n ? 0x47 : 0x17) << "page row " << r;
    }
    // Column 3 is the bar between tag and name and has a colour of its own: 0x4F with the
    // highlight, 0x1F once the row has lost it.
    EXPECT_EQ(attr(kFirstListRow + n, 3), 0x4F);
    EXPECT_EQ(browse_page.current_row, n);
  }

  // The markers stand on screen rows 5 and 23, just outside the 17 list rows 6 to 22. One that is
  // not expected must have been overwritten with blanks.
  void expect_markers(bool top, bool end) {
    EXPECT_EQ(text(5, 20, 23), top ? kTopMarker : std::string(23, ' '));
    EXPECT_EQ(text(23, 20, 23), end ? kEndMarker : std::string(23, ' '));
  }

  void press_times(int key, int times) {
    for (int i = 0; i < times; ++i) press(key);
  }

  // The index is the position in the list: on a page that begins with record 17, row 3 shows
  // records[20].
  std::vector<comment_record> records;
};

TEST_F(BrowseTest, FirstPageOfFiveRecordsShowsBothMarkers) {
  start_on("--events 5 --seed 3");
  ASSERT_EQ(records.size(), 5u);
  expect_page(0, 5);
  expect_highlight(0);
  expect_markers(true, true);
  std::string header = "    File     Ext   Log Date/Time     Path";
  header.resize(79, ' ');
  EXPECT_EQ(text(4, 0, 79), header);
  EXPECT_EQ(attr(4, 0), 0x1E);
  // Date and time as MM/DD/YY HH:MM, then blanks up to the path at column 37.
  const comment_record& r = records[0];
  const std::string date(r.log_date, 8), time(r.log_time, 6);
  // With date 19990131 and time 143000 this gives "01/31/99 14:30", 14 characters, and four blanks
  // fill it up to the 18 read from columns 19 to 36.
  EXPECT_EQ(text(6, 19, 18), date.substr(4, 2) + "/" + date.substr(6, 2) + "/" + date.substr(2, 2) +
                                 " " + time.substr(0, 2) + ":" + time.substr(2, 2) + "    ");
  for (int col : {19, 36, 79}) EXPECT_EQ(attr(6, col), 0x47) << col;
  for (int col : {0, 4, 79}) EXPECT_EQ(attr(7, col), 0x17) << col;
  EXPECT_EQ(attr(11, 0), 0x17);  // an empty row
}

TEST_F(BrowseTest, FirstPageOfFortyRecordsShowsTheTopMarkerOnly) {
  start_on("--events 40 --seed 4");
  ASSERT_EQ(records.size(), 40u);
  expect_page(0, 17);
  expect_highlight(0);
  expect_markers(true, false);
  EXPECT_EQ(attr(23, 20), 0x17);
}

TEST_F(BrowseTest, EmptyListIgnoresEveryKeyButF3AndTheHotKeys) {
  // As many comments are left out as there are events, so the Comments Database is empty although
  // the history has events.
  start_on("--events 3 --seed 5 --missing-comments 3");
  ASSERT_TRUE(records.empty());
  expect_page(0, 0);
  expect_markers(true, true);
  // Each element is made an int because the list mixes key constants with a char, and a braced
  // list in a range-for needs one common type.
  for (int key : {int{tw::KEY_DOWN}, int{tw::KEY_PGDN}, int{tw::KEY_END}, int{tw::KEY_F5},
                  int{tw::KEY_LEFT}, int{'x'}}) {
    press(key);
  }
  // The 'x' would beep on a list with records, as AnyOtherKeyBeeps shows; on an empty list it is
  // dropped silently, and Left does not change the view mode.
  EXPECT_EQ(keys->beeps(), 0);
  EXPECT_EQ(browse_page.view_mode, 0);
  expect_markers(true, true);
  keys->push_key(tw::KEY_ESC);
  EXPECT_THROW(handle_browse_key(), ProgramEnded);
}

TEST_F(BrowseTest, OnAShortListDownEndAndPageKeysStayOnTheFirstPage) {
  start_on("--events 5 --seed 3");
  press_times(tw::KEY_DOWN, 4);
  expect_highlight(4);
  press(tw::KEY_PGUP);  // fewer than 17 records before: the first page
  expect_page(0, 5);
  expect_highlight(0);
  press_times(tw::KEY_DOWN, 4);
  press(tw::KEY_DOWN);  // past the last row: the first page again
  expect_page(0, 5);
  expect_highlight(0);
  expect_markers(true, true);
  // Every step leaves the highlight on row 0, so downs counts from there and the steps do not
  // depend on each other.
  struct Step {
    int downs, key;
  };
  for (const Step& s : {Step{2, tw::KEY_END}, Step{3, tw::KEY_PGDN}, Step{3, tw::KEY_PGUP},
                        Step{0, tw::KEY_UP}, Step{4, tw::KEY_HOME}}) {
    SCOPED_TRACE(s.key);
    press_times(tw::KEY_DOWN, s.downs);
    press(s.key);
    expect_page(0, 5);
    expect_highlight(0);
    expect_markers(true, true);
  }
  EXPECT_EQ(keys->beeps(), 0);
}

TEST_F(BrowseTest, PageDownFromRowZeroShowsTheNextSeventeen) {
  start_on("--events 40 --seed 4");
  press(tw::KEY_PGDN);
  // The first press shows records 17 to 33. After them 6 of the 40 are left, too few for a page,
  // so the second press shows the last 17, from 40 - 17 = 23, with the highlight on the last
  // record.
  expect_page(17, 17);
  expect_highlight(0);
  expect_markers(false, false);
  press(tw::KEY_PGDN);  // only 6 more: the last page
  expect_page(23, 17);
  expect_highlight(16);
  expect_markers(false, true);
}

TEST_F(BrowseTest, PageDownFromRowSevenBringsItsRecordToTheTop) {
  start_on("--events 40 --seed 4");
  press_times(tw::KEY_DOWN, 7);
  // Page Down puts the highlighted record on row 0. From row 0 that would move nothing, which is
  // why the list goes on by a whole page there.
  press(tw::KEY_PGDN);
  expect_page(7, 17);
  expect_highlight(0);
}

TEST_F(BrowseTest, EndAndHomeShowTheLastAndTheFirstPage) {
  start_on("--events 40 --seed 4");
  press(tw::KEY_END);
  expect_page(23, 17);
  expect_highlight(16);
  expect_markers(false, true);
  press(tw::KEY_HOME);
  expect_page(0, 17);
  expect_highlight(0);
  expect_markers(true, false);
}

TEST_F(BrowseTest, PageUpFromRowsSevenAndSixteen) {
  start_on("--events 40 --seed 4");
  press(tw::KEY_END);          // records 23 to 39
  press_times(tw::KEY_UP, 9);  // row 7: record 30
  press(tw::KEY_PGUP);
  expect_page(14, 17);  // record 30 on row 16
  expect_highlight(16);
  expect_markers(false, false);
  press(tw::KEY_PGUP);  // from row 16: the 17 records before record 14 are too few
  expect_page(0, 17);
  expect_highlight(0);
  expect_markers(true, false);

  press(tw::KEY_END);
  // The highlighted record is already on the bottom row, so the page moves by a whole page: 23 -
  // 17 = 6, the counterpart of Page Down from row 0.
  press(tw::KEY_PGUP);  // from row 16: the 17 records before record 23
  expect_page(6, 17);
  expect_highlight(16);
}

TEST_F(BrowseTest, DownAndUpScrollAtThePageEdges) {
  start_on("--events 40 --seed 4");
  press_times(tw::KEY_DOWN, 16);
  expect_highlight(16);
  // On the bottom row the page moves instead of the highlight: records 1 to 17 are shown, and the
  // top marker goes because record 0 has left the page.
  press(tw::KEY_DOWN);
  expect_page(1, 17);
  expect_highlight(16);
  expect_markers(false, false);
  // The row that lost the highlight keeps its blank bar in the normal colours.
  EXPECT_EQ(attr(kFirstListRow + 15, 3), 0x1F);
  press_times(tw::KEY_UP, 16);
  expect_highlight(0);
  // Row 0 holds record 1 here, so this Up scrolls record 0 back in. The top marker is checked only
  // after the next Up, which finds no record above.
  press(tw::KEY_UP);
  expect_page(0, 17);
  expect_highlight(0);
  press(tw::KEY_UP);  // above the first record: the first page, marker included
  expect_page(0, 17);
  expect_highlight(0);
  expect_markers(true, false);
}

TEST_F(BrowseTest, LeftAndRightSwitchTheRightHandColumn) {
  start_on("--events 40 --seed 4");
  auto header = [](const std::string& text) {
    std::string h = text;
    h.resize(79, ' ');
    return h;
  };
  // The view modes form a ring: 0 shows date and path, 1 to 10 show that comment line, so Left
  // from 0 wraps to 10. Mode n reads comment_lines[n - 1], hence index 9 below.
  press(tw::KEY_LEFT);  // from 0 to 10
  EXPECT_EQ(browse_page.view_mode, 10);
  EXPECT_EQ(text(4, 0, 79), header("    File     Ext   Comment Line 10"));
  for (int r = 0; r < kPageRows; ++r) {
    EXPECT_EQ(text(kFirstListRow + r, 19, 61), std::string(records[r].comment_lines[9], 61));
  }
  press(tw::KEY_RIGHT);  // from 10 to 0
  EXPECT_EQ(browse_page.view_mode, 0);
  EXPECT_EQ(text(4, 0, 79), header("    File     Ext   Log Date/Time     Path"));
  expect_page(0, 17);
  press(tw::KEY_RIGHT);
  EXPECT_EQ(text(4, 0, 79), header("    File     Ext   Comment Line 1"));
  EXPECT_EQ(text(kFirstListRow, 19, 61), std::string(records[0].comment_lines[0], 61));
  expect_highlight(0);
}

TEST_F(BrowseTest, AnyOtherKeyBeeps) {
  start_on("--events 5 --seed 3");
  press('x');
  press(tw::KEY_F10);
  EXPECT_EQ(keys->beeps(), 2);
  expect_page(0, 5);
}

TEST_F(BrowseTest, MonochromeColoursOfTheHighlightedAndOtherRows) {
  make_history("--events 40 --seed 4");
  records = comments_in_order();
  // Monochrome is set before the list starts, so start_on, which makes the history and starts the
  // list in one go, cannot be used here.
  use_monochrome();
  start_list();
  EXPECT_EQ(list_colours.highlight_background, 0x70);
  for (int col : {0, 3, 4, 40, 79}) EXPECT_EQ(attr(kFirstListRow, col), 0x70) << col;
  for (int col : {0, 4, 40}) EXPECT_EQ(attr(kFirstListRow + 1, col), 0x07) << col;
  press(tw::KEY_DOWN);
  EXPECT_EQ(attr(kFirstListRow + 1, 4), 0x70);
  EXPECT_EQ(attr(kFirstListRow, 4), 0x07);
  EXPECT_EQ(attr(kFirstListRow, 3), 0x0F);  // the normal bar of the row that lost it
}

// The change type of the Main Database event of every comment, matched field by field.
std::map<std::string, char> change_types() {
  std::map<std::string, char> types;
  main_record m{};
  auto* bytes = reinterpret_cast<std::uint8_t*>(&m);
  // Address 0 starts the scan at the beginning of the table. KindTagsFollowTheMainDatabase calls
  // this again after a scan that stopped midway, which would otherwise go on from there.
  db_state[TABLE_MAIN].current = 0;
  while (db_scan_next(TABLE_MAIN, bytes) == 0) {
    // The 29 bytes run from log_date over the fields behind it, through the file name and
    // extension. tag_for builds its key likewise, so both record types must keep these fields in
    // the same layout.
    std::string key = std::string(m.log_date, 29) + std::string(m.path, path_width);
    types.emplace(key, m.change_type);
  }
  return types;
}

std::string tag_for(const std::map<std::string, char>& types, const comment_record& c) {
  auto it = types.find(std::string(c.log_date, 29) + std::string(c.path, path_width));
  if (it == types.end()) return "   ";
  // A blank tag has two causes: an event of another type than 'C' or 'D', or, above, no event at
  // all.
  return it->second == 'C' ? "Chg" : it->second == 'D' ? "Del" : "   ";
}

TEST_F(BrowseTest, KindTagsFollowTheMainDatabase) {
  make_history("--events 200 --seed 6");
  records = comments_in_order();
  const int n = static_cast<int>(records.size());
  open_history_tables();
  std::map<std::string, char> types = change_types();
  // Remove the Main Database event of a changed or deleted file: its comment is then
  // listed with a blank tag.
  int orphan = 0;
  while (orphan < n && tag_for(types, records[orphan]) == "   ") ++orphan;
  ASSERT_LT(orphan, n);
  main_record m{};
  db_state[TABLE_MAIN].current = 0;
  while (db_scan_next(TABLE_MAIN, reinterpret_cast<std::uint8_t*>(&m)) == 0) {
    if (std::memcmp(m.log_date, records[orphan].log_date, 29) == 0 &&
        std::memcmp(m.path, records[orphan].path, path_width) == 0) {
      // db_delete takes no record: it removes the current one, which is the one the scan has just
      // read into m.
      ASSERT_EQ(db_delete(TABLE_MAIN), 0);
      break;
    }
  }
  types = change_types();
  // Reading the types again makes sure that no second event with the same key still gives the
  // comment a tag.
  ASSERT_EQ(tag_for(types, records[orphan]), "   ");
  db_close();
  restart();

  start_list();
  std::set<std::string> seen;
  int first = 0;
  for (;;) {
    for (int r = 0; r < kPageRows; ++r) {
      const std::string expected = tag_for(types, records[first + r]);
      EXPECT_EQ(text(kFirstListRow + r, 0, 3), expected) << "record " << first + r;
      seen.insert(expected);
    }
    if (first == n - kPageRows) break;
    press(tw::KEY_PGDN);
    // The last step may be shorter than a page: with 40 comments the pages begin at 0, 17 and 23.
    // The end marker tells that the last page is reached, whose first record is n - kPageRows.
    first = text(23, 20, 23) == kEndMarker ? n - kPageRows : first + kPageRows;
    expect_page(first, 17);
  }
  // Guards against a history in which some tag never occurs, for then the loop would pass without
  // having tested it.
  EXPECT_EQ(seen, (std::set<std::string>{"   ", "Chg", "Del"}));
}

TEST_F(BrowseTest, ANarrowerPathFieldIsListedTaggedAndDeletedAlike) {
  make_history("--events 40 --seed 4 --path-width 100");
  records = comments_in_order();
  open_history_tables();
  const std::map<std::string, char> types = change_types();
  db_close();
  restart();
  start_list();
  EXPECT_EQ(path_width, 100);
  EXPECT_EQ(db_tables[TABLE_COMMENTS].record_length, 842);
  expect_page(0, 17);
  for (int r = 0; r < kPageRows; ++r) {
    EXPECT_EQ(text(kFirstListRow + r, 0, 3), tag_for(types, records[r])) << r;
  }
  press(tw::KEY_PGDN);
  expect_page(17, 17);
  press(tw::KEY_F5);  // row 0: the page then starts with the record before it
  records.erase(records.begin() + 17);
  expect_page(16, 17);
  EXPECT_EQ(close_and_check(), "");
}

TEST_F(BrowseTest, F5DeletesTheHighlightedCommentAndRebuildsThePage) {
  struct Case {
    const char* what;
    int page_downs, downs;  // where the highlight is put
    int deleted;            // index of the deleted record
    int first_after;        // index (among the records left) of the new row 0
  };
  // The deleted index is 17 * page_downs + downs. Deleting on row 0 starts the new page one record
  // earlier, at 16; deleting on row 5 keeps the page's start, and the following records move up.
  const Case cases[] = {
      {"row 0 of the second page", 1, 0, 17, 16},
      {"a middle row of the first page", 0, 5, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make_history("--events 60 --seed 7");
    records = comments_in_order();
    start_list();
    press_times(tw::KEY_PGDN, c.page_downs);
    press_times(tw::KEY_DOWN, c.downs);
    const int row = browse_page.current_row;
    press(tw::KEY_F5);
    EXPECT_EQ(keys->beeps(), 0);
    // A copy, taken before the erase: a reference would afterwards name the record that moved into
    // its place.
    const comment_record deleted = records[c.deleted];
    records.erase(records.begin() + c.deleted);
    expect_page(c.first_after, 17);
    expect_highlight(row);
    EXPECT_EQ(close_and_check(), "");
    restart();
    // The comments are read again after closing and restarting, so the deletion must have reached
    // the files and not just the page.
    std::vector<comment_record> left = comments_in_order();
    ASSERT_EQ(left.size(), records.size());
    for (const comment_record& r : left)
      EXPECT_NE(name_of(r) + r.log_time, name_of(deleted) + deleted.log_time);
    restart();
  }
}

TEST_F(BrowseTest, F5OnTheOnlyRecordEmptiesTheList) {
  start_on("--events 1 --seed 8");
  ASSERT_EQ(records.size(), 1u);
  press(tw::KEY_F5);
  expect_page(0, 0);
  expect_markers(true, true);
  press(tw::KEY_DOWN);
  EXPECT_EQ(keys->beeps(), 0);
  EXPECT_EQ(close_and_check(), "");
  restart();
  EXPECT_TRUE(comments_in_order().empty());
}

TEST_F(BrowseTest, AFilterPassingFewRecordsSkipsTheOthersAndDropsKeysMeanwhile) {
  start_on("--events 10000 --seed 9");
  // A record from the middle, so that the search has records to pass over both before and after
  // the match.
  const comment_record target = records[records.size() / 2];
  std::vector<comment_record> matching;
  for (const comment_record& r : records) {
    if (std::memcmp(r.log_date, target.log_date, 8) == 0 &&
        std::memcmp(r.file_name, target.file_name, 13) == 0 &&
        std::memcmp(r.path, target.path, path_width) == 0) {
      matching.push_back(r);
    }
  }
  ASSERT_EQ(matching.size(), 1u);
  std::memcpy(list_filter.name_pattern, target.file_name, 8);
  std::memcpy(list_filter.ext_pattern, target.file_ext, 3);
  std::memcpy(list_filter.path_pattern, target.path, path_width);
  std::memcpy(list_filter.from_date, target.log_date, 8);
  std::memcpy(list_filter.to_date, target.log_date, 8);

  keys->push_key('x');  // typed while the list searches: dropped
  show_first_page();
  EXPECT_EQ(keys->keys_left(), 0);
  EXPECT_EQ(keys->beeps(), 0);
  // From here on the filtered list is the expected one, and its single record is both first and
  // last, hence both markers.
  records = matching;
  expect_page(0, static_cast<int>(matching.size()));
  expect_markers(true, true);

  keys->push_key(tw::KEY_ESC);  // Esc during the search ends the program
  // The counter is compared with its value before the call, as earlier quits may have been counted
  // already.
  const int before = quit_calls;
  EXPECT_THROW(show_first_page(), ProgramEnded);
  EXPECT_EQ(quit_calls, before + 1);
  // The exception only brings control back to the test. leave_program then does the leaving, after
  // which the index must no longer be flagged as open.
  leave_program();
  EXPECT_FALSE(index_open_flag("BASE.X21"));
  EXPECT_EQ(close_and_check(), "");
}

}  // namespace

}  // namespace qvnote
