// The kit's core: screen cells, the window stack, text output, keyboard, hot keys and the
// help category stack.
#include "textwin/textwin.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"
#include "textwin/kit_internal.h"

namespace tw {
namespace {

using Clock = std::chrono::steady_clock;
// Keeps long work that tests for keys from presenting the screen more than about 30 times a
// second.
constexpr auto kThrottle = std::chrono::milliseconds(33);

// Box characters of code page 437: corners top-left, top-right, bottom-left, bottom-right,
// then horizontal and vertical lines.
struct BoxChars {
  std::uint8_t tl, tr, bl, br, h, v;
};
constexpr BoxChars kSingleBox = {0xDA, 0xBF, 0xC0, 0xD9, 0xC4, 0xB3};
constexpr BoxChars kDoubleBox = {0xC9, 0xBB, 0xC8, 0xBC, 0xCD, 0xBA};

struct Window {
  int top = 0, left = 0, bottom = 0, right = 0;  // outer edges, border included
  int border = BORDER_NONE;
  std::uint8_t attr = 0x07;  // interior attribute as given
  // Counted from the interior's top left corner. After win_puts either may lie just past the
  // interior, until the next character wraps or scrolls.
  int cursor_row = 0, cursor_col = 0;
  bool shadow = false;
  detail::HelpState help;    // the help categories in force when the window was opened
  Cell saved[kRows][kCols];  // the cells beneath, window and shadow area, at screen positions

  int inner_top() const { return border == BORDER_NONE ? top : top + 1; }
  int inner_left() const { return border == BORDER_NONE ? left : left + 1; }
  int inner_bottom() const { return border == BORDER_NONE ? bottom : bottom - 1; }
  int inner_right() const { return border == BORDER_NONE ? right : right - 1; }
  // Edges are inclusive, hence the + 1: a bordered window from row 5 to row 10 has interior rows 6
  // to 9, which makes 4.
  int rows() const { return inner_bottom() - inner_top() + 1; }
  int cols() const { return inner_right() - inner_left() + 1; }
};

// A slot whose key is KEY_NONE is free.
struct HotKey {
  int key = KEY_NONE;
  HotKeyRoutine routine = nullptr;
};

// All state of the kit, in one object without locking. Windows form a stack in which the first
// window_count entries are open and the last of them is the current one; help_stack uses
// help_depth in the same way.
struct Kit {
  std::unique_ptr<Backend> backend;
  bool mono = false;
  ScreenImage image;
  Window windows[kMaxWindows];
  int window_count = 0;
  HotKey hotkeys[kMaxHotKeys];
  int help_stack[kMaxHelpDepth] = {};
  int help_depth = 0;
  detail::HelpDefinition help;
  int lookahead = KEY_NONE;  // a key that key_waiting found and key_read will return
  Clock::time_point last_flush;
};

Kit kit;

// The result points into a fixed array, so it stays valid while further windows open above it. It
// is null when no window is open, which callers must test.
Window* current() {
  return kit.window_count > 0 ? &kit.windows[kit.window_count - 1] : nullptr;
}

// Cells off the screen are dropped, so callers needn't clip to the screen. The attribute is mapped
// here; code that writes cells directly has to call map_attr itself.
void put_cell(int row, int col, std::uint8_t ch, std::uint8_t attr) {
  if (row < 0 || row >= kRows || col < 0 || col >= kCols) return;
  kit.image.cells[row][col] = Cell{ch, map_attr(attr)};
}

// Puts the screen cursor where the current window's cursor is.
void sync_cursor() {
  const Window* w = current();
  if (!w) return;
  kit.image.cursor_row = w->inner_top() + std::clamp(w->cursor_row, 0, w->rows() - 1);
  kit.image.cursor_col = w->inner_left() + std::clamp(w->cursor_col, 0, w->cols() - 1);
}

// Writes text on one screen row from col, not beyond last_col.
void put_text(int row, int col, int last_col, std::uint8_t attr, std::string_view text) {
  for (char c : text) {
    if (col > last_col) break;
    put_cell(row, col++, static_cast<std::uint8_t>(c), attr);
  }
}

void draw_border(const Window& w, std::uint8_t attr) {
  const BoxChars& b = w.border == BORDER_DOUBLE ? kDoubleBox : kSingleBox;
  // The edge loops leave out the corners, which are put last with their own characters.
  for (int c = w.left + 1; c < w.right; ++c) {
    put_cell(w.top, c, b.h, attr);
    put_cell(w.bottom, c, b.h, attr);
  }
  for (int r = w.top + 1; r < w.bottom; ++r) {
    put_cell(r, w.left, b.v, attr);
    put_cell(r, w.right, b.v, attr);
  }
  put_cell(w.top, w.left, b.tl, attr);
  put_cell(w.top, w.right, b.tr, attr);
  put_cell(w.bottom, w.left, b.bl, attr);
  put_cell(w.bottom, w.right, b.br, attr);
}

// The screen area a window may change: the window and, one row lower and two columns
// further right, its shadow.
int saved_bottom(const Window& w) {
  // A shadow that would fall off the screen is cut at its edge, so the loops over this area stay
  // within the cell arrays.
  return std::min(w.bottom + 1, kRows - 1);
}
int saved_right(const Window& w) {
  return std::min(w.right + 2, kCols - 1);
}

// Tells shadow from untouched cells beside it. For a window on rows 5 to 10 and columns 10 to 30,
// the shadow is row 11 from column 12 to 32, and columns 31 and 32 on rows 6 to 10. The second
// test sets no limit on the right; callers stop at saved_right.
bool in_shadow(const Window& w, int row, int col) {
  if (row > w.bottom) return col >= w.left + 2 && col <= w.right + 2;
  return row > w.top && col > w.right;
}

// Clips an area in window coordinates to the interior; false when nothing is left.
bool clip(const Window& w, int& top, int& left, int& bottom, int& right) {
  top = std::max(top, 0);
  left = std::max(left, 0);
  bottom = std::min(bottom, w.rows() - 1);
  right = std::min(right, w.cols() - 1);
  return top <= bottom && left <= right;
}

// Writes text on an edge row (Window::top or Window::bottom) of the current window from col,
// inside its corners.
void edge_text(int Window::*edge, std::string_view text, int col, std::uint8_t attr) {
  Window* w = current();
  if (!w || col < 0) return;
  // The column counts from the window's outer left edge, so with a border column 1 is the first
  // one beside the corner. The last column stops short of the right corner.
  const int last = w->border == BORDER_NONE ? w->right : w->right - 1;
  put_text(w->*edge, w->left + col, last, attr, text);
}

// Acts on input that has ended: a break, and Esc for a caller that is still running.
int input_ended() {
  platform::raise_break();
  platform::poll_break();
  return KEY_ESC;
}

// One key from the backend (KEY_NONE when none within timeout_ms), after acting on a
// pending break and showing the screen.
int backend_key(int timeout_ms) {
  // Breaks are acted on first, even when a key is already held in lookahead.
  platform::poll_break();
  // A key test runs between steps of long work: show the screen at a bounded rate there.
  if (timeout_ms == 0) {
    flush_throttled();
  } else {
    flush();
  }
  // The held key was read earlier than anything still in the backend, so it goes first to keep the
  // typing order.
  if (kit.lookahead != KEY_NONE) {
    int key = kit.lookahead;
    kit.lookahead = KEY_NONE;
    return key;
  }
  // Without a backend no key can ever come, so this counts as ended input; otherwise key_read
  // would loop for good.
  if (!kit.backend) return input_ended();
  int key = kit.backend->read_key(timeout_ms);
  return key == -1 ? input_ended() : key;
}

// Runs the help key or a hot key; true when the key was taken.
bool dispatch(int key) {
  // The help key is tested first and so wins over a hot key bound to the same key.
  if (kit.help.defined && key == kit.help.key) {
    help_show();
    return true;
  }
  return detail::run_hotkey(key);
}

}  // namespace

// ---- Start and screen.

void init(std::unique_ptr<Backend> backend) {
  // Clears windows, hot keys and help left from an earlier session before the new backend goes in.
  shutdown();
  kit.backend = std::move(backend);
  // Must be set before clear_screen, which maps its attribute by it.
  kit.mono = kit.backend && kit.backend->monochrome();
  clear_screen();
  kit.image.cursor_row = kit.image.cursor_col = 0;
  kit.image.cursor_visible = true;
  // Forgets when the earlier session last showed its screen, so that its time doesn't hold back
  // the first throttled flush.
  kit.last_flush = Clock::time_point{};
}

// Windows are dropped without putting back the cells beneath them; the image keeps its contents
// until init clears it.
void shutdown() {
  kit.backend.reset();
  kit.mono = false;
  kit.window_count = 0;
  for (HotKey& h : kit.hotkeys) h = HotKey{};
  kit.help_depth = 0;
  kit.help = detail::HelpDefinition{};
  kit.lookahead = KEY_NONE;
  detail::help_window_reset();
  detail::form_reset();
}

bool active() {
  return kit.backend != nullptr;
}
Backend* backend() {
  return kit.backend.get();
}
bool monochrome() {
  return kit.mono;
}

// On a monochrome screen light backgrounds become reverse video, and the rest become normal or
// bright text; blink is kept. For example 0x1E gives 0x0F, and 0xB0 gives 0xF0. Mapping a result
// again leaves it unchanged, so cells that are already mapped can be copied or mapped once more.
std::uint8_t map_attr(std::uint8_t attr) {
  if (!kit.mono) return attr;
  const std::uint8_t blink = attr & 0x80;
  switch ((attr >> 4) & 0x07) {
    case 2:  // green
    case 3:  // cyan
    case 6:  // brown
    case 7:  // grey
      return blink | 0x70;
    default:
      return blink | ((attr & 0x08) ? 0x0F : 0x07);
  }
}

void flush() {
  sync_cursor();
  kit.last_flush = Clock::now();
  if (kit.backend) kit.backend->present(kit.image);
}

void flush_throttled() {
  // A skipped flush loses nothing: the changes stay in the image and appear with the next one.
  if (Clock::now() - kit.last_flush >= kThrottle) flush();
}

void suspend() {
  // Shows pending output while the backend still has the terminal; resume does the reverse and
  // presents only after the backend is back.
  flush();
  if (kit.backend) kit.backend->suspend();
}

void resume() {
  if (kit.backend) kit.backend->resume();
  flush();
}

// The reference is to the live image, so later output changes what the caller sees through it.
const ScreenImage& screen() {
  sync_cursor();
  return kit.image;
}

std::string screen_text(int row, int col, int len) {
  std::string text;
  if (row < 0 || row >= kRows) return text;
  // Columns off the screen are left out, not padded, so the result can be shorter than len: col -2
  // with len 5 gives columns 0 to 2.
  for (int c = std::max(col, 0); c < std::min(col + len, kCols); ++c) {
    text += static_cast<char>(kit.image.cells[row][c].ch);
  }
  return text;
}

// Gives the attribute as stored, which on a monochrome screen is the mapped one; 0 off the screen.
std::uint8_t screen_attr(int row, int col) {
  if (row < 0 || row >= kRows || col < 0 || col >= kCols) return 0;
  return kit.image.cells[row][col].attr;
}

// ---- Windows.

int win_open(int top, int left, int bottom, int right, int border, std::uint8_t border_attr,
             std::uint8_t interior_attr) {
  // Refusals return 0 and change nothing. Otherwise the result is the new number of open windows,
  // so the first window gets 1.
  if (kit.window_count >= kMaxWindows) return 0;
  if (border != BORDER_SINGLE && border != BORDER_DOUBLE && border != BORDER_NONE) return 0;
  const int min_size = border == BORDER_NONE ? 0 : 2;  // a border needs an interior
  if (top < 0 || left < 0 || bottom >= kRows || right >= kCols || bottom - top < min_size ||
      right - left < min_size) {
    return 0;
  }
  Window& w = kit.windows[kit.window_count];
  w.top = top;
  w.left = left;
  w.bottom = bottom;
  w.right = right;
  w.border = border;
  w.attr = interior_attr;
  w.cursor_row = w.cursor_col = 0;
  w.shadow = false;
  w.help = detail::help_state();
  // The shadow area is saved as well, because win_shadow may be called at any time later. Saving
  // has to come before the border and interior are drawn.
  for (int r = top; r <= saved_bottom(w); ++r) {
    for (int c = left; c <= saved_right(w); ++c) w.saved[r][c] = kit.image.cells[r][c];
  }
  ++kit.window_count;
  if (border != BORDER_NONE) draw_border(w, border_attr);
  for (int r = w.inner_top(); r <= w.inner_bottom(); ++r) {
    for (int c = w.inner_left(); c <= w.inner_right(); ++c) put_cell(r, c, ' ', interior_attr);
  }
  return kit.window_count;
}

bool win_close() {
  Window* w = current();
  if (!w) return false;
  for (int r = w->top; r <= saved_bottom(*w); ++r) {
    for (int c = w->left; c <= saved_right(*w); ++c) {
      // Cells outside the window were changed by it only if it cast a shadow, so they are put back
      // only then. Saved cells fit the screen because the newest window closes first.
      const bool in_window = r <= w->bottom && c <= w->right;
      if (in_window || (w->shadow && in_shadow(*w, r, c))) kit.image.cells[r][c] = w->saved[r][c];
    }
  }
  --kit.window_count;
  // Undoes help categories that the window's code pushed, popped or set.
  detail::help_restore(w->help);
  return true;
}

int win_count() {
  return kit.window_count;
}

void win_shadow(std::uint8_t attr) {
  Window* w = current();
  if (!w) return;
  w->shadow = true;
  for (int r = w->top; r <= saved_bottom(*w); ++r) {
    for (int c = w->left; c <= saved_right(*w); ++c) {
      if ((r > w->bottom || c > w->right) && in_shadow(*w, r, c)) {
        // Only the attribute changes, so the text beneath shows through the shadow.
        kit.image.cells[r][c].attr = map_attr(attr);
      }
    }
  }
}

void win_title(std::string_view text, int col, std::uint8_t attr) {
  edge_text(&Window::top, text, col, attr);
}

void win_bottom_text(std::string_view text, int col, std::uint8_t attr) {
  edge_text(&Window::bottom, text, col, attr);
}

// With no window open, these queries answer for the whole screen: its size, attribute 0x07 and
// cursor position 0, 0.
std::uint8_t win_attr() {
  return current() ? current()->attr : 0x07;
}
int win_rows() {
  return current() ? current()->rows() : kRows;
}
int win_cols() {
  return current() ? current()->cols() : kCols;
}
int win_cursor_row() {
  return current() ? current()->cursor_row : 0;
}
int win_cursor_col() {
  return current() ? current()->cursor_col : 0;
}

// Positions count from the interior. A row outside it or a negative column prints nothing, while
// text that is too long is cut at the right. The window's cursor does not move.
void win_print_at(int row, int col, std::uint8_t attr, std::string_view text) {
  Window* w = current();
  if (!w || row < 0 || row >= w->rows() || col < 0) return;
  put_text(w->inner_top() + row, w->inner_left() + col, w->inner_right(), attr, text);
}

void win_print_texts(std::span<const PlacedText> texts) {
  for (const PlacedText& t : texts) win_print_at(t.row, t.col, t.attr, t.text);
}

void win_print_centred(int row, std::uint8_t attr, std::string_view text) {
  const int len = static_cast<int>(text.size());
  // In 20 columns a text of 5 starts at 10 - 2 = 8. Text wider than the window starts at column 0
  // and loses its end.
  win_print_at(row, std::max(win_cols() / 2 - len / 2, 0), attr, text);
}

void win_goto(int row, int col) {
  Window* w = current();
  if (!w) return;
  w->cursor_row = std::clamp(row, 0, w->rows() - 1);
  w->cursor_col = std::clamp(col, 0, w->cols() - 1);
}

void win_puts(std::string_view text) {
  Window* w = current();
  if (!w) return;
  for (char c : text) {
    if (c == '\n') {
      w->cursor_col = 0;
      ++w->cursor_row;
      continue;
    }
    // Wrapping waits for the next character, so a line that exactly fills the width and then ends
    // in a newline takes one row, not two.
    if (w->cursor_col >= w->cols()) {
      w->cursor_col = 0;
      ++w->cursor_row;
    }
    // Scrolling waits too, so a final newline doesn't push the top row out yet. With 10 rows and
    // the cursor on row 9, two newlines give row 11; the next character scrolls by 11 - 10 + 1 = 2
    // and lands on row 9.
    if (w->cursor_row >= w->rows()) {
      win_scroll(0, 0, w->rows() - 1, w->cols() - 1, w->cursor_row - w->rows() + 1);
      w->cursor_row = w->rows() - 1;
    }
    put_cell(w->inner_top() + w->cursor_row, w->inner_left() + w->cursor_col,
             static_cast<std::uint8_t>(c), w->attr);
    ++w->cursor_col;
  }
}

void win_printf(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  const int len = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // vsnprintf returns the full length even when it cut the text, so the length is limited to the
  // 1023 characters that the buffer holds. An error or empty result prints nothing.
  if (len > 0) win_puts(std::string_view(text, std::min<std::size_t>(len, sizeof text - 1)));
}

void win_fill(int top, int left, int bottom, int right, std::uint8_t ch, std::uint8_t attr) {
  Window* w = current();
  if (!w || !clip(*w, top, left, bottom, right)) return;
  for (int r = top; r <= bottom; ++r) {
    for (int c = left; c <= right; ++c) put_cell(w->inner_top() + r, w->inner_left() + c, ch, attr);
  }
}

// Positive lines move the text up, negative ones down; uncovered rows become blanks in the
// window's attribute. The area is clipped to the interior first.
void win_scroll(int top, int left, int bottom, int right, int lines) {
  Window* w = current();
  if (!w || lines == 0 || !clip(*w, top, left, bottom, right)) return;
  const int height = bottom - top + 1;
  const Cell blank{' ', map_attr(w->attr)};
  auto row_of = [&](int r) { return kit.image.cells[w->inner_top() + r] + w->inner_left(); };
  if (lines > 0) {
    for (int r = top; r <= bottom; ++r) {
      for (int c = left; c <= right; ++c) {
        row_of(r)[c] = r + lines <= bottom && lines < height ? row_of(r + lines)[c] : blank;
      }
    }
  } else {
    // Moving down needs the opposite order, for the same reason.
    for (int r = bottom; r >= top; --r) {
      for (int c = left; c <= right; ++c) {
        row_of(r)[c] = r + lines >= top && -lines < height ? row_of(r + lines)[c] : blank;
      }
    }
  }
}

// Blanks the image only: open windows stay open, and closing one still puts back the cells it
// saved.
void clear_screen() {
  for (auto& row : kit.image.cells) {
    for (Cell& cell : row) cell = Cell{' ', map_attr(0x07)};
  }
}

void cursor_hide() {
  kit.image.cursor_visible = false;
}
void cursor_show() {
  kit.image.cursor_visible = true;
}

void beep() {
  if (kit.backend) kit.backend->beep();
}

// ---- Keyboard.

bool key_waiting() {
  for (;;) {
    int key = backend_key(0);
    if (key == KEY_NONE) return false;
    // A key that ran help or a hot key is used up, so the loop looks for another one before it
    // answers.
    if (dispatch(key)) continue;
    // Kept for the next read, so testing for a key doesn't consume it.
    kit.lookahead = key;
    return true;
  }
}

int key_read() {
  for (;;) {
    int key = backend_key(-1);
    if (key == KEY_NONE || dispatch(key)) continue;
    return key;
  }
}

int key_wait_fresh() {
  // Drops keys typed ahead, so that only a key pressed from now on can answer.
  key_flush();
  return key_read();
}

// Keys are thrown away without dispatch, so a hot key among them does not run.
void key_flush() {
  platform::poll_break();
  kit.lookahead = KEY_NONE;
  while (kit.backend) {
    int key = kit.backend->read_key(0);
    if (key == KEY_NONE) break;
    if (key == -1) {
      input_ended();
      break;
    }
  }
}

void hotkey_bind(int key, HotKeyRoutine routine) {
  HotKey* free_slot = nullptr;
  for (HotKey& h : kit.hotkeys) {
    if (h.key == key) {
      h.routine = routine;
      return;
    }
    // The free slot is only noted here, since the key may still be bound further on; this keeps
    // each key in one slot. When the table is full, a new key is not bound.
    if (h.key == KEY_NONE && !free_slot) free_slot = &h;
  }
  if (free_slot) *free_slot = HotKey{key, routine};
}

void hotkey_unbind(int key) {
  for (HotKey& h : kit.hotkeys) {
    if (h.key == key) h = HotKey{};
  }
}

// ---- Help categories.

void help_define(std::string_view file, int help_key, std::uint8_t window_attr,
                 std::uint8_t text_attr, std::uint8_t select_attr, std::uint8_t bar_attr,
                 HelpOpenRoutine open_routine) {
  kit.help = detail::HelpDefinition{true,      std::string(file), help_key, window_attr,
                                    text_attr, select_attr,       bar_attr, open_routine};
}

void help_push(int category) {
  if (kit.help_depth < kMaxHelpDepth) {
    kit.help_stack[kit.help_depth++] = category;
  } else {
    // At full depth the new category replaces the top one, so help_current still gives the latest.
    kit.help_stack[kMaxHelpDepth - 1] = category;
  }
}

void help_pop() {
  if (kit.help_depth > 0) --kit.help_depth;
}

void help_set(int category) {
  if (kit.help_depth == 0) {
    help_push(category);
  } else {
    kit.help_stack[kit.help_depth - 1] = category;
  }
}

// 0 stands for no category in force.
int help_current() {
  return kit.help_depth > 0 ? kit.help_stack[kit.help_depth - 1] : 0;
}

namespace detail {

const HelpDefinition& help_definition() {
  return kit.help;
}

HelpState help_state() {
  return HelpState{kit.help_depth, help_current()};
}

// Depth and top entry suffice as long as the entries below the top are unchanged. If a window
// opened at depth 2 with category 5 on top, closing it brings back both, even after help_set.
void help_restore(HelpState state) {
  kit.help_depth = state.depth;
  if (state.depth > 0) kit.help_stack[state.depth - 1] = state.top;
}

// Skips dispatch, so the help key and hot keys reach the caller as ordinary keys.
int read_plain_key() {
  for (;;) {
    int key = backend_key(-1);
    if (key != KEY_NONE) return key;
  }
}

bool run_hotkey(int key) {
  for (const HotKey& h : kit.hotkeys) {
    // The KEY_NONE test keeps free slots from matching. The routine runs inside the key call that
    // found the key, so that call goes on only when it returns.
    if (h.key == key && h.key != KEY_NONE && h.routine) {
      h.routine();
      return true;
    }
  }
  return false;
}

}  // namespace detail
}  // namespace tw
