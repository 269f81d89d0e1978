// Data-entry forms: fields with pictures on the current window, edited until the form ends.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "codepage/cp437.h"
#include "textwin/kit_internal.h"
#include "textwin/textwin.h"

namespace tw {
namespace {

// Runs one data-entry form at a time, held in file-wide state. form_begin clears it, so fields and
// a key routine must be set after that call; form_read then edits until the form is accepted or
// left with Esc. Each picture is parsed into the positions shown, and typing changes a copy of the
// field's text. The caller's buffers are written only on acceptance, all together, so Esc leaves
// them as they were. They are kept as pointers and must stay valid until form_read returns.
constexpr std::string_view kFileNameMarks = "_-.*?$~!#%&'()@^{}\\/:";

// One position of a field on the screen: a literal of the picture or an input position.
struct Position {
  char kind;     // 'W', '#', '*', or 0 for a literal
  char literal;  // the literal shown
};

// Only input positions have a character in edit, so edit and inputs keep the same length. The
// picture ##-## shows five positions, with inputs 0, 1, 3, 4 and an edit copy of four characters.
struct Field {
  int row = 0, col = 0;
  char* buffer = nullptr;
  std::vector<Position> shown;  // every position shown, literals included
  std::vector<int> inputs;      // index in shown of each input position
  std::string edit;             // the edit copy, one character for each input position
  int conversion = CONVERT_NONE;
  int help_category = 0;
};

struct Form {
  std::uint8_t inactive_attr = 0x07;
  std::uint8_t active_attr = 0x70;
  Field fields[kMaxFormFields];
  int count = 0;
  FormKeyRoutine key_routine = nullptr;
};

Form form;

// Quotes switch literal mode on and off and are not shown themselves: 'W'# gives a literal W and
// one digit position. An unclosed quote makes the rest literal.
std::vector<Position> parse_picture(std::string_view picture) {
  std::vector<Position> shown;
  bool quoted = false;
  for (char c : picture) {
    if (c == '\'') {
      quoted = !quoted;
    } else if (!quoted && (c == 'W' || c == '#' || c == '*')) {
      shown.push_back(Position{c, 0});
    } else {
      shown.push_back(Position{0, c});
    }
  }
  return shown;
}

bool accepts(char kind, unsigned char c) {
  switch (kind) {
    case '#':
      return c == ' ' || (c >= '0' && c <= '9');
    case 'W':  // DOS names may hold every code-page-437 character from 0x80 up
      return c == ' ' || c >= 0x80 || std::isalnum(c) ||
             kFileNameMarks.find(static_cast<char>(c)) != std::string_view::npos;
    default:
      return (c >= 0x20 && c < 0x7F) || c >= 0x80;
  }
}

// The character a key types, or -1 for a key that types none.
int typed_char(int key) {
  const int c = key & 0xFF;
  if (c >= 0x20 && c < 0x7F) return c;
  // From 0x80 up the high byte must be zero: 0x0082 types a character, while the same low byte
  // under a nonzero high byte types none.
  if (c >= 0x80 && (key >> 8) == 0) return c;
  return -1;
}

void draw_field(const Field& f, std::uint8_t attr) {
  std::string text;
  for (std::size_t i = 0, k = 0; i < f.shown.size(); ++i) {
    char c = f.shown[i].kind ? f.edit[k++] : f.shown[i].literal;
    // A NUL is only drawn as a blank; it stays in the edit copy and goes back to the buffer unless
    // edited.
    text += c == '\0' ? ' ' : c;
  }
  win_print_at(f.row, f.col, attr, text);
}

void store_edits() {
  for (int i = 0; i < form.count; ++i) {
    Field& f = form.fields[i];
    std::copy(f.edit.begin(), f.edit.end(), f.buffer);
  }
}

// Removes the character at pos, moving the rest of the field left.
void delete_at(std::string& edit, int pos) {
  edit.erase(pos, 1);
  edit.push_back(' ');
}

// Puts the help categories and the cursor back and drops the form, also when a hot key
// unwinds out of the form.
struct FormGuard {
  detail::HelpState help = detail::help_state();
  bool cursor_visible = screen().cursor_visible;
  ~FormGuard() {
    detail::help_restore(help);
    if (cursor_visible) {
      cursor_show();
    } else {
      cursor_hide();
    }
    detail::form_reset();
  }
};

}  // namespace

void form_begin(std::uint8_t inactive_attr, std::uint8_t active_attr) {
  detail::form_reset();
  form.inactive_attr = inactive_attr;
  form.active_attr = active_attr;
}

void form_field(int row, int col, char* buffer, std::string_view picture, int conversion,
                int help_category) {
  if (form.count >= kMaxFormFields || !buffer) return;
  Field& f = form.fields[form.count];
  f.row = row;
  f.col = col;
  f.buffer = buffer;
  f.shown = parse_picture(picture);
  f.inputs.clear();
  for (std::size_t i = 0; i < f.shown.size(); ++i) {
    if (f.shown[i].kind) f.inputs.push_back(static_cast<int>(i));
  }
  // Leaving before the count goes up keeps a picture of literals only out of the form; form_read
  // relies on each field having at least one input position.
  if (f.inputs.empty()) return;
  f.edit.assign(buffer, f.inputs.size());
  f.conversion = conversion;
  f.help_category = help_category;
  ++form.count;
  draw_field(f, form.inactive_attr);
}

void form_key_routine(FormKeyRoutine routine) {
  form.key_routine = routine;
}

int form_read() {
  if (form.count == 0) return KEY_ESC;
  // Must exist before the help push and the cursor changes below, since it saves the state it
  // later restores.
  FormGuard guard;
  help_push(help_current());
  const int base_help = help_current();
  int current = 0;
  int pos = 0;
  bool insert = false;
  for (int i = 0; i < form.count; ++i) draw_field(form.fields[i], form.inactive_attr);
  for (;;) {
    Field& f = form.fields[current];
    const int len = static_cast<int>(f.edit.size());
    help_set(f.help_category > 0 ? f.help_category : base_help);
    draw_field(f, form.active_attr);
    // inputs turns the edit index into a screen column past the literals: in ##-## index 2 is
    // column offset 3.
    win_goto(f.row, f.col + f.inputs[pos]);
    cursor_show();
    bool end_now = false;
    const int key = form.key_routine ? form.key_routine(end_now) : key_read();
    int next = current;
    // end_now accepts the form whatever the key, except Esc, which returns before the edits are
    // stored.
    bool accept = end_now || key == KEY_CTRL_ENTER;
    switch (key) {
      case KEY_ESC:
        draw_field(f, form.inactive_attr);
        return key;
      case KEY_CTRL_ENTER:
        break;
      case KEY_ENTER:
        if (current == form.count - 1) {
          accept = true;
        } else {
          next = current + 1;
        }
        break;
      case KEY_TAB:
      case KEY_DOWN:
        next = (current + 1) % form.count;
        break;
      case KEY_SHIFT_TAB:
      case KEY_UP:
        next = (current + form.count - 1) % form.count;
        break;
      case KEY_LEFT:
        pos = std::max(pos - 1, 0);
        break;
      case KEY_RIGHT:
        pos = std::min(pos + 1, len - 1);
        break;
      case KEY_HOME:
        pos = 0;
        break;
      case KEY_END: {
        // The explicit length 2 keeps the NUL in the search set. "AB" in a field of four puts the
        // cursor at 2, a full field at its last position.
        const std::size_t last = f.edit.find_last_not_of(std::string_view(" \0", 2));
        pos = last == std::string::npos ? 0 : std::min(static_cast<int>(last) + 1, len - 1);
        break;
      }
      case KEY_BACKSPACE:
        if (pos > 0) delete_at(f.edit, --pos);
        break;
      case KEY_DELETE:
        delete_at(f.edit, pos);
        break;
      case KEY_INSERT:
        insert = !insert;
        break;
      default: {
        int c = typed_char(key);
        if (c < 0 || end_now) break;
        if (f.conversion == CONVERT_UPPER) c = cp437_upper(static_cast<std::uint8_t>(c));
        // In insert mode a character is refused while the last position is filled, as that one
        // would be pushed out of the field.
        if (!accepts(f.shown[f.inputs[pos]].kind, static_cast<unsigned char>(c)) ||
            (insert && f.edit.back() != ' ' && f.edit.back() != '\0')) {
          beep();
          break;
        }
        if (insert) {
          f.edit.insert(f.edit.begin() + pos, static_cast<char>(c));
          f.edit.pop_back();
        } else {
          f.edit[pos] = static_cast<char>(c);
        }
        pos = std::min(pos + 1, len - 1);
        break;
      }
    }
    if (accept) {
      draw_field(f, form.inactive_attr);
      store_edits();
      return key;
    }
    if (next != current) {
      draw_field(f, form.inactive_attr);
      current = next;
      // The new field may have fewer positions, so the old index cannot be carried over.
      pos = 0;
    }
  }
}

std::string picture_text(std::string_view buffer, std::string_view picture) {
  std::string text;
  std::size_t k = 0;
  for (const Position& p : parse_picture(picture)) {
    if (!p.kind) {
      text += p.literal;
    } else {
      // A short buffer is filled out with blanks: "12" in ##-## gives "12-" and two blanks.
      const char c = k < buffer.size() ? buffer[k] : ' ';
      text += c == '\0' ? ' ' : c;
      ++k;
    }
  }
  return text;
}

namespace detail {
void form_reset() {
  for (Field& f : form.fields) f = Field{};
  form.count = 0;
  form.key_routine = nullptr;
}
}  // namespace detail

}  // namespace tw
