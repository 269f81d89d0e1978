// The boxed-message module: fixed texts in small red boxes that wait for a key.
#include "errors/message_box.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "textwin/textwin.h"

// Shows each message in a bordered box and holds the program until a key is pressed, or prints it
// to standard error when no screen is active. The message functions choose a shape and build the
// text, and all of them end in show_box, which opens the window, writes the text, waits through
// press_a_key and closes the window again. None of them ends the program, even where the text says
// execution is aborting: control returns to the caller. The entry buffers are shared state that
// msg_reposition_failed reads in place of arguments, so they must describe the entry in question
// before it is called.
char entry_date[9];
char entry_time[7];
char entry_path[61];
char entry_file[9];
char entry_ext[4];

namespace {

constexpr std::uint8_t kBorderAttr = 0x4E;
constexpr std::uint8_t kWindowAttr = 0x4F;
constexpr const char kPrompt[] = "Press a key";
// As long as kPrompt, 11 characters, so that centring puts it on the same columns and it covers
// the prompt exactly.
constexpr const char kPromptBlank[] = "           ";

// The borders lie on the four given edges, so the text area is right - left - 1 columns by bottom
// - top - 1 rows; kMedium has 60 columns and 4 rows.
struct Shape {
  int top, left, bottom, right;
  // Counted from 0 inside the border. Each shape uses its last inner row, so text must end above
  // it: one row in kShort, three in kMedium.
  int prompt_row;
};
constexpr Shape kShort{15, 9, 18, 70, 1};
constexpr Shape kWide{15, 4, 18, 75, 1};
constexpr Shape kMedium{13, 9, 18, 70, 3};
constexpr Shape kTall{13, 9, 24, 70, 9};
constexpr std::size_t kTextWidth = 60;  // of every shape above

// Keeps the upper four bits of the current window's attribute and forces 0x8E on top, so the
// result follows the window: 0x4F gives 0xCE.
std::uint8_t prompt_attr() {
  return static_cast<std::uint8_t>((tw::win_attr() & 0xF0) | 0x8E);
}

// Shows text ("\n" starts the next text row) in a box of the shape and waits for a key.
// A box that cannot be opened shows nothing; without a screen the text goes to standard
// error as plain lines.
void show_box(const Shape& shape, const std::string& text) {
  // Returns without waiting for a key, so a run without a screen is not held up.
  if (!tw::active()) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  if (tw::win_open(shape.top, shape.left, shape.bottom, shape.right, tw::BORDER_DOUBLE, kBorderAttr,
                   kWindowAttr) == 0) {
    // Going on would write to, and then close, a window that this call did not open.
    return;
  }
  tw::win_puts(text);
  press_a_key(shape.prompt_row);
  tw::win_close();
}

// A medium box whose second row ends with the return code.
void show_rc_box(const char* first, const char* second, std::int16_t rc) {
  // The parts are joined with nothing between them, so second must bring its own leading line
  // break.
  show_box(kMedium, std::string(first) + second + std::to_string(rc));
}

// One detail line of the reposition message; the buffer is read no further than its size.
template <std::size_t N>
std::string detail_line(const char* label, const char (&buffer)[N]) {
  // N comes from the array type, so a buffer filled to its last byte without a terminator is still
  // read within bounds.
  return std::string("\n") + label + std::string(buffer, strnlen(buffer, N));
}

// Text of at most width characters: text itself, or "..." and its end.
std::string fitted(const char* text, std::size_t width) {
  const std::size_t n = std::strlen(text);
  if (n <= width) return text;
  // Keeps the end, where a path has its file name. width must be at least 3, since the subtraction
  // is unsigned; a 40-character text at width 28 becomes the dots and its last 25 characters.
  return "..." + std::string(text + n - (width - 3));
}

// A medium box: what could not be done and why, and that nothing was changed.
void show_nothing_changed_box(const std::string& first, const char* reason) {
  const std::string why = std::string("(") + reason + ").";
  // One column goes to the leading space, which leaves 59 for the reason. A longer one loses its
  // front, including the opening bracket, but keeps the closing one.
  show_box(kMedium, first + "\n " + fitted(why.c_str(), kTextWidth - 1) +
                        "\n Nothing was changed, execution aborting.");
}

}  // namespace

void show_prompt(int row) {
  tw::win_print_centred(row, prompt_attr(), kPrompt);
}

// Needs the message's window to be current, as both the row and the prompt's colours are taken
// from it. The prompt is wiped after the key, for callers that leave their window open.
void press_a_key(int row) {
  show_prompt(row);
  tw::cursor_hide();
  tw::key_wait_fresh();
  tw::win_print_centred(row, prompt_attr(), kPromptBlank);
}

void msg_base_file_missing() {
  show_box(kShort, " The specified base file does not exist, execution aborting");
}
void msg_history_missing() {
  show_box(kShort, " The History files do not exist, execution aborting.");
}
void msg_history_damaged() {
  show_box(kShort, " The History files are damaged, execution aborting.");
}
void msg_history_unwritable() {
  show_box(kShort, " The History files cannot be written, execution aborting.");
}
void msg_base_file_not_regular() {
  show_box(kShort, " The base file is not a regular file, execution aborting.");
}
void msg_history_not_regular() {
  show_box(kShort, " A History file is not a regular file, execution aborting.");
}
void msg_history_in_use() {
  // This text is 69 characters long, too long for the 60 columns of kShort; kWide has 70.
  show_box(kWide, " The History files are in use by another program, execution aborting.");
}
void msg_history_unlockable() {
  show_box(kShort, " The History files cannot be locked, execution aborting.");
}
void msg_index_file_unwritable(const char* name, const char* reason) {
  constexpr char kFirst[] = " Unable to write the index file ";
  // sizeof counts the terminator, hence the - 1. The fixed part takes 32 columns and leaves the
  // name 28.
  show_nothing_changed_box(kFirst + fitted(name, kTextWidth - (sizeof kFirst - 1)), reason);
}
void msg_index_directory_unwritable(const char* name, const char* reason) {
  constexpr char kFirst[] = " Unable to create files beside the index file ";
  // The longer fixed part, 46 columns, leaves the name only 14, so a name of 20 characters shows
  // as the dots and its last 11.
  show_nothing_changed_box(kFirst + fitted(name, kTextWidth - (sizeof kFirst - 1)), reason);
}
void msg_base_file_corrupt() {
  show_box(kShort, " The base file specified is corrupt, execution aborting");
}
void msg_work_file_failed() {
  show_box(kShort, " Unable to create work file");
}
void msg_program_pause() {
  show_box(kShort, " Program Pause....");
}
void msg_base_file_unopenable() {
  // Three rows are the most a medium box can take; a fourth would share its row with the prompt.
  show_box(kMedium,
           " Unable To open the base file. This error should never"
           "\n happen. The only possible causes are a disk error or"
           "\n the file is locked and unavailable.");
}
void msg_last_run_date_bad() {
  show_box(kMedium,
           " The last run date in the histories control record is "
           "\n not as expected, history file is corrupt.");
}
void msg_last_run_time_bad() {
  show_box(kMedium,
           " The last run time in the histories control record is "
           "\n not as expected, history file is corrupt.");
}
void msg_base_file_older() {
  show_box(kMedium,
           " The base file's run date and time are less than the"
           "\n the last one applied to history, execution aborting.");
}
void msg_control_add_failed(std::int16_t rc) {
  show_rc_box(" An error occurred adding the control record to the",
              "\n history file (now corrupt). Return code=", rc);
}
void msg_control_read_failed(std::int16_t rc) {
  show_rc_box(" An error occurred reading the control record from the",
              "\n history file (now corrupt). Return code=", rc);
}
void msg_control_update_failed(std::int16_t rc) {
  show_rc_box(" An error occurred updating the control record in the ",
              "\n history file (now corrupt). Return code=", rc);
}
void msg_path_add_failed(std::int16_t rc) {
  show_rc_box(" An error occurred adding a path to the history file",
              "\n (now corrupt). Return code=", rc);
}
void msg_file_add_failed(std::int16_t rc) {
  show_rc_box(" An error occurred adding a file to the history file",
              "\n (now corrupt). Return code=", rc);
}
void msg_deleted_add_failed(std::int16_t rc) {
  show_rc_box(" An error occurred adding a deleted file to the history",
              "\n file (now corrupt). Return code=", rc);
}
void msg_changed_add_failed(std::int16_t rc) {
  show_rc_box(" An error occurred adding a changed file to the history",
              "\n file (now corrupt). Return code=", rc);
}
void msg_disk_space_change_failed(std::int16_t rc) {
  show_rc_box(" An error occurred changing the disk space record on the",
              "\n disk space history file (now corrupt). Return code=", rc);
}
void msg_disk_space_add_failed(std::int16_t rc) {
  show_rc_box(" An error occurred adding the disk space record on the",
              "\n disk space history file (now corrupt). Return code=", rc);
}

// With a known type the text fills rows 0 to 7, which leaves row 8 blank above the prompt on row
// 9.
void msg_reposition_failed(std::int16_t type, std::int16_t rc) {
  std::string text = " An error occurred repositioning to the proper record";
  text += "\n in the history file. Return code=" + std::to_string(rc);
  switch (type) {
    case 1:
      text += "\n    Reposition type: Delete";
      break;
    case 2:
      text += "\n    Reposition type: Add";
      break;
    case 3:
      text += "\n    Reposition type: Change";
      break;
    // An unknown type drops its line and the details move up one row; the rest of the report still
    // appears.
    default:
      break;
  }
  text += detail_line("    Path: ", entry_path);
  text += detail_line("    File: ", entry_file);
  text += detail_line("    Ext:  ", entry_ext);
  text += detail_line("    Date: ", entry_date);
  text += detail_line("    Time: ", entry_time);
  show_box(kTall, text);
}

// Clears the whole arrays, so a reposition message shown before they are filled again has labels
// with nothing after them.
void message_box_reset() {
  std::memset(entry_date, 0, sizeof entry_date);
  std::memset(entry_time, 0, sizeof entry_time);
  std::memset(entry_path, 0, sizeof entry_path);
  std::memset(entry_file, 0, sizeof entry_file);
  std::memset(entry_ext, 0, sizeof entry_ext);
}
