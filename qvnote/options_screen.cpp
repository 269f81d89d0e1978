// The options screen: the form, and the turning of its entries into the list filter and
// the option values of the main screen.
#include "qvnote/options_screen.h"

#include <cstring>
#include <string>

#include "errors/errors.h"
#include "logdb/log_tables.h"
#include "qvnote/browse_list.h"
#include "qvnote/history_browser.h"
#include "textwin/textwin.h"

namespace qvnote {

namespace {

constexpr std::uint8_t kLabelAttr = 0x47;
constexpr std::uint8_t kBorderTextAttr = 0x70;
constexpr std::uint8_t kOptionAttr = 0x1F;
constexpr int kFieldCol = 7;
constexpr char kDatePicture[] = "##'/'##'/'####";

constexpr OptionsForm initial_entries() {
  OptionsForm f{};
  for (char& c : f.file) c = ' ';
  f.file[0] = '*';
  f.file[1] = '.';
  f.file[2] = '*';
  for (char& c : f.path_line1) c = ' ';
  f.path_line1[0] = '*';
  for (char& c : f.path_line2) c = ' ';
  for (char& c : f.from) c = '0';
  for (char& c : f.to) c = '9';
  return f;
}

}  // namespace

OptionsForm options_form = initial_entries();

namespace {

OptionsForm& entries = options_form;

// Copies text up to its first blank (at most width characters) to out; the count copied.
int copy_to_blank(const char* text, int width, char* out) {
  int n = 0;
  while (n < width && text[n] != ' ') {
    out[n] = text[n];
    ++n;
  }
  return n;
}

void make_path_pattern() {
  char* pattern = list_filter.path_pattern;
  std::memset(pattern, ' ', kPathPatternSize);
  const int first = copy_to_blank(entries.path_line1, kPathLineWidth, pattern);
  copy_to_blank(entries.path_line2, kPathLineWidth, pattern + first);
  pattern[path_width] = '\0';
}

// Blanks in a date entry become zeros; gives the text MM/DD/YYYY and fills the value
// YYYYMMDD (NUL-terminated).
std::string take_date(char* entry, char* value) {
  for (int i = 0; i < kDateWidth; ++i) {
    if (entry[i] == ' ') entry[i] = '0';
  }
  std::memcpy(value, entry + 4, 4);
  std::memcpy(value + 4, entry, 4);
  value[kDateWidth] = '\0';
  return tw::picture_text(std::string_view(entry, kDateWidth), kDatePicture);
}

// Name pattern from the characters before the first full stop, extension pattern from
// those after it; blanks and further full stops are skipped, extra characters dropped.
void make_file_pattern() {
  char* name = list_filter.name_pattern;
  char* ext = list_filter.ext_pattern;
  std::memcpy(name, "        ", 9);
  std::memcpy(ext, "   ", 4);
  bool in_ext = false;
  int n = 0;
  for (char c : entries.file) {
    if (c == ' ' || (in_ext && c == '.')) continue;
    if (c == '.') {
      in_ext = true;
      n = 0;
    } else if (!in_ext && n < 8) {
      name[n++] = c;
    } else if (in_ext && n < 3) {
      ext[n++] = c;
    }
  }
}

// The File entry in its normal form: name pattern, full stop, extension pattern.
void rewrite_file_entry() {
  std::string text;
  auto append = [&text](const char* pattern) {
    for (; *pattern != '\0'; ++pattern) {
      if (*pattern != ' ') text += *pattern;
    }
  };
  append(list_filter.name_pattern);
  text += '.';
  append(list_filter.ext_pattern);
  text.resize(kFileEntryWidth, ' ');
  std::memcpy(entries.file, text.data(), kFileEntryWidth);
}

void run_form() {
  tw::help_set(kListHelp);
  tw::form_begin(0x17, 0x1F);
  tw::win_print_at(1, 1, kLabelAttr, "File:");
  tw::win_print_at(3, 1, kLabelAttr, "Path:");
  tw::win_print_at(6, 1, kLabelAttr, "From:");
  tw::win_print_at(8, 1, kLabelAttr, "To:");
  const std::string path_picture(kPathLineWidth, 'W');
  tw::form_field(1, kFieldCol, entries.file, std::string(kFileEntryWidth, 'W'), tw::CONVERT_UPPER,
                 35);
  tw::form_field(3, kFieldCol, entries.path_line1, path_picture, tw::CONVERT_UPPER, 36);
  tw::form_field(4, kFieldCol, entries.path_line2, path_picture, tw::CONVERT_UPPER, 36);
  tw::form_field(6, kFieldCol, entries.from, kDatePicture, tw::CONVERT_NONE, 37);
  tw::form_field(8, kFieldCol, entries.to, kDatePicture, tw::CONVERT_NONE, 38);
  tw::form_key_routine(options_key_hook);
}

}  // namespace

void options_reset() {
  entries = initial_entries();
}

int options_key_hook(bool& end_now) {
  const int key = tw::key_read();
  if (key == tw::KEY_F10) return tw::KEY_CTRL_ENTER;
  if (key == tw::KEY_F8) end_now = true;
  return key;
}

int options_screen() {
  tw::hotkey_unbind(tw::KEY_ESC);  // Esc cancels the form instead of ending the program
  if (tw::win_open(6, 1, 17, 75, tw::BORDER_DOUBLE, 0x4B, 0x4E) == 0) quit_program();
  tw::win_shadow(0x07);
  tw::win_title("[ Enter all options below ]", 1, kBorderTextAttr);
  tw::win_bottom_text(" [F8]=Browse files in history ", 7, kBorderTextAttr);
  tw::win_bottom_text(" [Esc]=Exit ", 56, kBorderTextAttr);
  run_form();
  const int key = tw::form_read();
  close_form_window();
  if (key == tw::KEY_ESC) return 1;
  if (key == tw::KEY_F8) start_history_browser();

  make_path_pattern();
  const std::string from_text = take_date(entries.from, list_filter.from_date);
  const std::string to_text = take_date(entries.to, list_filter.to_date);
  make_file_pattern();
  rewrite_file_entry();

  tw::win_print_at(1, 8, kOptionAttr, std::string_view(entries.file, kFileEntryWidth));
  tw::win_print_at(1, 30, kOptionAttr, field_text(list_filter.path_pattern, tw::kCols - 30));
  tw::win_print_at(2, 8, kOptionAttr, from_text);
  tw::win_print_at(2, 30, kOptionAttr, to_text);
  return 0;
}

}  // namespace qvnote
