// The key decoder: what the common terminals send, as key words or refused; sequences in
// pieces within and past the Esc delay; garbage and overlong sequences consumed whole.
#include "textwin/key_decoder.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

#include "textwin/textwin.h"

namespace {

using tw::KeyDecoder;
constexpr int R = KeyDecoder::kRefused;
constexpr std::string_view kDelay = "<the Esc delay passes>";

struct Case {
  const char* terminal;                 // where the bytes come from
  std::vector<std::string_view> input;  // pieces as they arrive, and kDelay
  std::vector<int> keys;
};

// Feeds the pieces, taking every key as soon as it is whole; the delay passes at the end.
std::vector<int> decode(KeyDecoder& decoder, const std::vector<std::string_view>& input) {
  std::vector<int> keys;
  auto take = [&] {
    for (int key = decoder.next(); key != tw::KEY_NONE; key = decoder.next()) keys.push_back(key);
  };
  for (std::string_view piece : input) {
    if (piece == kDelay) {
      decoder.expire();
    } else {
      decoder.feed(piece);
    }
    take();
  }
  decoder.expire();
  take();
  EXPECT_FALSE(decoder.pending());
  return keys;
}

std::string describe(const std::vector<std::string_view>& input) {
  std::string text;
  for (std::string_view piece : input) {
    if (!text.empty()) text += " | ";
    for (unsigned char c : piece) {
      if (c >= 0x21 && c < 0x7F) {
        text += static_cast<char>(c);
      } else {
        // Appended piece by piece: "<" + a temporary string trips GCC 12's -Wrestrict at -O3
        // (a false overlap, GCC bug 105329).
        text += '<';
        text += std::to_string(c);
        text += '>';
      }
    }
  }
  return text;
}

using namespace tw;
const std::string kOverlong = "\x1b[" + std::string(200, '1') + "~a";
const int kA = key_for_char('a'), kB = key_for_char('b'), kX = key_for_char('x');

const Case kCases[] = {
    // Cursor keys: normal and application mode (xterm, VTE, PuTTY, screen, tmux).
    {"xterm", {"\x1b[A", "\x1b[B", "\x1b[C", "\x1b[D"}, {KEY_UP, KEY_DOWN, KEY_RIGHT, KEY_LEFT}},
    {"xterm", {"\x1bOA", "\x1bOB", "\x1bOC", "\x1bOD"}, {KEY_UP, KEY_DOWN, KEY_RIGHT, KEY_LEFT}},
    {"xterm", {"\x1b[H", "\x1b[F", "\x1bOH", "\x1bOF"}, {KEY_HOME, KEY_END, KEY_HOME, KEY_END}},
    {"xterm",
     {"\x1b[2~", "\x1b[3~", "\x1b[5~", "\x1b[6~"},
     {KEY_INSERT, KEY_DELETE, KEY_PGUP, KEY_PGDN}},
    {"xterm", {"\x1bOP", "\x1bOQ", "\x1bOR", "\x1bOS"}, {KEY_F1, KEY_F2, KEY_F3, KEY_F4}},
    {"xterm",
     {"\x1b[15~", "\x1b[17~", "\x1b[18~", "\x1b[19~", "\x1b[20~", "\x1b[21~", "\x1b[23~",
      "\x1b[24~"},
     {KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_F11, KEY_F12}},
    {"xterm", {"\x1b[Z"}, {KEY_SHIFT_TAB}},
    // xterm's modifiers: Shift and Ctrl with cursor keys give the plain key; Alt, Meta and
    // modified function keys are refused.
    {"xterm",
     {"\x1b[1;2A", "\x1b[1;5D", "\x1b[1;6C", "\x1b[1;2H", "\x1b[1;5F"},
     {KEY_UP, KEY_LEFT, KEY_RIGHT, KEY_HOME, KEY_END}},
    {"xterm",
     {"\x1b[5;5~", "\x1b[6;2~", "\x1b[3;5~", "\x1b[2;2~"},
     {KEY_PGUP, KEY_PGDN, KEY_DELETE, KEY_INSERT}},
    {"xterm", {"\x1b[1;3A", "\x1b[1;7D", "\x1b[5;3~", "\x1b[1;9B", "\x1b[1;4H"}, {R, R, R, R, R}},
    {"xterm", {"\x1b[1;2P", "\x1b[1;5Q", "\x1b[15;2~", "\x1b[24;5~", "\x1b[1;3S"}, {R, R, R, R, R}},
    {"xterm", {"\x1b[1;17A", "\x1b[1;0A", "\x1b[2;5A"}, {R, R, R}},
    {"VTE (old)", {"\x1bO1;2P", "\x1bO2Q", "\x1bO5A"}, {R, R, KEY_UP}},
    {"xterm (old)", {"\x1b[2A", "\x1b[5D"}, {KEY_UP, KEY_LEFT}},
    // PuTTY, default "ESC [n~" mode (also VT400): Home and End by number, F1 to F12.
    {"PuTTY",
     {"\x1b[1~", "\x1b[4~", "\x1b[11~", "\x1b[12~", "\x1b[13~", "\x1b[14~"},
     {KEY_HOME, KEY_END, KEY_F1, KEY_F2, KEY_F3, KEY_F4}},
    {"PuTTY", {"\x1bOD", "\x1b[25~", "\x1b[34~"}, {KEY_LEFT, R, R}},  // Ctrl-Left, Shift-F3, -F10
    // PuTTY, VT100+ mode: F1 to F12 through ESC O; its rxvt Home and End.
    {"PuTTY VT100+",
     {"\x1bOP", "\x1bOT", "\x1bOU", "\x1bOV", "\x1bOW", "\x1bOX", "\x1bOY", "\x1bOZ", "\x1bO["},
     {KEY_F1, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_F11, KEY_F12}},
    {"PuTTY rxvt Home/End", {"\x1b[H", "\x1bOw"}, {KEY_HOME, KEY_END}},
    // The Linux console (and PuTTY's Linux mode): F1 to F5 as ESC [ [ letter.
    {"linux",
     {"\x1b[[A", "\x1b[[B", "\x1b[[C", "\x1b[[D", "\x1b[[E"},
     {KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5}},
    {"linux", {"\x1b[[F", "\x1b[G", "\x1b[[\x01"}, {R, R, R, key_for_char(1)}},
    // rxvt: Home and End 7 and 8; '$' Shift, '^' Ctrl, '@' both; lower-case arrows.
    {"rxvt",
     {"\x1b[7~", "\x1b[8~", "\x1b[7$", "\x1b[8^", "\x1b[5@", "\x1b[3$"},
     {KEY_HOME, KEY_END, KEY_HOME, KEY_END, KEY_PGUP, KEY_DELETE}},
    {"rxvt",
     {"\x1b[a", "\x1b[b", "\x1b[c", "\x1b[d", "\x1bOa", "\x1bOd"},
     {KEY_UP, KEY_DOWN, KEY_RIGHT, KEY_LEFT, KEY_UP, KEY_LEFT}},
    {"rxvt", {"\x1b[11^", "\x1b[23$", "\x1b[2;5$", "\x1b\x1b[A", "\x1b\x1bOP"}, {R, R, R, R, R}},
    // screen and tmux: Home and End by number, the rest as xterm.
    {"screen",
     {"\x1b[1~", "\x1b[4~", "\x1b[1;5D", "\x1b[1;2A", "\x1b[1;2P"},
     {KEY_HOME, KEY_END, KEY_LEFT, KEY_UP, R}},
    {"tmux", {"\x1b[1~", "\x1b[4~", "\x1bOP", "\x1b[15~"}, {KEY_HOME, KEY_END, KEY_F1, KEY_F5}},
    // The keypad in application mode.
    {"vt100",
     {"\x1bOM", "\x1bOp", "\x1bOy", "\x1bOj", "\x1bOn", "\x1bOE"},
     {KEY_ENTER, key_for_char('0'), key_for_char('9'), key_for_char('*'), key_for_char('.'), R}},
    // Sequences that name no key, and sequences outside the grammar, are refused whole.
    {"any",
     {"\x1b[99~", "\x1b[?1;2c", "\x1b[1;2;3A", "\x1b[12345~", "\x1b[1:2A", "\x1b[ q"},
     {R, R, R, R, R, R}},
    {"any",
     {"\x1b[5\x01"
      "a"},
     {R, 0x1E01, kA}},  // a control byte ends it before itself
    {"any", {"\x1b[5\x7f"}, {R, KEY_BACKSPACE}},
    {"overlong", {kOverlong}, {R, kA}},
    {"overlong in pieces",
     {"\x1b[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1", ";1;1;1;1;1;1", ";1;1~", "b"},
     {R, kB}},
    // Esc: only alone, after the delay. ESC ESC is Alt+Esc; ESC and a character is Alt.
    {"any", {"\x1b"}, {KEY_ESC}},
    {"any", {"\x1b", kDelay, "\x1b", kDelay}, {KEY_ESC, KEY_ESC}},
    {"any", {"\x1b\x1b"}, {R}},
    {"any",
     {"\x1b"
      "a",
      "\x1b"
      "B",
      "\x1b\x7f", "\x1b\x03", "x"},
     {R, R, R, R, kX}},
    {"any", {"\x1b\xc3\xa9", "a"}, {R, kA}},  // Alt+e-acute
    // Sequences in pieces: whole when the rest comes within the delay...
    {"slow link", {"\x1b", "[", "1", ";", "5", "D"}, {KEY_LEFT}},
    {"slow link", {"\x1b", "O", "P"}, {KEY_F1}},
    {"slow link", {"\x1b[", "[", "A"}, {KEY_F1}},
    {"slow link", {"\x1b", "\x1b", "[A"}, {R}},
    // ... and cut off past it: the part that came is refused, the rest read afresh.
    {"too slow", {"\x1b", kDelay, "[A"}, {KEY_ESC, key_for_char('['), key_for_char('A')}},
    {"too slow", {"\x1b[1;", kDelay, "5D"}, {R, key_for_char('5'), key_for_char('D')}},
    {"too slow", {"\x1bO", kDelay, "P"}, {R, key_for_char('P')}},
    {"too slow", {"\x1b[[", kDelay, "A"}, {R, key_for_char('A')}},
    {"too slow", {"\xc3", kDelay, "\xa9"}, {R, R}},
    // Typed characters: ASCII by the US keyboard; code page 437's from 0x80 up as UTF-8.
    {"any",
     {"a\r\n\t\x7f\x08\x03"},
     {kA, KEY_ENTER, KEY_CTRL_ENTER, KEY_TAB, KEY_BACKSPACE, KEY_BACKSPACE, KEY_CTRL_C}},
    {"any",
     {"\xc3\xa9", "\xc3\x86", "\xc3\xbc", "\xe2\x96\x91", "\xc2\xa0"},
     {0x82, 0x92, 0x81, 0xB0, 0xFF}},
    {"any", {"\xc3", "\x86"}, {0x92}},
    // Characters code page 437 does not have, and bytes that are not UTF-8.
    {"any", {"\xe2\x82\xac", "\xc2\x80", "\xe2\x98\xba", "\xf0\x9f\x98\x80"}, {R, R, R, R}},
    {"any",
     {"\x80", "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
      "\xc3"
      "a"},
     {R, R, R, R, R, R, R, R, R, R, R, R, kA}},
};

TEST(KeyDecoder, TerminalSequencesAndCharacters) {
  for (const Case& c : kCases) {
    KeyDecoder decoder;
    EXPECT_EQ(decode(decoder, c.input), c.keys) << c.terminal << ": " << describe(c.input);
  }
}

TEST(KeyDecoder, ListedSequencesComeFirstAndMayBeLongerThanTheGrammar) {
  KeyDecoder decoder;
  decoder.add_sequence("\x1b[L", KEY_INSERT);  // ansi's Insert
  decoder.add_sequence("\x1b[2$x", KEY_F9);    // not a whole sequence by the grammar
  decoder.add_sequence("\x08", KEY_LEFT);      // single bytes keep their meaning
  EXPECT_EQ(decode(decoder, {"\x1b[L", "\x1b[2", "$", "x", "\x1b[2$", kDelay, "\x08"}),
            (std::vector<int>{KEY_INSERT, KEY_F9, KEY_INSERT, KEY_BACKSPACE}));
}

TEST(KeyDecoder, LocaleCharacters) {
  // In the C locale only ASCII is a character; bytes from 0x80 up are refused.
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
  KeyDecoder c_locale(KeyDecoder::Charset::kLocale);
  EXPECT_EQ(decode(c_locale, {"a\xe9\x1b[A"}), (std::vector<int>{kA, R, KEY_UP}));
  if (std::setlocale(LC_CTYPE, "C.UTF-8")) {
    KeyDecoder utf8_locale(KeyDecoder::Charset::kLocale);
    EXPECT_EQ(decode(utf8_locale, {"\xc3", "\xa9", "\xe2\x82\xac"}), (std::vector<int>{0x82, R}));
  }
  std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(EscDelay, FromTheSettingOrOneHundred) {
  const std::pair<const char*, int> cases[] = {
      {nullptr, 100}, {"", 100},   {"25", 25},    {"0", 0},        {"10000", 10000},
      {"10001", 100}, {"-5", 100}, {"12ms", 100}, {"999999", 100},
  };
  for (auto [setting, ms] : cases) EXPECT_EQ(tw::esc_delay_ms(setting), ms) << setting;
}

}  // namespace
