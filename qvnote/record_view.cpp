// The record view: shows a comment record with its logged event and edits its ten lines;
// F10 stores them, F5 deletes the record, PgDn, PgUp, Home and End move on, Esc leaves.
#include "qvnote/record_view.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/table/table.h"
#include "errors/errors.h"
#include "logdb/log_tables.h"
#include "qvnote/browse_list.h"
#include "textwin/textwin.h"

namespace qvnote {

RecordViewState record_view_state;

namespace {

constexpr int kViewHelp = 19;
constexpr int kFirstLineRow = 9;  // window rows 9 to 18 hold the ten comment lines
constexpr int kTopMarkerRow = 8;
constexpr int kEndMarkerRow = 19;
constexpr int kMarkerCol = 20;
constexpr int kValueCol = 12;
constexpr int kPathRowWidth = 64;
constexpr int kPathShown = 2 * kPathRowWidth;
constexpr std::uint8_t kValueAttr = 0x1F;
constexpr std::uint8_t kLabelAttr = 0x17;
constexpr std::uint8_t kStatusAttr = 0x4F;
constexpr char kTimePicture[] = "**':'**':'**";

// Window rows: the screen row less one.
constexpr tw::PlacedText kWindowTexts[] = {
    {1, 13, kValueAttr, "Enter/Change comments below"},
    {23, 0, kStatusAttr, "[F1]=Help"},
    {23, 12, kStatusAttr, "[F5]=Delete"},
    {23, 28, kStatusAttr, "[F10]=Update"},
    {23, 44, kStatusAttr, "PGUP PGDN HOME END"},
    {23, 70, kStatusAttr, "[ESC]=Quit"},
};

constexpr tw::PlacedText kLabels[] = {
    {3, 1, kLabelAttr, "Logged: "}, {3, 23, kLabelAttr, " at  "},    {4, 1, kLabelAttr, "Path:"},
    {6, 1, kLabelAttr, "File:"},    {7, 1, kLabelAttr, "Comments:"},
};

RecordViewState& view = record_view_state;

std::uint8_t* buffer() {
  return reinterpret_cast<std::uint8_t*>(&comment_buffer);
}

// What "as ..." text the Main Database event of comment_buffer gives.
const char* change_text() {
  if (find_main_record(comment_buffer) != 0) return "(no event) ";
  switch (main_buffer.change_type) {
    case 'C':
      return "as a change";
    case 'D':
      return "as a delete";
    default:
      return "as an add  ";
  }
}

// The event's date, time, path, file name and change text (window rows 3 to 6).
void write_event() {
  const comment_record& r = comment_buffer;
  const char* d = r.log_date;
  const char date[] = {d[4], d[5], '/', d[6], d[7], '/', d[0], d[1], d[2], d[3], '\0'};
  tw::win_print_at(3, kValueCol, kValueAttr, date);
  tw::win_print_at(3, 28, kValueAttr,
                   tw::picture_text(std::string_view(r.log_time, 6), kTimePicture));
  tw::win_print_at(3, 38, kLabelAttr, change_text());

  // The path up to its first blank or NUL, 64 characters a row; both rows are written in
  // full so that nothing of a longer path shown before stays.
  std::string path = field_text(r.path, path_width);
  path.resize(std::min({path.find(' '), path.size(), static_cast<std::size_t>(kPathShown)}));
  path.resize(kPathShown, ' ');
  tw::win_print_at(4, kValueCol, kValueAttr, path.substr(0, kPathRowWidth));
  tw::win_print_at(5, kValueCol, kValueAttr, path.substr(kPathRowWidth));

  tw::win_print_at(6, kValueCol, kValueAttr, field_text(r.file_name, 8));
  tw::win_print_at(6, 20, kValueAttr, ".");
  tw::win_print_at(6, 21, kValueAttr, field_text(r.file_ext, 3));
}

// Steps 5 to 7 of a pass: the form on comment_buffer's lines, the labels and the event.
void show_record() {
  static const std::string line_picture(kCommentLineWidth, '*');
  tw::help_set(kViewHelp);
  tw::form_begin(0x47, 0x4F);
  tw::win_print_texts(kLabels);
  for (int k = 0; k < kCommentLines; ++k) {
    tw::form_field(kFirstLineRow + k, 2, comment_buffer.comment_lines[k], line_picture,
                   tw::CONVERT_NONE, kViewHelp);
  }
  tw::form_key_routine(record_view_key_hook);
  write_event();
}

void write_marker(int row, const char* text) {
  tw::win_print_at(row, kMarkerCol, kValueAttr, text);
}

void clear_markers() {
  const std::string blanks(kCommentLineWidth, ' ');
  tw::win_print_at(kTopMarkerRow, 0, kValueAttr, blanks);
  tw::win_print_at(kEndMarkerRow, 0, kValueAttr, blanks);
}

// Keeps the result of a read into comment_buffer; true when it read a record.
bool took(int result) {
  view.last_result = static_cast<std::int16_t>(result);
  view.at_gap = false;
  return result == 0;
}

// The moves of the view; each is false when there is no record at all to show.
bool move_first() {
  const bool found = took(db_first(TABLE_COMMENTS, 1, buffer()));
  write_marker(kTopMarkerRow, "*** Top Of Database ***");
  return found;
}

bool move_last() {
  const bool found = took(db_last(TABLE_COMMENTS, 1, buffer()));
  write_marker(kEndMarkerRow, "*** End Of Database ***");
  return found;
}

bool move_next() {
  // After a lookup that missed, the index already stands on the following record: one
  // step back makes the step forward land on it instead of passing over it.
  if (view.at_gap) db_prev(TABLE_COMMENTS, 1, buffer());
  return took(db_next(TABLE_COMMENTS, 1, buffer())) || move_last();
}

bool move_prev() {
  return took(db_prev(TABLE_COMMENTS, 1, buffer())) || move_first();
}

// F10: rewrites the stored record, or adds it when comment_buffer holds none. The added
// record's key is where the index then stands.
bool store_comment() {
  if (view.last_result == 0) return db_update(TABLE_COMMENTS, buffer()) == 0;
  if (db_add(TABLE_COMMENTS, buffer()) != 0) return false;
  view.at_gap = false;
  return true;
}

// Acts on the key that ended the form; false when the view is to be left.
bool act_on(int key) {
  switch (key) {
    case tw::KEY_ESC:
      return false;
    case tw::KEY_F5:
      if (view.last_result == 0) db_delete(TABLE_COMMENTS);
      return move_next();
    case tw::KEY_CTRL_ENTER:
      if (!store_comment()) {
        // Not stored: the lines stay on screen rather than the view moving on.
        tw::beep();
        return true;
      }
      return move_next();
    case tw::KEY_PGDN:
      return move_next();
    case tw::KEY_PGUP:
      return move_prev();
    case tw::KEY_END:
      return move_last();
    case tw::KEY_HOME:
      return move_first();
    default:  // Enter on the last line: the edits stay in comment_buffer, nothing is stored
      return true;
  }
}

}  // namespace

void record_view_reset() {
  view = RecordViewState{};
}

int record_view_key_hook(bool& end_now) {
  const int key = tw::key_read();
  switch (key) {
    case tw::KEY_F10:
      return tw::KEY_CTRL_ENTER;
    case tw::KEY_F5:
    case tw::KEY_PGDN:
    case tw::KEY_PGUP:
    case tw::KEY_HOME:
    case tw::KEY_END:
      end_now = true;
      return key;
    default:
      return key;
  }
}

void open_comment_window() {
  if (tw::win_open(1, 0, tw::kRows - 1, tw::kCols - 1, tw::BORDER_NONE, 0x1E, 0x1E) == 0) {
    quit_program();
  }
  tw::win_fill(23, 0, 23, tw::kCols - 1, ' ', kStatusAttr);
  tw::win_print_texts(kWindowTexts);
}

void record_view() {
  tw::hotkey_unbind(tw::KEY_ESC);  // Esc cancels the form instead of ending the program
  if (!took(find_comment(comment_buffer, comment_buffer))) {
    view.at_gap = true;
    for (char* line : comment_buffer.comment_lines) {
      std::memset(line, ' ', kCommentLineWidth);
      line[kCommentLineWidth] = '\0';
    }
  }
  open_comment_window();
  bool staying = true;
  while (staying) {
    show_record();
    const int key = tw::form_read();
    clear_markers();
    staying = act_on(key);
  }
  close_form_window();
  refresh_page();
}

}  // namespace qvnote
