// The browse list: one page of matching comment records read through .X21, painted on
// screen rows 4 to 23 of the main window, and the keys that move through it.
#include "qvnote/browse_list.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "engine/table/table.h"
#include "errors/errors.h"
#include "qvnote/name_range.h"
#include "qvnote/options_screen.h"
#include "qvnote/record_view.h"
#include "qvnote/startup.h"
#include "textwin/textwin.h"

namespace qvnote {

namespace {

// Copies a text with its NUL into a field.
template <std::size_t N>
constexpr void set_text(char (&field)[N], const char (&text)[N]) {
  for (std::size_t i = 0; i < N; ++i) field[i] = text[i];
}

// The filter at program start: every record passes.
constexpr ListFilter initial_filter() {
  ListFilter f{};
  set_text(f.name_pattern, "*       ");
  set_text(f.ext_pattern, "*  ");
  for (char& c : f.path_pattern) c = ' ';
  f.path_pattern[0] = '*';
  f.path_pattern[kMaxPathWidth] = '\0';
  set_text(f.from_date, "00000000");
  set_text(f.to_date, "99999999");
  return f;
}

}  // namespace

BrowsePage browse_page;
constinit ListFilter list_filter = initial_filter();
bool list_seeks_by_name = true;
comment_record comment_buffer;
main_record main_buffer;

namespace {

constexpr int kHeaderRow = 4;
constexpr int kTopMarkerRow = 5;
constexpr int kEndMarkerRow = 23;
constexpr int kMarkerCol = 20;
constexpr std::uint8_t kMarkerAttr = 0x1F;
constexpr std::uint8_t kHeaderAttr = 0x1E;
constexpr std::uint8_t kListAreaAttr = 0x17;
constexpr int kCommentCol = 19;
constexpr int kCommentShown = 61;  // columns 19 to 79
constexpr int kPathCol = 37;
constexpr int kPathShown = 43;  // columns 37 to 79

BrowsePage& page = browse_page;

// A record image as the table layer takes it.
template <typename Record>
std::uint8_t* bytes(Record& r) {
  return reinterpret_cast<std::uint8_t*>(&r);
}
template <typename Record>
const std::uint8_t* bytes(const Record& r) {
  return reinterpret_cast<const std::uint8_t*>(&r);
}

comment_record& row_record(int r) {
  return page.rows[r];
}

void mark_all_empty() {
  for (bool& used : page.markers) used = false;
}

void paint_all_rows() {
  for (int r = 0; r < kPageRows; ++r) {
    page.row_counter = static_cast<std::int16_t>(r);
    paint_row(r);
  }
}

void write_top_marker() {
  tw::win_print_at(kTopMarkerRow, kMarkerCol, kMarkerAttr, "*** Top Of Database ***");
}
void write_end_marker() {
  tw::win_print_at(kEndMarkerRow, kMarkerCol, kMarkerAttr, "*** End Of Database ***");
}
void erase_marker(int row) {
  tw::win_print_at(row, kMarkerCol, kMarkerAttr, std::string(23, ' '));
}

// Fills rows forward from row_counter until row 16 is filled or the end is reached.
void fill_forward() {
  while (page.row_counter < kPageRows && page.end_flag == 0) {
    fetch_next_match();
    ++page.row_counter;
  }
}

// Fills rows backward from row_counter until row 0 is filled or the top is reached.
void fill_backward() {
  while (page.row_counter > -1 && page.top_flag == 0) {
    fetch_prev_match();
    --page.row_counter;
  }
}

void show_page(int current) {
  clear_list_area();
  page.current_row = static_cast<std::int16_t>(current);
  paint_all_rows();
}

void unhighlight_current_row() {
  page.row_counter = page.current_row;
  page.unhighlight = 1;
  paint_row(page.current_row);
  page.unhighlight = 0;
}

void paint_current_row() {
  page.row_counter = page.current_row;
  paint_row(page.current_row);
}

// "*" ends the test as passed, "?" passes a position, anything else must be equal; with
// blank_ends a blank in both the pattern and the field also ends it as passed.
bool pattern_matches(const char* pattern, const char* field, int width, bool blank_ends) {
  for (int i = 0; i < width; ++i) {
    const char p = pattern[i];
    if (p == '*') return true;
    if (blank_ends && p == ' ' && field[i] == ' ') return true;
    if (p != '?' && p != field[i]) return false;
  }
  return true;
}

}  // namespace

std::string field_text(const char* field, int width) {
  std::string text(field, strnlen(field, static_cast<std::size_t>(width)));
  text.resize(static_cast<std::size_t>(width), ' ');
  return text;
}

namespace {

// MM/DD/YY HH:MM of a record's logging date and time.
std::string date_time_text(const comment_record& r) {
  const char* d = r.log_date;
  const char* t = r.log_time;
  const char text[] = {d[4], d[5], '/',  d[6], d[7], '/',  d[2], d[3],
                       ' ',  t[0], t[1], ':',  t[2], t[3], '\0'};
  return field_text(text, 14);
}

// Enter: the record view opens on the key fields of the highlighted row.
void open_record_view() {
  const comment_record& row = row_record(page.current_row);
  comment_buffer = comment_record{};
  std::memcpy(comment_buffer.log_date, row.log_date, offsetof(comment_record, reserved));
  std::memcpy(comment_buffer.path, row.path, sizeof row.path);
  record_view();
}

// The keys the name pattern can let through. The key begins with the text of the file
// name only when the index's first segment is that field; otherwise every key may pass.
NameRange list_name_range() {
  if (!list_seeks_by_name ||
      db_tables[TABLE_COMMENTS].key_segments[0][0] != offsetof(comment_record, file_name)) {
    return NameRange{};
  }
  return name_range(list_filter.name_pattern);
}

// One step of a fetch through .X21, forward or backward.
struct Walk {
  int (*step)(int, int, std::uint8_t*, RecAddr&);  // db_next_entry or db_prev_entry
  int ahead;  // the side of the range the steps move towards: 1 forward, -1 backward
};
constexpr Walk kForward{db_next_entry, 1};
constexpr Walk kBackward{db_prev_entry, -1};

// Leaves the index where stepping over every remaining entry leaves it (on the last entry
// forward, in front of the first backward) and gives the address of the entry it stepped
// over last.
RecAddr walk_to_end(const Walk& walk, std::uint8_t* key) {
  RecAddr last = 0;
  if (walk.ahead > 0) {
    db_last_entry(TABLE_COMMENTS, 1, key, last);
  } else {
    db_first_entry(TABLE_COMMENTS, 1, key, last);
  }
  RecAddr none = 0;
  walk.step(TABLE_COMMENTS, 1, key, none);  // finds nothing, as the last step of a walk
  return last;
}

// From an entry outside the range, the next entry in the walk's direction that lies in it:
// the index stands on it then, and key and address are its. Every entry between fails the
// name test. False when there is none: the index then stands where the walk ends, and
// address is the entry stepped over last.
bool seek_into_range(const Walk& walk, const NameRange& range, std::uint8_t* key,
                     RecAddr& address) {
  if (range_side(range, key) == walk.ahead) {
    address = walk_to_end(walk, key);
    return false;
  }
  std::uint8_t bound[kKeyBufferSize];
  if (walk.ahead > 0) {
    // The first entry not below the range.
    range_low_key(range, bound);
    if (db_seek_entry(TABLE_COMMENTS, 1, bound, key, address) != 0) {
      address = walk_to_end(walk, key);
      return false;
    }
  } else if (!range_high_key(range, bound) ||
             db_seek_entry(TABLE_COMMENTS, 1, bound, key, address) != 0) {
    // No entry above the range: the last entry is the first one below its top.
    db_last_entry(TABLE_COMMENTS, 1, key, address);
  } else {
    // The entry before the first one above the range.
    const RecAddr above = address;
    if (db_prev_entry(TABLE_COMMENTS, 1, key, address) != 0) {
      address = above;  // the first entry, stepped over; the index is now in front of it
      return false;
    }
  }
  if (range_side(range, key) == 0) return true;
  address = walk_to_end(walk, key);
  return false;
}

// Steps through .X21 and reads into the row given by row_counter until a record passes the
// filter. No further record sets stop_flag; every step clears other_flag. A record whose
// key lies outside the name pattern's range fails the name test: it is not read, and the
// steps seek past such keys to the range or to the end. Should the steps end after one,
// it is read then, so that the row, the current record and the index end as reading every
// record would leave them.
void fetch_match(const Walk& walk, std::int16_t& stop_flag, std::int16_t& other_flag) {
  const int r = page.row_counter;
  const NameRange range = list_name_range();
  RecAddr unread = 0;  // the last record stepped over without reading it
  for (;;) {
    poll_abort_key();
    bool found = page.first_fetch == 1;
    if (!found) {
      std::uint8_t key[kKeyBufferSize] = {};
      RecAddr address = 0;
      found = walk.step(TABLE_COMMENTS, 1, key, address) == 0;
      if (found && range_side(range, key) != 0) {
        found = seek_into_range(walk, range, key, address);
        unread = address;
        page.markers[r] = false;
      }
      if (found) {
        db_read_at(TABLE_COMMENTS, address, bytes(row_record(r)));
        unread = 0;
      }
    }
    page.first_fetch = 0;
    other_flag = 0;
    if (!found) {
      if (unread != 0) db_read_at(TABLE_COMMENTS, unread, bytes(row_record(r)));
      stop_flag = 1;
      return;
    }
    page.markers[r] = record_passes_filter();
    if (page.markers[r]) return;
  }
}

// Moves the images, tags and markers of count rows from row from to row to.
void move_rows(int to, int from, int count) {
  const auto n = static_cast<std::size_t>(count);
  std::memmove(&page.rows[to], &page.rows[from], sizeof page.rows[0] * n);
  std::memmove(&page.kind_tags[to], &page.kind_tags[from], sizeof page.kind_tags[0] * n);
  std::memmove(&page.markers[to], &page.markers[from], sizeof page.markers[0] * n);
}

}  // namespace

void browse_reset() {
  page = BrowsePage{};
  list_filter = initial_filter();
  list_seeks_by_name = true;
  comment_buffer = comment_record{};
  main_buffer = main_record{};
}

int find_comment(const comment_record& source, comment_record& record) {
  std::uint8_t key[kKeyBufferSize];
  db_build_key(TABLE_COMMENTS, 1, bytes(source), key);
  return db_find(TABLE_COMMENTS, 1, key, bytes(record));
}

int find_main_record(const comment_record& comment) {
  // The key fields are laid out as in a main record, so the table layer builds the key.
  main_buffer = main_record{};
  std::memcpy(main_buffer.log_date, comment.log_date, offsetof(main_record, reserved1));
  std::memcpy(main_buffer.path, comment.path, sizeof main_buffer.path);
  std::uint8_t key[kKeyBufferSize];
  db_build_key(TABLE_MAIN, 1, bytes(main_buffer), key);
  return db_find(TABLE_MAIN, 1, key, bytes(main_buffer));
}

void poll_abort_key() {
  if (!tw::key_waiting()) return;
  if (tw::key_read() == tw::KEY_ESC) quit_program();
}

bool record_passes_filter() {
  const int r = page.row_counter;
  const comment_record& rec = row_record(r);
  const ListFilter& f = list_filter;
  if (std::memcmp(rec.log_date, f.from_date, 8) < 0) return false;
  if (std::memcmp(rec.log_date, f.to_date, 8) > 0) return false;
  if (!pattern_matches(f.ext_pattern, rec.file_ext, 3, false)) return false;
  if (!pattern_matches(f.name_pattern, rec.file_name, 8, false)) return false;
  if (!pattern_matches(f.path_pattern, rec.path, path_width, true)) return false;

  std::memcpy(page.kind_tags[r], "   ", 4);
  if (find_main_record(rec) == 0) {
    if (main_buffer.change_type == 'C') std::memcpy(page.kind_tags[r], "Chg", 4);
    if (main_buffer.change_type == 'D') std::memcpy(page.kind_tags[r], "Del", 4);
  }
  return true;
}

void fetch_next_match() {
  fetch_match(kForward, page.end_flag, page.top_flag);
}

void fetch_prev_match() {
  fetch_match(kBackward, page.top_flag, page.end_flag);
}

void show_first_page() {
  page.end_flag = 0;
  page.row_counter = 0;
  mark_all_empty();
  if (db_first(TABLE_COMMENTS, 1, bytes(row_record(0))) != 0) {
    page.end_flag = 1;
  } else {
    page.first_fetch = 1;
    fill_forward();
  }
  show_page(0);
  write_top_marker();
  if (page.end_flag) write_end_marker();
}

void show_last_page() {
  page.top_flag = 0;
  page.row_counter = kPageRows - 1;
  mark_all_empty();
  if (db_last(TABLE_COMMENTS, 1, bytes(row_record(kPageRows - 1))) != 0) {
    page.top_flag = 1;
  } else {
    page.first_fetch = 1;
    fill_backward();
  }
  if (page.top_flag) {  // fewer than 17 matching records
    show_first_page();
    return;
  }
  show_page(kPageRows - 1);
  write_end_marker();
}

void page_down() {
  if (page.end_flag) {
    show_last_page();
    return;
  }
  const int anchor = page.current_row == 0 ? kPageRows - 1 : page.current_row - 1;
  find_comment(row_record(anchor), row_record(0));
  mark_all_empty();
  page.row_counter = 0;
  fill_forward();
  if (page.end_flag) {
    show_last_page();
    return;
  }
  show_page(0);
}

void page_up() {
  const int anchor = page.current_row == kPageRows - 1 ? 0 : page.current_row + 1;
  // An unused anchor row means fewer than 17 matches: reading back can only reach the top.
  if (page.top_flag || !page.markers[anchor]) {
    show_first_page();
    return;
  }
  find_comment(row_record(anchor), row_record(0));
  mark_all_empty();
  page.row_counter = kPageRows - 1;
  fill_backward();
  if (page.top_flag) {
    show_first_page();
    return;
  }
  show_page(kPageRows - 1);
}

void line_down() {
  ++page.current_row;
  if (page.current_row < kPageRows && page.markers[page.current_row]) {
    paint_current_row();
    return;
  }
  if (page.end_flag) {
    show_last_page();
    return;
  }
  constexpr int last = kPageRows - 1;
  move_rows(0, 1, last);
  find_comment(row_record(last), row_record(last));
  page.row_counter = last;
  fetch_next_match();
  if (page.end_flag) {
    show_last_page();
    return;
  }
  erase_marker(kTopMarkerRow);
  tw::win_scroll(kFirstListRow, 0, kFirstListRow + last, tw::kCols - 1, 1);
  page.current_row = last;
  paint_current_row();
}

void line_up() {
  --page.current_row;
  if (page.current_row >= 0) {
    paint_current_row();
    return;
  }
  if (page.top_flag) {
    show_first_page();
    return;
  }
  constexpr int last = kPageRows - 1;
  move_rows(1, 0, last);
  find_comment(row_record(0), row_record(0));
  page.row_counter = 0;
  fetch_prev_match();
  if (page.top_flag) {
    show_first_page();
    return;
  }
  erase_marker(kEndMarkerRow);
  tw::win_scroll(kFirstListRow, 0, kFirstListRow + last, tw::kCols - 1, -1);
  page.current_row = 0;
  paint_current_row();
}

void refresh_page() {
  if (page.end_flag) {
    show_last_page();
    return;
  }
  if (find_comment(row_record(0), row_record(0)) != 0) {
    // Row 0's record is gone: start from the matching record before it.
    page.row_counter = 0;
    fetch_prev_match();
    if (page.top_flag) {
      page.first_fetch = 0;
      show_first_page();
      return;
    }
  }
  page.first_fetch = 1;
  mark_all_empty();
  page.row_counter = 0;
  fill_forward();
  if (page.end_flag) {
    show_last_page();
    return;
  }
  clear_list_area();
  paint_all_rows();
}

void delete_current_comment() {
  if (find_comment(row_record(page.current_row), comment_buffer) == 0) db_delete(TABLE_COMMENTS);
  refresh_page();
}

void handle_browse_key() {
  const int key = tw::key_read();
  tw::key_flush();
  if (key == tw::KEY_F3) {
    if (options_screen() == 0) show_first_page();
    return;
  }
  if (!page.markers[0]) return;
  switch (key) {
    case tw::KEY_F5:
      delete_current_comment();
      break;
    case tw::KEY_PGDN:
      page_down();
      break;
    case tw::KEY_PGUP:
      page_up();
      break;
    case tw::KEY_HOME:
      show_first_page();
      break;
    case tw::KEY_END:
      show_last_page();
      break;
    case tw::KEY_UP:
      unhighlight_current_row();
      line_up();
      break;
    case tw::KEY_DOWN:
      unhighlight_current_row();
      line_down();
      break;
    case tw::KEY_LEFT:
      page.view_mode =
          static_cast<std::int16_t>(page.view_mode == 0 ? kLastViewMode : page.view_mode - 1);
      paint_all_rows();
      break;
    case tw::KEY_RIGHT:
      page.view_mode =
          static_cast<std::int16_t>(page.view_mode == kLastViewMode ? 0 : page.view_mode + 1);
      paint_all_rows();
      break;
    case tw::KEY_ENTER:
      open_record_view();
      break;
    default:
      tw::beep();
      break;
  }
}

void paint_list_header() {
  std::string header = page.view_mode == 0 ? "    File     Ext   Log Date/Time     Path"
                                           : "    File     Ext   Comment Line";
  header.resize(79, ' ');
  tw::win_print_at(kHeaderRow, 0, kHeaderAttr, header);
  if (page.view_mode != 0) {
    tw::win_print_at(kHeaderRow, 32, kHeaderAttr, std::to_string(page.view_mode));
  }
}

void paint_row(int n) {
  if (!page.markers[n]) return;
  if (n == 0 || n == kPageRows - 1) paint_list_header();
  const int screen_row = kFirstListRow + n;
  const ListColours& c = list_colours;
  const bool highlighted = n == page.current_row && page.unhighlight == 0;
  const std::int16_t background = highlighted ? c.highlight_background : c.normal_background;
  const auto text_attr =
      static_cast<std::uint8_t>((highlighted ? c.highlight_text : c.normal_text) | background);
  if (n == page.current_row) {
    const auto bar =
        static_cast<std::uint8_t>((highlighted ? c.highlight_bar : c.normal_bar) | background);
    tw::win_fill(screen_row, 0, screen_row, tw::kCols - 1, ' ', bar);
  }
  const comment_record& r = row_record(n);
  tw::win_print_at(screen_row, 0, text_attr, page.kind_tags[n]);
  tw::win_print_at(screen_row, 4, text_attr, field_text(r.file_name, 8));
  tw::win_print_at(screen_row, 13, text_attr, field_text(r.file_ext, 3));
  if (page.view_mode == 0) {
    tw::win_print_at(screen_row, kCommentCol, text_attr, date_time_text(r));
    tw::win_print_at(screen_row, 33, text_attr, std::string(6, ' '));
    tw::win_print_at(screen_row, kPathCol, text_attr, field_text(r.path, kPathShown));
  } else {
    const char* line = r.comment_lines[page.view_mode - 1];
    tw::win_print_at(screen_row, kCommentCol, text_attr, field_text(line, kCommentShown));
  }
}

void clear_list_area() {
  tw::win_fill(kTopMarkerRow, 0, kEndMarkerRow, tw::kCols - 1, ' ', kListAreaAttr);
}

void close_form_window() {
  tw::win_close();
  tw::help_set(kListHelp);
  tw::cursor_hide();
  tw::hotkey_bind(tw::KEY_ESC, quit_program);
}

}  // namespace qvnote
