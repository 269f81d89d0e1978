// Code page 437 and Unicode: the characters the screen shows and reads back, and the
// text the history tool prints; upper case for the forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The Unicode character of a code-page-437 byte (0 shows as a blank; 1 to 31 and 127 are
// the PC's graphic characters: faces, suits, arrows).
char32_t cp437_to_unicode(std::uint8_t c);
// The code-page-437 byte of a Unicode character, or -1 when the code page has none.
int unicode_to_cp437(char32_t u);
// n code-page-437 bytes as UTF-8, each byte the character cp437_to_unicode gives it.
std::string cp437_to_utf8(const std::uint8_t* bytes, std::size_t n);
// The upper-case letter of a code-page-437 letter that has one in the code page (a to z,
// and the accented letters of which it holds both cases, such as 0x82 e-acute to 0x90);
// any other byte unchanged.
std::uint8_t cp437_upper(std::uint8_t c);
