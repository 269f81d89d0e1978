// The record view and comment editor: one comment record with its logged event, its ten
// comment lines in a form, and moves through the Comments Database in .X21 order.
#pragma once

#include <cstdint>

namespace qvnote {

// What the view knows about comment_buffer and the index position of .X21.
struct RecordViewState {
  // Result of the latest table read into comment_buffer: 0 when it holds a stored record
  // (F10 then updates it), -1 when not (F10 adds it).
  std::int16_t last_result;
  // True while the index stands where a lookup of comment_buffer's key missed: on the
  // first greater key, or nowhere. A step forward must then land on that key itself.
  bool at_gap;
};

extern RecordViewState record_view_state;

// Back to the initial state.
void record_view_reset();

// Opens the view on the comment record whose key fields the browse list put into
// comment_buffer, and runs it until Esc, or until Home or End finds the table empty;
// then rebuilds the browse page (refresh_page).
void record_view();
// The form's key routine: F10 accepts (as Ctrl-Enter); F5, PgDn, PgUp, Home and End end
// the form at once with that key; every other key is returned as read.
int record_view_key_hook(bool& end_now);
// Opens the view's window (screen rows 1 to 24) with its title and status line; ends the
// program when the window cannot be opened.
void open_comment_window();

}  // namespace qvnote
