// The ncursesw backend: the 25 x 80 image drawn at the terminal's top left in Unicode and
// PC colours, keys decoded through terminfo and given as BIOS key words.
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codepage/cp437.h"
#include "platform/platform.h"
#include "textwin/textwin.h"

namespace tw::bios {
// BIOS key words under names of their own: <curses.h> makes KEY_ENTER, KEY_HOME... macros.
constexpr int kEnter = KEY_ENTER, kBackspace = KEY_BACKSPACE, kShiftTab = KEY_SHIFT_TAB,
              kCtrlC = KEY_CTRL_C, kF1 = KEY_F1, kHome = KEY_HOME, kUp = KEY_UP, kPgUp = KEY_PGUP,
              kLeft = KEY_LEFT, kRight = KEY_RIGHT, kEnd = KEY_END, kDown = KEY_DOWN,
              kPgDn = KEY_PGDN, kInsert = KEY_INSERT, kDelete = KEY_DELETE, kNone = KEY_NONE;
constexpr int kF11 = 0x8500, kF12 = 0x8600, kShiftF1 = 0x5400;
}  // namespace tw::bios

#include <curses.h>

namespace tw {
namespace {

constexpr int kBlockingSlice = 200;   // ms: a wait for ever looks at breaks this often
constexpr int kMaxFailedReads = 100;  // immediate read failures in a row that mean no input
// A key test that follows one which found nothing within this time does not ask the
// terminal again: long work that tests for a key between its steps (a rebuild, a filtered
// search) would otherwise spend most of its time in the two system calls of each test.
constexpr auto kQuietTest = std::chrono::milliseconds(1);

// No alternate screen, so that what the program leaves on the screen stays there for the
// program started after it: the switch sequences are emptied in the terminfo entry that
// ncurses has loaded, and the switch that newterm has already queued is undone at once.
void drop_screen_switching() {
  auto usable = [](const char* s) { return s && s != reinterpret_cast<char*>(-1) && *s; };
  char* enter = tigetstr("smcup");
  char* leave = tigetstr("rmcup");
  const std::string undo = usable(enter) && usable(leave) ? leave : "";
  if (usable(enter)) *enter = '\0';
  if (usable(leave)) *leave = '\0';
  if (undo.empty()) return;
  doupdate();
  std::fputs(undo.c_str(), stdout);
  std::fflush(stdout);
  clearok(curscr, TRUE);
}

bool utf8_locale() {
  const char* codeset = nl_langinfo(CODESET);
  return codeset && std::strcmp(codeset, "UTF-8") == 0;
}

// A stand-in for a code-page-437 character on a terminal that cannot show Unicode.
wchar_t ascii_stand_in(std::uint8_t c) {
  if (c >= 0x20 && c < 0x7F) return c;
  switch (c) {
    case 0x00:
      return ' ';
    case 0x18:
      return '^';
    case 0x19:
      return 'v';
    case 0x1A:
      return '>';
    case 0x1B:
      return '<';
    case 0xB3:
    case 0xBA:
      return '|';
    case 0xC4:
    case 0xCD:
      return '-';
    case 0xB0:
    case 0xB1:
    case 0xB2:
    case 0xDB:
    case 0xDC:
    case 0xDD:
    case 0xDE:
    case 0xDF:
      return '#';
    default:
      return (c >= 0xB4 && c <= 0xDA) ? '+' : '?';
  }
}

// PC colour numbers (blue in bit 0, red in bit 2) to ANSI ones (red in bit 0, blue in bit 2).
short ansi_colour(int pc) {
  return static_cast<short>((pc & 0x02) | (pc & 0x01) << 2 | (pc & 0x04) >> 2);
}

// Terminal capabilities, decided once at start-up.
struct Capabilities {
  bool unicode = true;
  bool colour = false;
  bool bright_colours = false;  // 16 colours or more: bright foregrounds without bold
};

// The other keys ncurses decodes (keypad keys as the keys they stand for).
struct KeyCode {
  int code;
  int bios;
};
constexpr KeyCode kKeyCodes[] = {
    {KEY_F(11), bios::kF11},
    {KEY_F(12), bios::kF12},
    {KEY_UP, bios::kUp},
    {KEY_DOWN, bios::kDown},
    {KEY_LEFT, bios::kLeft},
    {KEY_RIGHT, bios::kRight},
    {KEY_HOME, bios::kHome},
    {KEY_A1, bios::kHome},
    {KEY_FIND, bios::kHome},
    {KEY_END, bios::kEnd},
    {KEY_C1, bios::kEnd},
    {KEY_SELECT, bios::kEnd},
    {KEY_PPAGE, bios::kPgUp},
    {KEY_A3, bios::kPgUp},
    {KEY_NPAGE, bios::kPgDn},
    {KEY_C3, bios::kPgDn},
    {KEY_IC, bios::kInsert},
    {KEY_DC, bios::kDelete},
    {KEY_BACKSPACE, bios::kBackspace},
    {KEY_BTAB, bios::kShiftTab},
    {KEY_ENTER, bios::kEnter},
};

// True when standard input can no longer deliver keys (the terminal hung up).
bool input_gone() {
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLHUP | POLLERR | POLLNVAL));
}

class TerminalBackend : public Backend {
 public:
  TerminalBackend(SCREEN* screen, Capabilities caps) : screen_(screen), caps_(caps) {}
  ~TerminalBackend() override {
    endwin();
    delscreen(screen_);
  }

  void present(const ScreenImage& image) override;
  int read_key(int timeout_ms) override;
  bool monochrome() const override { return !caps_.colour; }
  void beep() override { ::beep(); }
  void suspend() override {
    endwin();
    redraw_all_ = true;
    cursor_state_ = -1;
  }
  void resume() override {
    clearok(curscr, TRUE);
    redraw_all_ = true;
    present(image_);
  }

 private:
  bool too_small() const { return LINES < kRows || COLS < kCols; }
  void draw_cell(int row, int col, const Cell& cell);
  attr_t attributes(std::uint8_t attr, short& pair);
  void show_size_message();
  int decode(int result, wint_t wch);
  int function_key(wint_t code);

  SCREEN* screen_;
  Capabilities caps_;
  ScreenImage image_;  // the image as last presented
  ScreenImage shown_;  // what the terminal shows of it
  bool redraw_all_ = true;
  int cursor_state_ = -1;  // curs_set value in force
  short pairs_[16][8] = {};
  short next_pair_ = 1;
  int failed_reads_ = 0;
  std::chrono::steady_clock::time_point quiet_until_{};  // key tests until then find nothing
};

attr_t TerminalBackend::attributes(std::uint8_t attr, short& pair) {
  attr_t a = (attr & 0x80) ? A_BLINK : A_NORMAL;
  const int fg = attr & 0x0F;
  const int bg = (attr >> 4) & 0x07;
  pair = 0;
  if (!caps_.colour) {
    // The kit has mapped every attribute to 0x07, 0x0F or 0x70 (blink kept).
    if (bg != 0) return a | A_REVERSE;
    return (fg & 0x08) ? a | A_BOLD : a;
  }
  const int shown_fg = caps_.bright_colours ? fg : fg & 0x07;
  if (!caps_.bright_colours && (fg & 0x08)) a |= A_BOLD;
  short& slot = pairs_[shown_fg][bg];
  if (slot == 0) {
    const short ansi_fg = static_cast<short>(ansi_colour(shown_fg & 0x07) + (shown_fg & 0x08));
    if (!caps_.bright_colours && shown_fg == 7 && bg == 0) {
      slot = -1;  // pair 0 is grey on black: keeps 63 pairs for the other combinations
    } else if (next_pair_ < COLOR_PAIRS && init_pair(next_pair_, ansi_fg, ansi_colour(bg)) == OK) {
      slot = next_pair_++;
    } else {
      slot = -1;
    }
  }
  pair = slot > 0 ? slot : 0;
  return a;
}

void TerminalBackend::draw_cell(int row, int col, const Cell& cell) {
  short pair = 0;
  const attr_t a = attributes(cell.attr, pair);
  wchar_t text[2] = {
      caps_.unicode ? static_cast<wchar_t>(cp437_to_unicode(cell.ch)) : ascii_stand_in(cell.ch), 0};
  cchar_t cc;
  setcchar(&cc, text, a, pair, nullptr);
  mvwadd_wch(stdscr, row, col, &cc);
}

void TerminalBackend::show_size_message() {
  werase(stdscr);
  const std::string lines[] = {
      "This program needs a terminal of at least 80 x 25.",
      "This one is " + std::to_string(COLS) + " x " + std::to_string(LINES) +
          ": please make it larger.",
  };
  for (int i = 0; i < 2; ++i) {
    const int len = static_cast<int>(lines[i].size());
    mvwaddnstr(stdscr, LINES / 2 - 1 + i, COLS > len ? (COLS - len) / 2 : 0, lines[i].c_str(),
               COLS);
  }
  wnoutrefresh(stdscr);
  doupdate();
  redraw_all_ = true;
}

void TerminalBackend::present(const ScreenImage& image) {
  if (&image != &image_) image_ = image;
  if (too_small()) {
    show_size_message();
    return;
  }
  if (redraw_all_) werase(stdscr);
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      const Cell& cell = image_.cells[r][c];
      const Cell& was = shown_.cells[r][c];
      if (redraw_all_ || cell.ch != was.ch || cell.attr != was.attr) draw_cell(r, c, cell);
    }
  }
  shown_ = image_;
  redraw_all_ = false;
  wmove(stdscr, image_.cursor_row, image_.cursor_col);
  const int cursor = image_.cursor_visible ? 1 : 0;
  if (cursor != cursor_state_) {
    curs_set(cursor);
    cursor_state_ = cursor;
  }
  wnoutrefresh(stdscr);
  doupdate();
}

int TerminalBackend::function_key(wint_t code) {
  if (code >= static_cast<wint_t>(KEY_F(1)) && code <= static_cast<wint_t>(KEY_F(10))) {
    return bios::kF1 + static_cast<int>(code - KEY_F(1)) * 0x100;
  }
  if (code >= static_cast<wint_t>(KEY_F(13)) && code <= static_cast<wint_t>(KEY_F(22))) {
    return bios::kShiftF1 + static_cast<int>(code - KEY_F(13)) * 0x100;
  }
  for (const KeyCode& k : kKeyCodes) {
    if (static_cast<wint_t>(k.code) == code) return k.bios;
  }
  return bios::kNone;
}

// The BIOS key word of what wget_wch delivered; KEY_NONE for nothing the kit knows.
int TerminalBackend::decode(int result, wint_t wch) {
  if (result == KEY_CODE_YES) {
    if (wch == static_cast<wint_t>(KEY_RESIZE)) {
      redraw_all_ = true;
      present(image_);
      return bios::kNone;
    }
    return function_key(wch);
  }
  if (wch < 0x80) return key_for_char(static_cast<unsigned char>(wch));
  const int c = unicode_to_cp437(static_cast<char32_t>(wch));
  return c > 0 ? c : bios::kNone;
}

int TerminalBackend::read_key(int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  if (timeout_ms == 0 && Clock::now() < quiet_until_) return bios::kNone;
  for (;;) {
    const int slice = timeout_ms < 0 ? kBlockingSlice : timeout_ms;
    wtimeout(stdscr, slice);
    const auto started = Clock::now();
    wint_t wch = 0;
    errno = 0;
    const int result = wget_wch(stdscr, &wch);
    if (result == ERR) {
      if (input_gone()) return -1;
      const bool immediate = Clock::now() - started < std::chrono::milliseconds(slice / 2);
      if (errno != EINTR && immediate && slice > 0 && ++failed_reads_ >= kMaxFailedReads) {
        return -1;
      }
      if (timeout_ms == 0) quiet_until_ = Clock::now() + kQuietTest;
      if (timeout_ms >= 0 || errno == EINTR || platform::break_pending()) return bios::kNone;
      continue;
    }
    failed_reads_ = 0;
    int key = decode(result, wch);
    if (key != bios::kNone && too_small() && key != bios::kCtrlC) key = bios::kNone;
    if (key != bios::kNone || timeout_ms >= 0) return key;
  }
}

}  // namespace

std::unique_ptr<Backend> make_terminal_backend() {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return nullptr;
  std::setlocale(LC_ALL, "");
  if (!utf8_locale()) std::setlocale(LC_CTYPE, "C.UTF-8");
  Capabilities caps;
  caps.unicode = utf8_locale();
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (!screen) return nullptr;
  set_term(screen);
  drop_screen_switching();
  raw();
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  meta(stdscr, TRUE);
  intrflush(stdscr, FALSE);
  scrollok(stdscr, FALSE);
  set_escdelay(25);
  const char* no_colour = std::getenv("NO_COLOR");
  if (has_colors() && !(no_colour && *no_colour)) {
    start_color();
    caps.colour = true;
    caps.bright_colours = COLORS >= 16;
  }
  return std::make_unique<TerminalBackend>(screen, caps);
}

}  // namespace tw
