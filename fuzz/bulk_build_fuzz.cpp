// Fuzz target: a stream of keys decoded from the input, built into an empty index in bulk
// (sorted in runs, ranked, modelled, written) and inserted one by one into another; the two
// files must be byte for byte the same, with the same refusals, and the refusals that the
// ranks alone tell must be those of a unique index.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/bulk/index_build.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_insert.h"
#include "engine/tree/node_pool.h"
#include "fuzz/fuzz_support.h"
#include "platform/platform.h"

namespace {

constexpr char kOneByOne[] = "ONE.X21";
constexpr char kBulk[] = "BULK.X21";
constexpr std::size_t kMaxKeys = 1500;
constexpr int kKeyLengths[4] = {155, 15, 40, 9};
// Sorting memory: small values make many short runs to merge.
constexpr std::size_t kRunBytes[4] = {2048, 4096, 16384, 65536};
constexpr int kPoolSizes[4] = {3, 8, 40, 100};

// The keys, each key_length bytes, one after another in one block: a block per key would cost
// an allocation and a release of the sanitizer's for each of up to kMaxKeys keys.
struct Keys {
  std::size_t length;
  std::vector<std::uint8_t> bytes;
  std::size_t size() const { return bytes.size() / length; }
  const std::uint8_t* operator[](std::size_t i) const { return bytes.data() + i * length; }
};

// The keys: each a copy of the one before with some of its first bytes replaced (so that
// keys share prefixes, repeat, and differ after zero bytes), or a key from a small set of
// bytes spread out to the key's end.
Keys decode_keys(FuzzInput& in, int key_length) {
  Keys keys{static_cast<std::size_t>(key_length), {}};
  const std::size_t length = keys.length;
  keys.bytes.reserve((kMaxKeys + 1) * length);
  keys.bytes.resize(length, 0);  // the key before the first: all zero
  std::size_t count = 0;
  while (in.more() && count < kMaxKeys) {
    const std::uint8_t op = in.byte();
    keys.bytes.resize((count + 2) * length);
    std::uint8_t* key = keys.bytes.data() + (count + 1) * length;
    std::copy(key - length, key, key);
    if ((op & 0x80) != 0) {
      const std::uint8_t fill = in.byte();
      for (std::size_t i = 0; i < length; ++i) {
        key[i] = i % (1 + (op & 0x0F)) == 0 ? fill : static_cast<std::uint8_t>(fill ^ i);
      }
    } else {
      const std::size_t at = std::min<std::size_t>(op >> 3, length - 1);
      const std::size_t n = std::min<std::size_t>(op & 7, length - at);
      for (std::size_t i = 0; i < n; ++i) key[at + i] = in.byte();
    }
    ++count;
  }
  keys.bytes.erase(keys.bytes.begin(), keys.bytes.begin() + static_cast<long>(length));
  return keys;
}

// Opens a new index with a pool of pool_size buffers (sized here, so that the open does not
// size one from the machine's free memory).
int open_new(const char* name, int key_length, int pool_size) {
  ix_create(name, key_length);
  ix_allocate_pool(static_cast<std::uint64_t>(pool_size + 1) * kNodeSize + 32769);
  const int handle = ix_open(name);
  fuzz_require(handle >= 0, "a new index opens");
  return handle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_begin();
  // The sorting in the background runs in turn instead: the same steps, the same bytes,
  // without a thread's start and wake-up for every run.
  platform::run_in_foreground(true);
  FuzzInput in(data, size);
  const std::uint8_t setup = in.byte();
  const int key_length = kKeyLengths[setup & 3];
  const std::size_t run_bytes = kRunBytes[(setup >> 2) & 3];
  const bool unique = (setup & 0x10) != 0;
  const int skip_every = (setup >> 5) & 7;  // 0: nothing left out
  try {
    const Keys keys = decode_keys(in, key_length);
    const std::size_t n = keys.size();
    std::vector<bool> skip(n);
    for (std::size_t i = 0; skip_every != 0 && i < n; i += static_cast<std::size_t>(skip_every)) {
      skip[i] = true;
    }

    const int one = open_new(kOneByOne, key_length, kPoolSizes[(setup >> 1) & 3]);
    std::vector<bool> refused_one(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (skip[i]) continue;
      refused_one[i] = ix_insert(one, keys[i], static_cast<RecAddr>(i + 1), unique ? 1 : 0) != 0;
    }
    fuzz_require(ix_close(one) == 0, "the index inserted one by one closes");

    std::vector<RecAddr> addresses(n);
    for (std::size_t i = 0; i < n; ++i) addresses[i] = static_cast<RecAddr>(i + 1);
    const int bulk = open_new(kBulk, key_length, kPoolSizes[0]);
    std::vector<bool> refused_bulk(n);
    {
      IndexBuild build(bulk, ".", run_bytes);
      for (std::size_t i = 0; i < n; ++i) build.add(keys[i]);
      build.end_adding();
      build.rank();
      if (unique && skip_every == 0) {
        std::vector<bool> repeats(n);
        build.mark_repeats(repeats);
        fuzz_require(repeats == refused_one, "the ranks tell the unique index's refusals");
      }
      build.insert(addresses.data(), unique, skip_every != 0 ? &skip : nullptr, &refused_bulk);
      fuzz_require(build.memory_after_insert() <= IndexBuild::memory_bound(n, build.max_entries()),
                   "the model and its window keep within the index's memory bound");
      // How the nodes are written, by the input's length: in windows of one, two, seven or
      // the default number of nodes, filled by one to three fillers, or in one pass in key
      // order (no window).
      constexpr std::size_t kWindows[5] = {kNodeSize, 2 * kNodeSize, 7 * kNodeSize,
                                           IndexBuild::kWriteWindowBytes, 0};
      build.write(kWindows[size % 5], static_cast<int>(size / 5 % 3) + 1);
    }
    fuzz_require(ix_close(bulk) == 0, "the index built in bulk closes");

    fuzz_require(refused_bulk == refused_one, "the same keys are refused");
    const std::vector<std::uint8_t>* want = memory_files().get(kOneByOne);
    const std::vector<std::uint8_t>* got = memory_files().get(kBulk);
    fuzz_require(want != nullptr && got != nullptr && *got == *want,
                 "the bulk build writes the bytes of insertion one by one");
  } catch (const FuzzQuit& quit) {
    fuzz_report_quit(quit, "a fatal engine error while building a sound index");
  }
  return 0;
}
