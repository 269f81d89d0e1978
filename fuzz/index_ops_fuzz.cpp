// Fuzz target: a sequence of inserts, deletes, lookups and reopenings decoded from the input,
// run on one index and checked against a std::multimap model and the tree checker.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/tree/index_check.h"
#include "engine/tree/index_delete.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_insert.h"
#include "engine/tree/index_lookup.h"
#include "engine/tree/node_pool.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char kName[] = "OPS.X21";
constexpr std::size_t kMaxEntries = 4000;
constexpr int kKeyLengths[4] = {155, 15, 40, 100};
constexpr int kPoolSizes[8] = {3, 4, 5, 6, 8, 16, 40, 100};

using Key = std::vector<std::uint8_t>;

// Key order of the index: bytes compared as signed values.
struct SignedLess {
  bool operator()(const Key& a, const Key& b) const {
    return ix_compare_bytes(a.data(), b.data(), static_cast<int>(a.size())) < 0;
  }
};
using Model = std::multimap<Key, RecAddr, SignedLess>;

class Run {
 public:
  Run(int key_length, int pool) : length_(key_length), pool_(pool) {}

  void open() {
    // Free memory that gives the chosen pool size, allocated before the open so that the
    // open does not size a pool from the machine's free memory (up to 14,000 buffers) only
    // for it to be dropped.
    ix_allocate_pool(static_cast<std::uint64_t>(pool_ + 1) * kNodeSize + 32769);
    h_ = ix_open(kName);
    fuzz_require(h_ >= 0, "the index opens");
  }

  // A key from a 16-bit number: its two bytes lead (so bytes 0x80 and up sort first), the
  // rest is a pattern of them, and the last byte differs from key to key.
  Key key(unsigned n) const {
    Key k(static_cast<std::size_t>(length_), 0);
    k[0] = static_cast<std::uint8_t>(n >> 8);
    if (length_ > 1) k[1] = static_cast<std::uint8_t>(n);
    for (int i = 2; i < length_; ++i)
      k[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n * 7 + i);
    return k;
  }

  void insert(const Key& k, bool unique) {
    if (model_.size() >= kMaxEntries) return;
    const RecAddr a = next_address_++;
    // Among equal keys a new entry goes before the first, except when the first is a lead
    // entry (a separator): then it goes right after it.
    const bool present = ix_find(h_, k.data()) != 0;
    const bool after_lead = present && ix_slots[h_].cur_slot == 0;
    const int rc = ix_insert(h_, k.data(), a, unique ? 1 : 0);
    if (unique && present) {
      fuzz_require(rc == -1, "a unique insert of a present key is refused");
      return;
    }
    fuzz_require(rc == 0, "an insert succeeds");
    auto at = model_.lower_bound(k);
    if (after_lead) ++at;
    model_.emplace_hint(at, k, a);
    fuzz_require(ix_current_address(h_) == a, "the position names the inserted entry");
    Key current(k.size());
    ix_current_key(h_, current.data());
    fuzz_require(current == k, "the position's key is the inserted key");
  }

  // Removes the model's entry at it and checks that the position stands just before it.
  void remove(Model::iterator it) {
    const Key k = it->first;
    const RecAddr a = it->second;
    auto after = model_.erase(it);
    fuzz_require(ix_delete(h_, k.data(), a) == 0, "a delete succeeds");
    const RecAddr expected = after == model_.end() ? 0 : after->second;
    fuzz_require(ix_next(h_) == expected, "after a delete ix_next gives the entry after it");
  }

  void remove_absent(const Key& k) {
    RecAddr a = next_address_;  // no entry has this address yet
    fuzz_require(ix_delete(h_, k.data(), a) == 0, "deleting an absent entry is no error");
  }

  void find(const Key& k) {
    auto it = model_.lower_bound(k);
    const bool present = it != model_.end() && !SignedLess()(k, it->first);
    fuzz_require(ix_find(h_, k.data()) == (present ? it->second : 0), "ix_find's result");
    fuzz_require(ix_current_address(h_) == (it == model_.end() ? 0 : it->second),
                 "ix_find positions on the first key not below its key");
  }

  Model::iterator nth(unsigned n) {
    auto it = model_.begin();
    std::advance(it, static_cast<long>(n % model_.size()));
    return it;
  }

  // The tree checker passes (the entries are compared by check and reopen).
  void check_structure() {
    std::string problem;
    const bool ok = ix_check(h_, problem);
    fuzz_require(ok, problem.c_str());
  }

  // The tree checker passes and holds exactly the model's entries in order.
  void check() {
    std::string problem;
    std::vector<IndexEntry> entries;
    const bool ok = ix_check(h_, problem, &entries);
    fuzz_require(ok, problem.c_str());
    same_as_model(entries);
  }

  void same_as_model(const std::vector<IndexEntry>& entries) {
    fuzz_require(entries.size() == model_.size(), "the index holds the model's entries");
    auto it = model_.begin();
    for (const IndexEntry& e : entries) {
      fuzz_require(e.key == it->first && e.address == it->second,
                   "the index's entries are the model's, in order");
      ++it;
    }
  }

  // Forward and backward walks give the model's addresses.
  void walk() {
    std::vector<RecAddr> forward, backward, expected;
    for (const auto& [k, a] : model_) expected.push_back(a);
    for (RecAddr a = ix_first(h_); a != 0 && forward.size() <= model_.size(); a = ix_next(h_)) {
      forward.push_back(a);
    }
    for (RecAddr a = ix_last(h_); a != 0 && backward.size() <= model_.size(); a = ix_prev(h_)) {
      backward.push_back(a);
    }
    std::reverse(backward.begin(), backward.end());
    fuzz_require(forward == expected, "a forward walk gives the model's order");
    fuzz_require(backward == expected, "a backward walk gives the model's order");
  }

  // Closes the index (every node written), checks the file, and opens it again.
  void reopen() {
    fuzz_require(ix_close(h_) == 0, "the index closes");
    std::string problem;
    std::vector<IndexEntry> entries;
    const bool ok = ix_check_file(kName, problem, &entries, 0);
    fuzz_require(ok, problem.c_str());
    same_as_model(entries);
    open();
  }

  void step(FuzzInput& in) {
    const std::uint8_t op = in.byte();
    const unsigned n = static_cast<unsigned>(in.byte()) << 8 | in.byte();
    switch (op % 8) {
      case 0:
      case 1:
        insert(key(n), false);
        break;
      case 2:
        insert(key(n), true);
        break;
      case 3:
        if (!model_.empty()) remove(nth(n));
        break;
      case 4:
        remove_absent(model_.empty() || (op & 8) ? key(n) : nth(n)->first);
        break;
      case 5: {  // a run of inserts: ascending, descending or scattered, from key n
        const unsigned count = 1 + (op >> 3) % 64;
        const unsigned stride = (op & 0x40) ? 1 : 7919;
        for (unsigned i = 0; i < count; ++i) {
          insert(key(op & 0x80 ? n - i * stride : n + i * stride), false);
        }
        check_structure();
        break;
      }
      case 6: {  // a run of deletes from the front, the back or around entry n
        const unsigned count = 1 + (op >> 3) % 64;
        for (unsigned i = 0; i < count && !model_.empty(); ++i) {
          switch ((op >> 6) & 3) {
            case 0:
              remove(model_.begin());
              break;
            case 1:
              remove(std::prev(model_.end()));
              break;
            default:
              remove(nth(n));
              break;
          }
        }
        check_structure();
        break;
      }
      default:
        switch ((op >> 3) & 3) {
          case 0:
            reopen();
            break;
          case 1:
            find(key(n));
            break;
          case 2:
            walk();
            break;
          default:
            check();
            break;
        }
    }
  }

  void finish() {
    check();
    walk();
    reopen();
    ix_close(h_);
  }

 private:
  int length_;
  int pool_;
  int h_ = -1;
  RecAddr next_address_ = 1;
  Model model_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_begin();
  FuzzInput in(data, size);
  const std::uint8_t setup = in.byte();
  try {
    Run run(kKeyLengths[setup & 3], kPoolSizes[(setup >> 2) & 7]);
    ix_create(kName, kKeyLengths[setup & 3]);
    run.open();
    for (int ops = 0; in.more() && ops < 2000; ++ops) run.step(in);
    run.finish();
  } catch (const FuzzQuit& quit) {
    // Nothing here may end the program: every file is sound and memory is at hand.
    fuzz_report_quit(quit, "a fatal engine error on a sound index");
  }
  return 0;
}
