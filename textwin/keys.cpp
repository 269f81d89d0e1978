// Key words of typed characters: the US keyboard's scan codes, shared by both backends.
#include <array>
#include <string_view>

#include "textwin/textwin.h"

namespace tw {
namespace {

// Scan codes by character, built from the keyboard rows (unshifted and shifted alike).
constexpr std::array<std::uint8_t, 128> make_scan_codes() {
  std::array<std::uint8_t, 128> scan{};
  struct Row {
    std::string_view keys;
    std::uint8_t first;
  };
  constexpr Row rows[] = {
      {"1234567890-=", 0x02}, {"!@#$%^&*()_+", 0x02}, {"qwertyuiop[]", 0x10},
      {"QWERTYUIOP{}", 0x10}, {"asdfghjkl;'`", 0x1E}, {"ASDFGHJKL:\"~", 0x1E},
      {"\\zxcvbnm,./", 0x2B}, {"|ZXCVBNM<>?", 0x2B},
  };
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < row.keys.size(); ++i) {
      scan[static_cast<unsigned char>(row.keys[i])] = static_cast<std::uint8_t>(row.first + i);
    }
  }
  scan[' '] = 0x39;
  // Ctrl with a letter gives the letter's key; a few control characters are keys of their own.
  for (int c = 1; c <= 26; ++c) scan[c] = scan['a' + c - 1];
  scan[0x00] = 0x03;  // Ctrl-@
  scan[0x08] = 0x0E;  // Backspace
  scan[0x09] = 0x0F;  // Tab
  scan[0x0A] = 0x1C;  // Ctrl-Enter
  scan[0x0D] = 0x1C;  // Enter
  scan[0x1B] = 0x01;  // Esc
  scan[0x1C] = 0x2B;  // Ctrl-backslash
  scan[0x1D] = 0x1B;  // Ctrl-]
  scan[0x1E] = 0x07;  // Ctrl-^
  scan[0x1F] = 0x0C;  // Ctrl-_
  return scan;
}

constexpr std::array<std::uint8_t, 128> kScanCodes = make_scan_codes();

}  // namespace

int key_for_char(unsigned char c) {
  if (c == 0x7F) return KEY_BACKSPACE;  // terminals send DEL for the Backspace key
  if (c >= 0x80) return c;
  return kScanCodes[c] * 256 + c;
}

}  // namespace tw
