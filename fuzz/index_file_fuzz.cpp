// Fuzz target: an arbitrary index file, checked, opened and walked. Every way through must
// end normally or through quit_program ("Index corrupted"); never a crash or a hang. A file
// that the checker passes must walk without a fatal error, in the checker's order.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/tree/index_check.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_lookup.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char kName[] = "FUZZ.X11";

// ix_first then ix_next (or ix_last then ix_prev) until no entry, reading the key at each
// step; at most limit steps (a damaged leaf chain can go round for ever, one bounded step
// at a time). Returns the entries met, in index order.
std::vector<IndexEntry> walk(int h, bool forward, std::size_t limit) {
  const int length = ix_slots[h].header.key_length;
  std::vector<IndexEntry> met;
  RecAddr a = forward ? ix_first(h) : ix_last(h);
  for (std::size_t step = 0; a != 0 && step < limit; ++step) {
    IndexEntry e{std::vector<std::uint8_t>(static_cast<std::size_t>(length)), a};
    ix_current_key(h, e.key.data());
    fuzz_require(ix_current_address(h) == a, "the current address is the one just returned");
    met.push_back(std::move(e));
    a = forward ? ix_next(h) : ix_prev(h);
  }
  if (!forward) std::vector<IndexEntry>(met.rbegin(), met.rend()).swap(met);
  return met;
}

bool same(const std::vector<IndexEntry>& a, const std::vector<IndexEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].address != b[i].address || a[i].key != b[i].key) return false;
  }
  return true;
}

// Lookups of keys the file holds, of keys just above them, and of the extreme keys. In a
// sound file a held key is found at the first entry with that key.
void look_up(int h, const std::vector<IndexEntry>& entries, bool sound) {
  const auto length = static_cast<std::size_t>(ix_slots[h].header.key_length);
  std::uint8_t key[kMaxKeyLength + 1];
  auto probe = [&](const std::vector<std::uint8_t>& k, RecAddr expected) {
    RecAddr found = ix_find(h, k.data());
    if (sound && expected != 0) fuzz_require(found == expected, "ix_find finds a held key");
    ix_current_key(h, key);  // in a damaged tree it may be another key, but it must be safe
    if (sound && found != 0) {
      fuzz_require(std::memcmp(key, k.data(), length) == 0, "ix_find positions on its key");
    }
    ix_next(h);
    ix_prev(h);
  };
  for (int fill : {0x00, 0x7F, 0x80})
    probe(std::vector<std::uint8_t>(length, static_cast<std::uint8_t>(fill)), 0);
  for (std::size_t i = 0; i < entries.size() && i < 12; ++i) {
    std::size_t first = i;
    while (first > 0 && entries[first - 1].key == entries[i].key) --first;
    probe(entries[i].key, entries[first].address);
    std::vector<std::uint8_t> above = entries[i].key;
    above.back() = static_cast<std::uint8_t>(above.back() + 1);
    probe(above, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_begin();
  memory_files().put(kName, data, size);
  std::string problem;
  std::vector<IndexEntry> entries;
  bool sound = false;
  try {
    // The checker reads the file without trusting it and never stops the program.
    sound = ix_check_file(kName, problem, &entries, 0);
    int h = ix_open(kName);
    fuzz_require(!sound || h >= 0, "a file the checker passes opens");
    if (h < 0) return 0;
    std::vector<IndexEntry> open_entries;
    fuzz_require(ix_check(h, problem, &open_entries) || !sound,
                 "a file the checker passes still passes once open");
    const std::size_t limit = size / 8 + 16;  // more entries than the file can hold
    std::vector<IndexEntry> forward = walk(h, true, limit);
    std::vector<IndexEntry> backward = walk(h, false, limit);
    if (sound) {
      fuzz_require(same(forward, entries), "a forward walk meets the checker's entries");
      fuzz_require(same(backward, entries), "a backward walk meets the checker's entries");
    }
    look_up(h, entries, sound);
    ix_close(h);
  } catch (const FuzzQuit&) {
    // A fatal engine error ended the "program": a correct outcome for a damaged file only.
    fuzz_require(!sound, "a file the checker passes is used without a fatal error");
  }
  return 0;
}
