// The text-window kit: a 25 x 80 screen of code-page-437 cells with PC attributes, a stack
// of windows, keyboard with hot keys, help, and data-entry forms. Program-wide state.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tw {

constexpr int kRows = 25;
constexpr int kCols = 80;
constexpr int kMaxWindows = 24;
constexpr int kMaxHotKeys = 16;
constexpr int kMaxHelpDepth = 16;
constexpr int kMaxFormFields = 24;

// BIOS key words (scan code x 256 + character).
enum Key : int {
  KEY_NONE = 0,
  KEY_ESC = 0x011B,
  KEY_ENTER = 0x1C0D,
  KEY_CTRL_ENTER = 0x1C0A,
  KEY_CTRL_C = 0x2E03,
  KEY_TAB = 0x0F09,
  KEY_SHIFT_TAB = 0x0F00,
  KEY_BACKSPACE = 0x0E08,
  KEY_F1 = 0x3B00,
  KEY_F2 = 0x3C00,
  KEY_F3 = 0x3D00,
  KEY_F4 = 0x3E00,
  KEY_F5 = 0x3F00,
  KEY_F6 = 0x4000,
  KEY_F7 = 0x4100,
  KEY_F8 = 0x4200,
  KEY_F9 = 0x4300,
  KEY_F10 = 0x4400,
  KEY_F11 = 0x8500,
  KEY_F12 = 0x8600,
  KEY_HOME = 0x4700,
  KEY_UP = 0x4800,
  KEY_PGUP = 0x4900,
  KEY_LEFT = 0x4B00,
  KEY_RIGHT = 0x4D00,
  KEY_END = 0x4F00,
  KEY_DOWN = 0x5000,
  KEY_PGDN = 0x5100,
  KEY_INSERT = 0x5200,
  KEY_DELETE = 0x5300,
};

struct Cell {
  std::uint8_t ch = ' ';     // code-page-437 character
  std::uint8_t attr = 0x07;  // PC attribute: background high nibble, foreground low, bit 7 blink
};

// What a backend sees of the kit's screen when it presents it.
struct ScreenImage {
  Cell cells[kRows][kCols];
  int cursor_row = 0;
  int cursor_col = 0;
  bool cursor_visible = true;
};

// Display and input strategy. The kit owns the screen cells; a backend shows them and
// delivers keys.
class Backend {
 public:
  virtual ~Backend() = default;
  // Shows the screen image (the terminal backend draws what changed).
  virtual void present(const ScreenImage& image) = 0;
  // A key word, KEY_NONE when none arrives within timeout_ms (-1 waits for ever), or -1
  // when the input has ended (the terminal went away, or a script ran out of keys).
  virtual int read_key(int timeout_ms) = 0;
  // True when the display has no colours (the monochrome attribute mapping applies).
  virtual bool monochrome() const = 0;
  virtual void beep() = 0;
  // Gives the terminal back (modes restored, screen left as it is) and takes it again,
  // around a child program or before the program is replaced.
  virtual void suspend() = 0;
  virtual void resume() = 0;
};

// The ncursesw backend; nullptr when standard input/output is not a terminal, or when the
// terminal type cannot serve (terminal_refusal then says why). Monochrome when the
// terminal has no colours or NO_COLOR is set; the screen is drawn at the top left, and a
// terminal smaller than 80 x 25 shows a message instead (every key but Esc and Ctrl-C is
// then ignored; those two end the program as a break does). Keys are read by KeyDecoder
// after the ESCDELAY environment variable's milliseconds (default 100); refused input
// beeps; Ctrl-Z gives the terminal back and stops the program until the shell continues
// it. No alternate screen is used.
std::unique_ptr<Backend> make_terminal_backend();
// Why the last make_terminal_backend gave nullptr although standard input and output are a
// terminal: a one-line message ("unknown terminal type ..."); "" otherwise.
std::string terminal_refusal();

// Starts the kit on a backend: screen blank (0x07), no windows, no hot keys, no help, no
// form, cursor shown. Also the kit's reset: everything from an earlier init is dropped.
void init(std::unique_ptr<Backend> backend);
// Stops the kit: the backend is released (terminal modes restored).
void shutdown();
bool active();
Backend* backend();
bool monochrome();
// The monochrome mapping of an attribute (identity on a colour display).
std::uint8_t map_attr(std::uint8_t attr);
// Shows what was written since the last flush. Called by key reads and key tests; during
// long work flush_throttled limits it to about 30 times a second.
void flush();
void flush_throttled();
void suspend();
void resume();

// The screen as the kit holds it (attributes already mapped).
const ScreenImage& screen();

// ---- Windows. Coordinates are screen rows and columns, border included. Positions
// inside a window count from the first cell inside its border.
enum Border : int { BORDER_SINGLE = 0, BORDER_DOUBLE = 1, BORDER_NONE = 5 };

// Opens a window on top of the stack and makes it current; the interior is filled with
// blanks in interior_attr and the cursor put at (0, 0). Returns a handle >= 1, or 0 when
// it cannot be opened (bad coordinates or the stack is full).
int win_open(int top, int left, int bottom, int right, int border, std::uint8_t border_attr,
             std::uint8_t interior_attr);
// Closes the current window, restoring the cells beneath it; the previous window becomes
// current again with its cursor and help category. Returns false when none is open.
bool win_close();
// Number of open windows.
int win_count();
// Adds a shadow (2 columns on the right, 1 row below) in attr to the current window.
void win_shadow(std::uint8_t attr);
// Title on the top border at column offset col from the window's left edge.
void win_title(std::string_view text, int col, std::uint8_t attr);
// Text on the bottom border at column offset col from the window's left edge.
void win_bottom_text(std::string_view text, int col, std::uint8_t attr);
// Current window's interior attribute, size and cursor.
std::uint8_t win_attr();
int win_rows();
int win_cols();
int win_cursor_row();
int win_cursor_col();

// Text at a window position; cut at the window's right edge. The cursor does not move.
void win_print_at(int row, int col, std::uint8_t attr, std::string_view text);
// One fixed text of a screen layout, at a window position.
struct PlacedText {
  int row;
  int col;
  std::uint8_t attr;
  const char* text;
};
// Writes each text of a layout table with win_print_at.
void win_print_texts(std::span<const PlacedText> texts);
// Text centred on a window row: first column = width / 2 - length / 2.
void win_print_centred(int row, std::uint8_t attr, std::string_view text);
void win_goto(int row, int col);
// Text at the window cursor in the window attribute; "\n" moves to the start of the next
// row; text wraps at the right edge, and a character below the last row scrolls the
// window up first. The cursor ends after the text (it may rest just past the last column
// or row until the next character moves it on).
void win_puts(std::string_view text);
// printf-style text at the window cursor, as win_puts.
void win_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Fills an area (window rows and columns, inclusive) with ch in attr.
void win_fill(int top, int left, int bottom, int right, std::uint8_t ch, std::uint8_t attr);
// Scrolls an area up (lines > 0) or down (lines < 0); new lines are blanks in the window
// attribute.
void win_scroll(int top, int left, int bottom, int right, int lines);
// Clears the whole screen to blanks in 0x07 and closes no window.
void clear_screen();

void cursor_hide();
void cursor_show();
void beep();

// ---- Keyboard. Every read and test also acts on a pending break (platform layer) and
// treats input that has ended as a break.
// True when a key is waiting (hot keys waiting are run and not reported).
bool key_waiting();
// Waits for a key; hot keys and the help key are run inside the read and not returned.
int key_read();
// Discards type-ahead, then waits for one key as key_read.
int key_wait_fresh();
// Discards every key that is waiting.
void key_flush();
using HotKeyRoutine = void (*)();
// Binds key to routine (replacing an earlier binding of the key); at most kMaxHotKeys
// keys are bound, further bindings are ignored.
void hotkey_bind(int key, HotKeyRoutine routine);
void hotkey_unbind(int key);
// The key word a typed character gives on a US keyboard (scan code x 256 + character):
// 'a' 0x1E61, Ctrl-C (3) 0x2E03, CR Enter, LF Ctrl-Enter, BS and DEL Backspace, ESC Esc;
// characters from 0x80 up (code page 437) have scan code 0.
int key_for_char(unsigned char c);

// ---- Help. The help file format is documented in help_file.h.
using HelpOpenRoutine = void (*)();
// Defines the help facility: file, help key and the window's attributes; open_routine is
// called each time the help window has been opened (it is then the current window).
void help_define(std::string_view file, int help_key, std::uint8_t window_attr,
                 std::uint8_t text_attr, std::uint8_t select_attr, std::uint8_t bar_attr,
                 HelpOpenRoutine open_routine);
void help_push(int category);
void help_pop();
// Replaces the category on top of the stack.
void help_set(int category);
int help_current();
// Shows the help window for the current category until Esc (what the help key does).
void help_show();

// ---- Forms.
// Picture characters: 'W' a file-name character or wildcard, '#' a digit, '*' any
// printable character; text between single quotes is a literal, shown but not typed.
// A field's buffer holds one character for each non-literal position.
enum Conversion : int { CONVERT_NONE = 0, CONVERT_UPPER = 1 };
// The form's key routine, called in place of the kit's key read: it returns the key to
// act on and may set end_now to end the form at once with that key.
using FormKeyRoutine = int (*)(bool& end_now);

// Starts a form on the current window; fields are shown in inactive_attr, the field
// being edited in active_attr.
void form_begin(std::uint8_t inactive_attr, std::uint8_t active_attr);
// Adds a field at a window position editing buffer (not NUL-terminated: exactly as many
// characters as the picture has input positions).
void form_field(int row, int col, char* buffer, std::string_view picture, int conversion,
                int help_category);
void form_key_routine(FormKeyRoutine routine);
// Edits the fields until Esc (buffers unchanged), Ctrl-Enter or Enter on the last field
// (edits stored in the buffers), or a key that the key routine ended the form with (edits
// stored). Returns the key that ended the form. The form is gone afterwards.
int form_read();
// The buffer's characters put in the picture's input positions with the picture's
// literals between them: ("123456", "**':'**':'**") gives "12:34:56".
std::string picture_text(std::string_view buffer, std::string_view picture);

// ---- For tests and tools: the screen as the kit holds it.
// len characters (code page 437 bytes) from a screen position, cut at the right edge.
std::string screen_text(int row, int col, int len);
std::uint8_t screen_attr(int row, int col);

}  // namespace tw
