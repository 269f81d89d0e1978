// Code page 437: every byte has its own character and comes back from it; UTF-8 text.
#include "codepage/cp437.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(Cp437Test, EveryByteButNulHasItsOwnCharacterAndComesBack) {
  std::set<char32_t> seen;
  for (int c = 1; c < 256; ++c) {
    SCOPED_TRACE(c);
    const char32_t u = cp437_to_unicode(static_cast<std::uint8_t>(c));
    EXPECT_TRUE(seen.insert(u).second);
    EXPECT_EQ(unicode_to_cp437(u), c);
  }
  EXPECT_EQ(cp437_to_unicode(0), U' ');
  EXPECT_EQ(unicode_to_cp437(U'\u20AC'), -1);  // the euro sign is not in the code page
}

TEST(Cp437Test, Utf8) {
  struct Case {
    std::string bytes, utf8;
  };
  const Case cases[] = {
      {"", ""},
      {"PLAIN 7-bit ~", "PLAIN 7-bit ~"},
      {"B\x9ARO", "B\xC3\x9CRO"},                                // BÜRO: two bytes
      {"\xC9\xCD\xBB", "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97"},  // ╔═╗: three bytes each
      {"\x01\x7F\xFF", "\xE2\x98\xBA\xE2\x8C\x82\xC2\xA0"},      // ☺ ⌂ and the no-break space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(cp437_to_utf8(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()),
              c.utf8);
  }
}

}  // namespace
