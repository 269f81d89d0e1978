// The browse list: a page of 17 comment records in .X21 order, filtered by file, path and
// date patterns, with a highlight bar, paging, scrolling and deletion.
#pragma once

#include <cstdint>
#include <string>

#include "logdb/log_tables.h"

namespace qvnote {

constexpr int kPageRows = 17;
constexpr int kFirstListRow = 6;  // screen row of page row 0
constexpr int kLastViewMode = 10;
constexpr int kListHelp = 34;  // help category of the list and the options screen
// The path pattern holds both path lines of the options screen (2 x 65) and a NUL.
constexpr int kPathPatternSize = 134;

// The page in memory. Rows hold record images of table 1 (its record length, at most 872
// bytes, is used of each). Rows in use always run contiguously from row 0.
struct BrowsePage {
  comment_record rows[kPageRows];
  char kind_tags[kPageRows][4];  // "Chg", "Del" or three blanks
  bool markers[kPageRows];       // true: the row is used
  std::int16_t current_row;      // the highlighted row
  std::int16_t row_counter;      // the row fetches, the filter and paint_row work on
  std::int16_t top_flag;         // a backward read found no earlier record
  std::int16_t end_flag;         // a forward read found no later record
  std::int16_t first_fetch;      // 1: the next fetch takes the record already in the row
  std::int16_t unhighlight;      // 1 while a row is repainted to lose the highlight
  std::int16_t view_mode;        // 0: date, time and path; 1 to 10: that comment line
};

// What the list lets through. Patterns are blank-padded: "*" matches the rest, "?" any one
// character; each text is NUL-terminated after its width.
struct ListFilter {
  char name_pattern[9];
  char ext_pattern[4];
  char path_pattern[kPathPatternSize];  // path_width characters are compared
  char from_date[9];                    // YYYYMMDD
  char to_date[9];                      // YYYYMMDD
};

extern BrowsePage browse_page;
extern ListFilter list_filter;
// true: fetches judge a record by its key's file name where the name pattern begins with
// literal characters, and seek in .X21 past the keys that cannot pass; false: they read
// every record in turn. Both give the same rows, screens and index position.
extern bool list_seeks_by_name;
// Working records shared with the record view.
extern comment_record comment_buffer;
extern main_record main_buffer;

// Back to the initial state: page empty, flags 0, view_mode 0, filter letting all through.
void browse_reset();

// Builds the page from the first matching record, highlight on row 0 (Home).
void show_first_page();
// Builds the page that ends with the last matching record, highlight on row 16 (End).
void show_last_page();
void page_down();
void page_up();
// Moves the highlight one row, scrolling the page by one record at its edges.
void line_down();
void line_up();
// Rebuilds the page from the record on its row 0 (after a change or a delete).
void refresh_page();
// Deletes the highlighted comment record (F5) and rebuilds the page.
void delete_current_comment();
// Waits for one key and acts on it; called for ever by the key loop.
void handle_browse_key();

// Read the next / previous record of .X21 that passes the filter into the row given by
// row_counter, setting the end / top flag when there is none.
void fetch_next_match();
void fetch_prev_match();
// Drops a key typed during a search; Esc ends the program.
void poll_abort_key();
// Whether the record in row row_counter passes list_filter; sets the row's kind tag.
bool record_passes_filter();

// Finds the comment record whose .X21 key is built from source and reads it into record.
// 0 when found, -1 when not (the index then stands on the next greater key, or none).
int find_comment(const comment_record& source, comment_record& record);
// Reads the Main Database event of a comment record (its .X11 key) into main_buffer.
// 0 when found, -1 when not.
int find_main_record(const comment_record& comment);

// Up to width characters of a NUL-ended text field, blank-padded to width.
std::string field_text(const char* field, int width);

void paint_row(int n);
void paint_list_header();
void clear_list_area();

// Closes a form window opened over the list: the list's help category, the hidden cursor
// and Esc ending the program come back.
void close_form_window();

}  // namespace qvnote
