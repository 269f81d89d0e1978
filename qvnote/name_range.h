// The .X21 keys that a name pattern can let through. The key begins with the text of the
// record's file name, so a record passes the name test only if its key begins with the
// pattern's characters before its first "*" or "?": the keys with that prefix, which stand
// together in key order (bytes compared as signed values).
#pragma once

#include <cstdint>

#include "engine/table/table.h"

namespace qvnote {

struct NameRange {
  int length = 0;  // of the prefix; 0: every key is in the range
  std::uint8_t prefix[8] = {};
};

// The range of an 8-character name pattern: its characters before the first "*", "?" or
// NUL.
NameRange name_range(const char* name_pattern);

// Where a key lies: below the range (-1), in it (0) or above it (1).
int range_side(const NameRange& range, const std::uint8_t* key);

// The least key of the range: the prefix followed by the least byte, 0x80.
void range_low_key(const NameRange& range, std::uint8_t key[kKeyBufferSize]);
// The least key above the range: the prefix with its last byte below 0x7F raised by one
// (the bytes after it dropped), then 0x80 bytes. False when no key lies above the range
// (a prefix of 0x7F bytes only, or an empty one).
bool range_high_key(const NameRange& range, std::uint8_t key[kKeyBufferSize]);

}  // namespace qvnote
