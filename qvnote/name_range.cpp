// The range of .X21 keys a name pattern allows.
#include "qvnote/name_range.h"

#include <cstring>

#include "engine/tree/index_lookup.h"

namespace qvnote {

namespace {

// Keys compare as signed bytes, so 0x80 sorts before 0x00 and 0x7F after everything else.
constexpr std::uint8_t kLeastByte = 0x80;     // -128
constexpr std::uint8_t kGreatestByte = 0x7F;  // 127

}  // namespace

// Blanks are kept as prefix characters: "AB      " gives length 8 and so only that exact name,
// while "AB*" gives length 2.
NameRange name_range(const char* name_pattern) {
  NameRange range;
  for (int i = 0; i < 8; ++i) {
    const char p = name_pattern[i];
    if (p == '*' || p == '?' || p == '\0') break;
    range.prefix[i] = static_cast<std::uint8_t>(p);
    range.length = i + 1;
  }
  return range;
}

int range_side(const NameRange& range, const std::uint8_t* key) {
  // Only the prefix length is compared, so whatever follows it in the key cannot put the key
  // outside the range.
  const int difference = ix_compare_bytes(key, range.prefix, range.length);
  return (difference > 0) - (difference < 0);
}

void range_low_key(const NameRange& range, std::uint8_t key[kKeyBufferSize]) {
  std::memset(key, kLeastByte, kKeyBufferSize);
  std::memcpy(key, range.prefix, static_cast<std::size_t>(range.length));
}

bool range_high_key(const NameRange& range, std::uint8_t key[kKeyBufferSize]) {
  // A trailing 0x7F cannot be raised without wrapping to the least value, so the byte before it is
  // raised instead: 0x41 0x7F becomes 0x42, then 0x80 bytes.
  int length = range.length;
  while (length > 0 && range.prefix[length - 1] == kGreatestByte) --length;
  // On false, key is left unwritten.
  if (length == 0) return false;
  std::memset(key, kLeastByte, kKeyBufferSize);
  std::memcpy(key, range.prefix, static_cast<std::size_t>(length));
  ++key[length - 1];  // the next signed value: 0xFF (-1) becomes 0x00
  return true;
}

}  // namespace qvnote
