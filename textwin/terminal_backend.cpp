// The ncursesw backend: the 25 x 80 image drawn at the terminal's top left in Unicode and
// PC colours (or what a terminal of another character set can show), keys read by our own
// decoder and given as BIOS key words, job control, resizing.
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "codepage/cp437.h"
#include "platform/platform.h"
#include "textwin/key_decoder.h"
#include "textwin/terminal_type.h"
#include "textwin/textwin.h"

namespace tw::bios {
// BIOS key words under names of their own: <curses.h> makes KEY_ENTER, KEY_HOME... macros.
constexpr int kEnter = KEY_ENTER, kShiftTab = KEY_SHIFT_TAB, kEsc = KEY_ESC, kCtrlC = KEY_CTRL_C,
              kF1 = KEY_F1, kF11 = KEY_F11, kHome = KEY_HOME, kUp = KEY_UP, kPgUp = KEY_PGUP,
              kLeft = KEY_LEFT, kRight = KEY_RIGHT, kEnd = KEY_END, kDown = KEY_DOWN,
              kPgDn = KEY_PGDN, kInsert = KEY_INSERT, kDelete = KEY_DELETE, kNone = KEY_NONE;
const int kCtrlZ = key_for_char(0x1A);
}  // namespace tw::bios

#include <curses.h>

namespace tw {
namespace {

constexpr int kBlockingSlice = 200;  // ms: a wait for ever looks at breaks this often
// A key test that follows one which found nothing within this time does not ask the
// terminal again: long work that tests for a key between its steps (a rebuild, a filtered
// search) would otherwise spend most of its time in the two system calls of each test.
constexpr auto kQuietTest = std::chrono::milliseconds(1);

using Clock = std::chrono::steady_clock;

// Signals the backend acts on at its next key read: the size changed, a stop was asked
// for from outside (SIGTSTP), the program was continued after a stop.
volatile std::sig_atomic_t resized = 0;
volatile std::sig_atomic_t stop_asked = 0;
volatile std::sig_atomic_t continued = 0;
extern "C" void on_resize(int) {
  resized = 1;
}
extern "C" void on_stop(int) {
  stop_asked = 1;
}
extern "C" void on_continue(int) {
  continued = 1;
}

void set_handler(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

std::string refusal;  // why the last make_terminal_backend gave no backend

// No alternate screen, so that what the program leaves on the screen stays there for the
// program started after it: the switch sequences are emptied in the terminfo entry that
// ncurses has loaded, and the switch that newterm has already queued is undone at once.
void drop_screen_switching() {
  char* enter = tigetstr("smcup");
  char* leave = tigetstr("rmcup");
  const std::string undo = capability_present(enter) && capability_present(leave) ? leave : "";
  if (capability_present(enter)) *enter = '\0';
  if (capability_present(leave)) *leave = '\0';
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

// The nearest ASCII of a code-page-437 character, for a terminal that cannot show it.
wchar_t ascii_stand_in(std::uint8_t c) {
  if (c >= 0x20 && c < 0x7F) return c;
  switch (c) {
    case 0x00:
    case 0xFF:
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

// The line-drawing character (as the terminal description's alternate character set
// names it) of code page 437's box characters 0xB3 to 0xDA, double lines as single ones.
constexpr std::string_view kBoxLines = "xuuukkuxkjjjkmvwtqnttmlvwtqnvvwwmmllnnjl";
static_assert(kBoxLines.size() == 0xDA - 0xB3 + 1);

// The alternate-character-set entry of a code-page-437 character, or 0 when it has none.
chtype line_drawing(std::uint8_t c) {
  char acs = 0;
  if (c >= 0xB3 && c <= 0xDA) acs = kBoxLines[c - 0xB3];
  if (c >= 0xB0 && c <= 0xB2) acs = 'a';  // shades: the checker board
  if (c == 0xDB) acs = '0';               // full block
  return acs ? NCURSES_ACS(acs) : 0;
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
  bool job_control = true;      // a stop can be given back to a shell (SIGTSTP not ignored)
  int esc_delay = 100;          // ms
};

// Key sequences of the terminal description (names of terminfo's string capabilities).
struct ListedKey {
  const char* capability;
  int key;
};
constexpr ListedKey kListedKeys[] = {
    {"kcuu1", bios::kUp},     {"kcud1", bios::kDown},    {"kcub1", bios::kLeft},
    {"kcuf1", bios::kRight},  {"khome", bios::kHome},    {"kend", bios::kEnd},
    {"kpp", bios::kPgUp},     {"knp", bios::kPgDn},      {"kich1", bios::kInsert},
    {"kdch1", bios::kDelete}, {"kcbt", bios::kShiftTab}, {"kent", bios::kEnter},
    {"ka1", bios::kHome},     {"ka3", bios::kPgUp},      {"kc1", bios::kEnd},
    {"kc3", bios::kPgDn},     {"kfnd", bios::kHome},     {"kslt", bios::kEnd},
    {"kLFT", bios::kLeft},    {"kRIT", bios::kRight},    {"kHOM", bios::kHome},
    {"kEND", bios::kEnd},     {"kPRV", bios::kPgUp},     {"kNXT", bios::kPgDn},
    {"kIC", bios::kInsert},   {"kDC", bios::kDelete},    {"kb2", KeyDecoder::kRefused},
};

// The terminal description's key sequences, then F1 to F12 and the modified function keys
// (kf13 and on), which are refused.
void add_listed_keys(KeyDecoder& decoder) {
  for (const ListedKey& k : kListedKeys) {
    const char* sequence = tigetstr(k.capability);
    if (capability_present(sequence)) decoder.add_sequence(sequence, k.key);
  }
  for (int n = 1; n <= 63; ++n) {
    const std::string name = "kf" + std::to_string(n);
    const char* sequence = tigetstr(name.c_str());
    if (!capability_present(sequence)) continue;
    const int key = n <= 10   ? bios::kF1 + (n - 1) * 0x100
                    : n <= 12 ? bios::kF11 + (n - 11) * 0x100
                              : KeyDecoder::kRefused;
    decoder.add_sequence(sequence, key);
  }
}

class TerminalBackend : public Backend {
 public:
  TerminalBackend(SCREEN* screen, Capabilities caps)
      : screen_(screen),
        caps_(caps),
        decoder_(caps.unicode ? KeyDecoder::Charset::kUtf8 : KeyDecoder::Charset::kLocale) {
    add_listed_keys(decoder_);
  }
  ~TerminalBackend() override {
    // The size message is the backend's own: it goes with the backend.
    if (too_small()) {
      werase(stdscr);
      wnoutrefresh(stdscr);
      doupdate();
    }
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
  enum class Input { kNone, kBytes, kEnded };

  bool too_small() const { return LINES < kRows || COLS < kCols; }
  void draw_cell(int row, int col, const Cell& cell);
  attr_t attributes(std::uint8_t attr, short& pair);
  void show_size_message();
  void act_on_signals();
  void take_size();
  void stop_for_shell();
  int take_key();
  Input wait_for_input(Clock::time_point until);

  SCREEN* screen_;
  Capabilities caps_;
  KeyDecoder decoder_;
  Clock::time_point last_byte_{};  // when the bytes the decoder holds last grew
  ScreenImage image_;              // the image as last presented
  ScreenImage shown_;              // what the terminal shows of it
  bool redraw_all_ = true;
  int cursor_state_ = -1;  // curs_set value in force
  short pairs_[16][8] = {};
  short next_pair_ = 1;
  Clock::time_point quiet_until_{};  // key tests until then find nothing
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

// A cell as Unicode on a UTF-8 terminal; elsewhere as the locale's own character where it
// has one, box lines through the terminal's line-drawing set, the rest as nearest ASCII.
void TerminalBackend::draw_cell(int row, int col, const Cell& cell) {
  short pair = 0;
  attr_t a = attributes(cell.attr, pair);
  wchar_t text[2] = {static_cast<wchar_t>(cp437_to_unicode(cell.ch)), 0};
  if (!caps_.unicode && (text[0] >= 0x80 || cell.ch < 0x20)) {
    char bytes[MB_LEN_MAX];
    std::mbstate_t state{};
    if (const chtype line = line_drawing(cell.ch)) {
      text[0] = static_cast<wchar_t>(line & A_CHARTEXT);
      a |= line & A_ATTRIBUTES;
    } else if (cell.ch < 0x20 || std::wcrtomb(bytes, text[0], &state) == static_cast<size_t>(-1)) {
      text[0] = ascii_stand_in(cell.ch);
    }
  }
  cchar_t cc;
  setcchar(&cc, text, a, pair, nullptr);
  mvwadd_wch(stdscr, row, col, &cc);
}

void TerminalBackend::show_size_message() {
  werase(stdscr);
  const std::string message[] = {
      "This program needs a terminal of at least 80 x 25.",
      "This one is " + std::to_string(COLS) + " x " + std::to_string(LINES) +
          ": please make it larger,",
      "or press Esc or Ctrl-C to leave the program.",
  };
  constexpr int kMessageRows = static_cast<int>(std::size(message));
  for (int i = 0; i < kMessageRows; ++i) {
    const int len = static_cast<int>(message[i].size());
    mvwaddnstr(stdscr, LINES / 2 - 1 + i, COLS > len ? (COLS - len) / 2 : 0, message[i].c_str(),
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

void TerminalBackend::act_on_signals() {
  if (resized) {
    resized = 0;
    take_size();
  }
  if (stop_asked) {
    stop_asked = 0;
    stop_for_shell();
  }
  if (continued) {
    continued = 0;
    resume();
  }
}

// The terminal's size as it is now, and the screen drawn again for it.
void TerminalBackend::take_size() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    resize_term(size.ws_row, size.ws_col);
  }
  resume();
}

// Ctrl-Z: the terminal as it was before the program, the process group stopped as the
// terminal's own suspend character would stop it; after the shell's fg, the screen again.
void TerminalBackend::stop_for_shell() {
  if (!caps_.job_control) {
    beep();
    return;
  }
  suspend();
  set_handler(SIGTSTP, SIG_DFL);
  kill(0, SIGTSTP);
  set_handler(SIGTSTP, on_stop);
  continued = 0;
  resized = 0;
  take_size();
}

// The next key the decoder has whole; refused input beeps, Ctrl-Z stops the program, and
// while the terminal is too small only Esc and Ctrl-C count: they end the program as a
// break does. KEY_NONE when there is none.
int TerminalBackend::take_key() {
  for (;;) {
    const int key = decoder_.next();
    if (key == bios::kNone) return key;
    if (key == KeyDecoder::kRefused) {
      beep();
    } else if (key == bios::kCtrlZ) {
      stop_for_shell();
    } else if (!too_small()) {
      return key;
    } else if (key == bios::kEsc || key == bios::kCtrlC) {
      platform::raise_break();
      return bios::kNone;
    }
  }
}

// Waits until bytes arrive (given to the decoder), until the time given, or until a signal.
TerminalBackend::Input TerminalBackend::wait_for_input(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
  if (ready < 0) return errno == EINTR ? Input::kNone : Input::kEnded;
  if (ready == 0) return Input::kNone;
  if (!(fd.revents & POLLIN)) return Input::kEnded;  // hung up
  char bytes[256];
  const ssize_t got = ::read(STDIN_FILENO, bytes, sizeof bytes);
  if (got < 0) return errno == EINTR || errno == EAGAIN ? Input::kNone : Input::kEnded;
  if (got == 0) return Input::kEnded;
  decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(got)));
  last_byte_ = Clock::now();
  return Input::kBytes;
}

int TerminalBackend::read_key(int timeout_ms) {
  const auto started = Clock::now();
  if (timeout_ms == 0 && started < quiet_until_ && !decoder_.pending()) return bios::kNone;
  const auto deadline = started + std::chrono::milliseconds(std::max(timeout_ms, 0));
  for (;;) {
    act_on_signals();
    const int key = take_key();
    if (key != bios::kNone) return key;
    if (platform::break_pending()) return bios::kNone;
    const auto now = Clock::now();
    const auto esc_expiry = last_byte_ + std::chrono::milliseconds(caps_.esc_delay);
    if (decoder_.pending() && now >= esc_expiry) {
      decoder_.expire();
      continue;
    }
    auto until = timeout_ms < 0 ? now + std::chrono::milliseconds(kBlockingSlice) : deadline;
    if (decoder_.pending()) until = std::min(until, esc_expiry);
    const Input input = wait_for_input(until);
    if (input == Input::kEnded) return -1;
    if (input == Input::kBytes || timeout_ms < 0) continue;
    if (decoder_.pending() && Clock::now() >= esc_expiry) continue;
    if (Clock::now() >= deadline) {
      if (timeout_ms == 0 && !decoder_.pending()) quiet_until_ = Clock::now() + kQuietTest;
      return bios::kNone;
    }
  }
}

}  // namespace

std::string terminal_refusal() {
  return refusal;
}

std::unique_ptr<Backend> make_terminal_backend() {
  refusal.clear();
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) return nullptr;
  refusal = terminal_type_refusal(std::getenv("TERM"));
  if (!refusal.empty()) return nullptr;
  std::setlocale(LC_ALL, "");
  Capabilities caps;
  caps.unicode = utf8_locale();
  caps.esc_delay = esc_delay_ms(std::getenv("ESCDELAY"));
  struct sigaction stop {};
  sigaction(SIGTSTP, nullptr, &stop);
  caps.job_control = stop.sa_handler != SIG_IGN;
  SCREEN* screen = newterm(nullptr, stdout, stdin);
  if (!screen) {
    refusal = "the terminal could not be started; set TERM, e.g. TERM=xterm-256color";
    return nullptr;
  }
  set_term(screen);
  drop_screen_switching();
  raw();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  scrollok(stdscr, FALSE);
  // Ours in place of the ones newterm installed: nothing but a flag in a handler.
  set_handler(SIGWINCH, on_resize);
  set_handler(SIGCONT, on_continue);
  if (caps.job_control) set_handler(SIGTSTP, on_stop);
  const char* no_colour = std::getenv("NO_COLOR");
  if (has_colors() && !(no_colour && *no_colour)) {
    start_color();
    caps.colour = true;
    caps.bright_colours = COLORS >= 16;
  }
  return std::make_unique<TerminalBackend>(screen, caps);
}

}  // namespace tw
