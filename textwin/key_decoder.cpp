// The key decoder: escape sequences by their grammar, the common terminals' keys, typed
// characters as code page 437.
#include "textwin/key_decoder.h"

#include <cwchar>

#include "codepage/cp437.h"
#include "textwin/textwin.h"

namespace tw {
namespace {

constexpr char kEsc = '\x1B';

bool is_parameter(unsigned char c) {
  return c >= 0x30 && c <= 0x3F;
}
bool is_intermediate(unsigned char c) {
  return c >= 0x20 && c <= 0x2F;
}
bool is_final(unsigned char c) {
  return c >= 0x40 && c <= 0x7E;
}

// Modifier bits of xterm's modifier parameter (its value less 1).
constexpr int kShift = 1, kAlt = 2, kCtrl = 4, kMeta = 8;

// What a sequence names before its modifiers are judged.
enum class Kind { kNone, kCursor, kFunction, kPlain };
struct Named {
  Kind kind = Kind::kNone;
  int key = KEY_NONE;
  int modifiers = 0;  // added by the sequence's own form (rxvt's finals and letters)
};

// The key word a modified key gives: the plain key for a cursor or editing key with Shift
// or Ctrl; refused for a function key or another key with any modifier, and for Alt or
// Meta with anything.
int with_modifiers(const Named& named, int modifiers) {
  if (named.kind == Kind::kNone) return KeyDecoder::kRefused;
  modifiers |= named.modifiers;
  if (modifiers == 0) return named.key;
  if ((modifiers & (kAlt | kMeta)) != 0 || named.kind != Kind::kCursor) return KeyDecoder::kRefused;
  return named.key;
}

// Keys of "ESC [ code ~" (VT220, xterm, the Linux console, PuTTY, rxvt, screen, tmux).
Named tilde_key(int code) {
  switch (code) {
    case 1:  // Home, or Find
    case 7:  // rxvt
      return {Kind::kCursor, KEY_HOME};
    case 2:
      return {Kind::kCursor, KEY_INSERT};
    case 3:
      return {Kind::kCursor, KEY_DELETE};
    case 4:  // End, or Select
    case 8:  // rxvt
      return {Kind::kCursor, KEY_END};
    case 5:
      return {Kind::kCursor, KEY_PGUP};
    case 6:
      return {Kind::kCursor, KEY_PGDN};
    case 23:
      return {Kind::kFunction, KEY_F11};
    case 24:
      return {Kind::kFunction, KEY_F12};
    // Shift-F3 to Shift-F10 on rxvt, PuTTY and the Linux console (VT220's F13 to F20).
    case 25:
    case 26:
    case 28:
    case 29:
    case 31:
    case 32:
    case 33:
    case 34:
      return {Kind::kFunction, KEY_F3, kShift};
    default:
      if (code >= 11 && code <= 15) return {Kind::kFunction, KEY_F1 + (code - 11) * 0x100};
      if (code >= 17 && code <= 21) return {Kind::kFunction, KEY_F6 + (code - 17) * 0x100};
      return {};
  }
}

// Cursor keys and F1 to F4 by the final letter that xterm, VTE and tmux give them after
// ESC [ or ESC O.
Named letter_key(char final) {
  switch (final) {
    case 'A':
      return {Kind::kCursor, KEY_UP};
    case 'B':
      return {Kind::kCursor, KEY_DOWN};
    case 'C':
      return {Kind::kCursor, KEY_RIGHT};
    case 'D':
      return {Kind::kCursor, KEY_LEFT};
    case 'H':
      return {Kind::kCursor, KEY_HOME};
    case 'F':
      return {Kind::kCursor, KEY_END};
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      return {Kind::kFunction, KEY_F1 + (final - 'P') * 0x100};
    default:
      return {};
  }
}

// Keys of "ESC [ final" without parameters beyond xterm's.
Named csi_letter_key(char final) {
  switch (final) {
    case 'Z':
      return {Kind::kPlain, KEY_SHIFT_TAB};
    case 'a':  // rxvt: Shift with the arrows
    case 'b':
    case 'c':
    case 'd':
      return {Kind::kCursor, letter_key(static_cast<char>(final - 'a' + 'A')).key, kShift};
    default:
      return letter_key(final);
  }
}

// Keys of "ESC O final": the application-mode cursor keys, F1 to F4, PuTTY's VT100+ F5 to
// F12 and its rxvt-mode End, rxvt's Ctrl with the arrows, and the keypad in application
// mode.
Named ss3_key(char final) {
  constexpr std::string_view kKeypad = "*+,-./0123456";  // 'j' to 'v'
  switch (final) {
    case 'a':
    case 'b':
    case 'c':
    case 'd':
      return {Kind::kCursor, letter_key(static_cast<char>(final - 'a' + 'A')).key, kCtrl};
    case 'w':
      return {Kind::kCursor, KEY_END};
    case 'x':
      return {Kind::kPlain, key_for_char('8')};
    case 'y':
      return {Kind::kPlain, key_for_char('9')};
    case 'M':
      return {Kind::kPlain, KEY_ENTER};
    case '[':
      return {Kind::kFunction, KEY_F12};
    default:
      if (final >= 'T' && final <= 'Y') return {Kind::kFunction, KEY_F5 + (final - 'T') * 0x100};
      if (final == 'Z') return {Kind::kFunction, KEY_F11};
      if (final >= 'j' && final <= 'v') {
        return {Kind::kPlain, key_for_char(static_cast<unsigned char>(kKeypad[final - 'j']))};
      }
      return letter_key(final);
  }
}

// The Linux console's F1 to F5: ESC [ [ A to ESC [ [ E.
int linux_function_key(char final) {
  return final >= 'A' && final <= 'E' ? KEY_F1 + (final - 'A') * 0x100 : KeyDecoder::kRefused;
}

// Numeric parameters separated by ';' (an empty one is 0); false for any other parameter
// byte, more than two parameters or a number of more than four digits.
bool read_parameters(std::string_view text, int (&values)[2], int& count) {
  values[0] = values[1] = 0;
  count = text.empty() ? 0 : 1;
  int digits = 0;
  for (char c : text) {
    if (c == ';') {
      if (++count > 2) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 4) return false;
      values[count - 1] = values[count - 1] * 10 + (c - '0');
    } else {
      return false;
    }
  }
  return true;
}

// The key of a whole sequence: ESC, the introducer ('[' or 'O'), the parameters, the
// intermediates and the final byte.
int sequence_key(char introducer, std::string_view parameters, std::string_view intermediates,
                 char final) {
  int values[2];
  int count;
  if (!intermediates.empty() || !read_parameters(parameters, values, count)) {
    return KeyDecoder::kRefused;
  }
  // xterm's modifier parameter: 1 plus Shift 1, Alt 2, Ctrl 4, Meta 8.
  auto modifiers_of = [](int value) { return value >= 1 && value <= 16 ? value - 1 : -1; };
  int modifiers = 0;
  Named named;
  if (introducer == '[' && (final == '~' || final == '$' || final == '^' || final == '@')) {
    if (count == 0) return KeyDecoder::kRefused;
    named = tilde_key(values[0]);
    if (final == '~') {
      if (count == 2) modifiers = modifiers_of(values[1]);
    } else {
      // rxvt: '$' Shift, '^' Ctrl, '@' Ctrl and Shift, in place of '~'.
      if (count == 2) return KeyDecoder::kRefused;
      modifiers = final == '$' ? kShift : final == '^' ? kCtrl : kCtrl | kShift;
    }
  } else {
    named = introducer == '[' ? csi_letter_key(final) : ss3_key(final);
    // "1 ; m" as xterm sends it, or the modifier alone as older terminals do.
    if (count == 2) {
      if (values[0] > 1) return KeyDecoder::kRefused;
      modifiers = modifiers_of(values[1]);
    } else if (count == 1 && values[0] > 1) {
      modifiers = modifiers_of(values[0]);
    }
  }
  if (modifiers < 0) return KeyDecoder::kRefused;
  return with_modifiers(named, modifiers);
}

}  // namespace

void KeyDecoder::add_sequence(std::string_view bytes, int key) {
  if (bytes.size() < 2 || bytes[0] != kEsc) return;
  for (auto& [sequence, listed_key] : listed_) {
    if (sequence == bytes) return;  // the first one listed counts
  }
  listed_.emplace_back(bytes, key);
}

void KeyDecoder::feed(std::string_view bytes) {
  input_.erase(0, taken_);
  taken_ = 0;
  input_.append(bytes);
  expired_ = false;
}

int KeyDecoder::next() {
  drop_rest_of_overlong();
  if (!pending()) return KEY_NONE;
  const Parse p = parse(std::string_view(input_).substr(taken_));
  if (p.length == 0) return KEY_NONE;
  taken_ += p.length;
  skipping_ = p.overlong;
  return p.key;
}

void KeyDecoder::drop_rest_of_overlong() {
  while (skipping_ && pending()) {
    const auto c = static_cast<unsigned char>(input_[taken_]);
    if (!is_parameter(c) && !is_intermediate(c)) {
      if (is_final(c)) ++taken_;
      skipping_ = false;
      break;
    }
    ++taken_;
  }
}

KeyDecoder::Parse KeyDecoder::parse(std::string_view in) const {
  const auto c = static_cast<unsigned char>(in[0]);
  if (c >= 0x80) return parse_character(in);
  if (c != kEsc) return {1, key_for_char(c)};
  bool may_grow = false;
  const Parse listed = parse_listed(in, may_grow);
  if (may_grow && !expired_) return {0, KEY_NONE};
  if (listed.length > 0) return listed;
  return parse_escape(in);
}

// The longest listed sequence that begins the input; may_grow when the input so far could
// still become a longer one.
KeyDecoder::Parse KeyDecoder::parse_listed(std::string_view in, bool& may_grow) const {
  Parse best{0, KEY_NONE};
  for (const auto& [sequence, key] : listed_) {
    if (in.starts_with(sequence)) {
      if (sequence.size() > best.length) best = {sequence.size(), key};
    } else if (std::string_view(sequence).starts_with(in)) {
      may_grow = true;
    }
  }
  return best;
}

KeyDecoder::Parse KeyDecoder::parse_escape(std::string_view in) const {
  const Parse more{0, KEY_NONE};
  if (in.size() == 1) return expired_ ? Parse{1, KEY_ESC} : more;
  const char second = in[1];
  if (second == '[' || second == 'O') return parse_sequence(in);
  if (second == kEsc) {
    // Alt+Esc, or Alt with a key whose sequence follows (rxvt's Meta prefix): refused whole.
    if (in.size() == 2) return expired_ ? Parse{2, kRefused} : more;
    if (in[2] != '[' && in[2] != 'O') return {2, kRefused};
    const Parse inner = parse_sequence(in.substr(1));
    if (inner.length == 0) return more;
    return {inner.length + 1, kRefused, inner.overlong};
  }
  // Alt with a character.
  if (static_cast<unsigned char>(second) < 0x80) return {2, kRefused};
  const Parse character = parse_character(in.substr(1));
  if (character.length == 0) return more;
  return {character.length + 1, kRefused};
}

// ESC [ or ESC O and what follows, by the grammar: parameter bytes, intermediate bytes, a
// final byte. A byte outside the grammar ends the sequence before it, refused.
KeyDecoder::Parse KeyDecoder::parse_sequence(std::string_view in) const {
  const Parse more{0, KEY_NONE};
  const char introducer = in[1];
  std::size_t i = 2;
  if (introducer == '[' && in.size() > 2 && in[2] == '[') {
    if (in.size() == 3) return expired_ ? Parse{3, kRefused} : more;
    if (!is_final(static_cast<unsigned char>(in[3]))) return {3, kRefused};
    return {4, linux_function_key(in[3])};
  }
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < in.size() && i < kMaxSequence && is_parameter(at(i))) ++i;
  const std::size_t parameters_end = i;
  // rxvt's '$' (Shift) ends a sequence as its final byte, although it is an intermediate.
  const bool rxvt_shift = introducer == '[' && i > 2 && i < in.size() && in[i] == '$';
  if (!rxvt_shift) {
    while (i < in.size() && i < kMaxSequence && is_intermediate(at(i))) ++i;
  }
  if (i >= kMaxSequence) return {i, kRefused, true};
  if (i == in.size()) return expired_ ? Parse{i, kRefused} : more;
  if (!rxvt_shift && !is_final(at(i))) return {i, kRefused};
  return {i + 1, sequence_key(introducer, in.substr(2, parameters_end - 2),
                              in.substr(parameters_end, i - parameters_end), in[i])};
}

// A character from 0x80 up: its code-page-437 byte as the key word, refused when the code
// page has no such character or the bytes are not a character.
KeyDecoder::Parse KeyDecoder::parse_character(std::string_view in) const {
  const Parse more{0, KEY_NONE};
  char32_t u = 0;
  std::size_t length = 0;
  if (charset_ == Charset::kLocale) {
    std::mbstate_t state{};
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, in.data(), in.size(), &state);
    if (n == static_cast<std::size_t>(-2)) return expired_ ? Parse{in.size(), kRefused} : more;
    if (n == static_cast<std::size_t>(-1) || n == 0) return {1, kRefused};
    u = static_cast<char32_t>(wc);
    length = n;
  } else {
    const auto lead = static_cast<unsigned char>(in[0]);
    length = lead >= 0xC2 && lead <= 0xDF   ? 2
             : lead >= 0xE0 && lead <= 0xEF ? 3
             : lead >= 0xF0 && lead <= 0xF4 ? 4
                                            : 0;
    if (length == 0) return {1, kRefused};
    u = lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k) {
      if (k == in.size()) return expired_ ? Parse{k, kRefused} : more;
      const auto b = static_cast<unsigned char>(in[k]);
      // The second byte's range excludes overlong forms, surrogates and values past U+10FFFF.
      unsigned char low = 0x80, high = 0xBF;
      if (k == 1 && lead == 0xE0) low = 0xA0;
      if (k == 1 && lead == 0xED) high = 0x9F;
      if (k == 1 && lead == 0xF0) low = 0x90;
      if (k == 1 && lead == 0xF4) high = 0x8F;
      if (b < low || b > high) return {k, kRefused};
      u = u << 6 | (b & 0x3F);
    }
  }
  // Only the code page's characters from 0x80 up can be typed: below, its graphic
  // characters share their bytes with the control characters.
  if (u < 0x80) return {length, key_for_char(static_cast<unsigned char>(u))};
  const int c = unicode_to_cp437(u);
  return {length, c >= 0x80 ? c : kRefused};
}

int esc_delay_ms(const char* setting) {
  constexpr int kDefault = 100, kMost = 10000;
  if (!setting || !*setting) return kDefault;
  int value = 0;
  for (const char* p = setting; *p; ++p) {
    if (*p < '0' || *p > '9' || p - setting >= 5) return kDefault;
    value = value * 10 + (*p - '0');
  }
  return value <= kMost ? value : kDefault;
}

}  // namespace tw
