// The help file reader and the help window.
#include "textwin/help_file.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "textwin/kit_internal.h"
#include "textwin/textwin.h"

namespace tw {
namespace {

// The help window: screen rows and columns, border included.
constexpr int kHelpTop = 3, kHelpLeft = 8, kHelpBottom = 21, kHelpRight = 71;
constexpr std::string_view kHelpTitle = "[ Help ]";

bool showing = false;  // the help window is open (the help key is then not acted on)

// The error_code overload makes a missing or unreachable path answer false instead of throwing.
// The regular-file test keeps out directories, which a stream may open without complaint.
bool readable(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && std::ifstream(path).good();
}

// The category number of an '@' line, or -1 when it has none.
int category_of(std::string_view line) {
  // from_chars leaves number untouched when it finds no digits or a value too large for int, so -1
  // stays. "@ 12 Printing" gives 12: parsing stops at the first non-digit.
  int number = -1;
  const char* first = line.data() + 1;
  while (first < line.data() + line.size() && *first == ' ') ++first;
  std::from_chars(first, line.data() + line.size(), number);
  return number;
}

// The category's text as window rows: each line cut into pieces of the window's width.
std::vector<std::string> wrap(const std::vector<std::string>& lines, std::size_t width) {
  std::vector<std::string> rows;
  for (const std::string& line : lines) {
    // An empty line would never enter the loop below, so it gets its own row here and paragraph
    // gaps survive.
    if (line.empty()) rows.emplace_back();
    // With width 62, a line of 130 characters gives rows of 62, 62 and 6. Cuts fall at the width,
    // not between words. The width must be above 0, or the loop would not advance.
    for (std::size_t at = 0; at < line.size(); at += width) rows.push_back(line.substr(at, width));
  }
  return rows;
}

// A failed lookup is turned into a message in place of the text, so the caller draws and scrolls
// both alike.
std::vector<std::string> help_rows(int category, std::size_t width) {
  const std::string& name = detail::help_definition().file;
  std::vector<std::string> lines;
  const std::string path = help_find_file(name);
  HelpLookup found = path.empty() ? HelpLookup::kNoFile : help_read_category(path, category, lines);
  if (found == HelpLookup::kNoFile) {
    lines = {" The help file " + name + " was not found."};
  } else if (found == HelpLookup::kNoCategory) {
    lines = {" There is no help on this subject (category " + std::to_string(category) + ")."};
  }
  return wrap(lines, width);
}

void draw_rows(const std::vector<std::string>& rows, int first) {
  const detail::HelpDefinition& help = detail::help_definition();
  win_fill(0, 0, win_rows() - 1, win_cols() - 1, ' ', help.window_attr);
  for (int r = 0; r < win_rows() && first + r < static_cast<int>(rows.size()); ++r) {
    win_print_at(r, 0, help.text_attr, rows[first + r]);
  }
}

// Ends the help window's run also when a hot key unwinds out of it.
struct ShowingGuard {
  // Initialised before the constructor's body runs, and the guard is created before help_show
  // hides the cursor, so this holds the caller's cursor state.
  bool cursor_visible = screen().cursor_visible;
  ShowingGuard() { showing = true; }
  ~ShowingGuard() {
    showing = false;
    if (cursor_visible) cursor_show();
  }
};

}  // namespace

std::string help_find_file(std::string_view name) {
  namespace fs = std::filesystem;
  std::vector<fs::path> places = {fs::path(name)};
  std::error_code ec;
  // If the link cannot be read, only the name as given is tried.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    places.push_back(exe.parent_path() / name);
    places.push_back(exe.parent_path() / ".." / "share" / "qv" / name);
  }
  for (const fs::path& place : places) {
    if (readable(place)) return place.string();
  }
  return "";
}

HelpLookup help_read_category(const std::string& path, int category,
                              std::vector<std::string>& lines) {
  lines.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) return HelpLookup::kNoFile;
  return help_read_category(in, category, lines);
}

HelpLookup help_read_category(std::istream& in, int category, std::vector<std::string>& lines) {
  lines.clear();
  bool inside = false;
  bool found = false;
  std::string line;
  while (std::getline(in, line)) {
    // Done before the other tests, so that a line holding just a CR counts as blank.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '#') continue;
    if (!line.empty() && line[0] == '@') {
      // found stays set once the category has been met, so the next '@' line ends the reading.
      // This is why a repeated category adds nothing.
      if (found) break;
      inside = category_of(line) == category;
      found = inside;
      continue;
    }
    if (!inside) continue;
    // Only one backslash goes, so a text line can itself begin with one when it is written twice.
    if (!line.empty() && line[0] == '\\') line.erase(0, 1);
    lines.push_back(line);
  }
  if (!found) return HelpLookup::kNoCategory;
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return HelpLookup::kFound;
}

void help_show() {
  const detail::HelpDefinition& help = detail::help_definition();
  // A hot key or open routine that asks for help while the window is open returns here, so help
  // windows never nest.
  if (!help.defined || showing) return;
  // Created before win_open, so the early return below clears showing too.
  ShowingGuard guard;
  const int category = help_current();
  if (!win_open(kHelpTop, kHelpLeft, kHelpBottom, kHelpRight, BORDER_SINGLE, help.window_attr,
                help.window_attr)) {
    beep();
    return;
  }
  const int width = kHelpRight - kHelpLeft + 1;
  // Centres the title on the border: the width is 64 and the title 8 characters, giving column 32
  // - 4 = 28.
  win_title(kHelpTitle, width / 2 - static_cast<int>(kHelpTitle.size()) / 2, help.window_attr);
  cursor_hide();
  if (help.open_routine) help.open_routine();
  const std::vector<std::string> rows = help_rows(category, win_cols());
  const int page = win_rows();
  // The highest row that may stand at the top. 40 rows on a page of 17 give 23; a text that fits
  // gives 0, which disables scrolling.
  const int last_first = std::max(static_cast<int>(rows.size()) - page, 0);
  win_bottom_text(" [Esc]=Close ", 2, help.window_attr);
  if (last_first > 0) win_bottom_text(" \x18\x19 PgUp PgDn Home End ", 34, help.window_attr);
  int first = 0;
  for (;;) {
    draw_rows(rows, first);
    int key = detail::read_plain_key();
    if (key == KEY_ESC) break;
    switch (key) {
      case KEY_UP:
        first = std::max(first - 1, 0);
        break;
      case KEY_DOWN:
        first = std::min(first + 1, last_first);
        break;
      case KEY_PGUP:
        first = std::max(first - page, 0);
        break;
      case KEY_PGDN:
        // The clamp keeps the last page full: with 40 rows, PgDn goes from 0 to 17, then to 23.
        first = std::min(first + page, last_first);
        break;
      case KEY_HOME:
        first = 0;
        break;
      case KEY_END:
        first = last_first;
        break;
      default:
        detail::run_hotkey(key);
        break;
    }
  }
  win_close();
}

namespace detail {
void help_window_reset() {
  showing = false;
}
}  // namespace detail

}  // namespace tw
