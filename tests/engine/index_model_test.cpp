// Randomized insertion and deletion checked against a model (a multimap of key to record
// address): the tree grows at least three levels deep, drains to empty and grows again.
//
// QV_MODEL_SEED=s replays one seed; QV_MODEL_SEEDS=n runs n seeds per case and
// QV_MODEL_SCALE=k makes each run k times longer, for longer runs by hand.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/tree/index_check.h"
#include "engine/tree/index_delete.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_insert.h"
#include "engine/tree/index_lookup.h"
#include "engine/tree/index_node.h"
#include "engine/tree/node_pool.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/index_image.h"

namespace {

// Key order of the index: bytes compared as signed values.
struct KeyLess {
  bool operator()(const std::string& a, const std::string& b) const {
    for (std::size_t i = 0; i < a.size(); ++i) {
      const auto x = static_cast<std::int8_t>(a[i]);
      const auto y = static_cast<std::int8_t>(b[i]);
      if (x != y) return x < y;
    }
    return false;
  }
};

using Model = std::multimap<std::string, RecAddr, KeyLess>;

struct Entry {
  std::string key;
  RecAddr address;
  bool operator==(const Entry&) const = default;
};

enum class Order { kAscending, kDescending, kRandom };

struct ModelCase {
  int key_length;
  bool unique;
  Order order;
};

std::string case_text(const ModelCase& c) {
  const char* order = c.order == Order::kAscending    ? "Ascending"
                      : c.order == Order::kDescending ? "Descending"
                                                      : "Random";
  return "Keys" + std::to_string(c.key_length) + (c.unique ? "Unique" : "Equal") + order;
}
std::string case_name(const testing::TestParamInfo<ModelCase>& info) {
  return case_text(info.param);
}
void PrintTo(const ModelCase& c, std::ostream* out) {
  *out << case_text(c);
}

long env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

class IndexModelTest : public EngineTest, public testing::WithParamInterface<ModelCase> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    kl_ = GetParam().key_length;
    unique_ = GetParam().unique;
    order_ = GetParam().order;
    ix_create(file().c_str(), kl_);
    reopen();
  }

  std::string file() const { return path("MODEL.X11"); }
  void reopen() {
    handle_ = ix_open(file().c_str());
    ASSERT_GE(handle_, 0);
  }
  const IndexHeader& header() const { return ix_slots[handle_].header; }
  const std::uint8_t* bytes(const std::string& key) const {
    return reinterpret_cast<const std::uint8_t*>(key.data());
  }

  // Key of number id: the first three bytes hold id so that signed byte order is id order
  // (ids run across the sign bit), the rest is filler that depends on id.
  std::string key_of(std::uint32_t id) const {
    std::string key(static_cast<std::size_t>(kl_), '\0');
    for (int j = 0; j < 3; ++j) key[j] = static_cast<char>(((id >> (16 - 8 * j)) & 0xFF) ^ 0x80);
    for (int j = 3; j < kl_; ++j) key[j] = static_cast<char>((id * 131u + j * 29u) >> 3);
    return key;
  }
  // A key that no entry has: a used key with its last byte changed.
  std::string absent_key(const std::string& used) const {
    std::string key = used;
    key.back() = static_cast<char>(key.back() ^ 0x55);
    return key;
  }

  // Keys for the growing phases in the case's order; each repeated a few times (now and then
  // a few hundred times) unless the index is unique.
  std::vector<std::string> key_stream(std::size_t wanted) {
    std::vector<std::string> keys;
    std::uniform_int_distribution<std::uint32_t> id(0, (1u << 24) - 1);
    if (order_ == Order::kRandom && !unique_) {
      std::vector<std::string> pool(wanted / 6 + 1);
      for (auto& k : pool) k = key_of(id(rng_));
      std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
      std::uniform_int_distribution<std::size_t> hot(0, 3);
      while (keys.size() < wanted) keys.push_back(pool[rng_() % 10 == 0 ? hot(rng_) : pick(rng_)]);
      return keys;
    }
    while (keys.size() < wanted) keys.push_back(key_of(id(rng_)));
    if (order_ == Order::kRandom) return keys;  // unique: an odd repeat is refused
    std::sort(keys.begin(), keys.end(), KeyLess());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (order_ == Order::kDescending) std::reverse(keys.begin(), keys.end());
    if (unique_) return keys;
    std::vector<std::string> repeated;
    const std::size_t many = header().max_entries * 2 + 7;
    for (const std::string& k : keys) {
      const std::size_t times = rng_() % 50 == 0 ? many : 1 + rng_() % 4;
      repeated.insert(repeated.end(), times, k);
    }
    return repeated;
  }

  void insert(const std::string& key) {
    const RecAddr address = next_address_++;
    const IndexSlot before = ix_slots[handle_];
    const bool present = model_.count(key) != 0;
    const int result = ix_insert(handle_, bytes(key), address, unique_ ? 1 : 0);
    if (unique_ && present) {
      ASSERT_EQ(result, -1);
      ASSERT_EQ(ix_slots[handle_].cur_node, before.cur_node);
      ASSERT_EQ(ix_slots[handle_].cur_slot, before.cur_slot);
      return;
    }
    ASSERT_EQ(result, 0);
    model_.emplace(key, address);
    pos_[address] = live_.size();
    live_.push_back({key, address});
    ASSERT_EQ(ix_current_address(handle_), address);
    std::string at(key.size(), '\0');
    ix_current_key(handle_, reinterpret_cast<std::uint8_t*>(at.data()));
    ASSERT_EQ(at, key);
  }

  // Removes the live entry with this address. Unless the caller checks the position
  // itself, the entry after the position must be a successor of the removed one: entries
  // with equal keys have no order in the model, so it is an entry of the model with no key
  // between the removed key and its own.
  void remove(RecAddr address, bool check_successor = true) {
    const std::size_t i = pos_.at(address);
    const Entry victim = live_[i];
    live_[i] = live_.back();
    pos_[live_[i].address] = i;
    live_.pop_back();
    pos_.erase(address);
    auto range = model_.equal_range(victim.key);
    model_.erase(std::find_if(range.first, range.second,
                              [&](const auto& e) { return e.second == address; }));
    ASSERT_EQ(ix_delete(handle_, bytes(victim.key), address), 0);
    if (!check_successor) return;

    const RecAddr next = ix_next(handle_);
    const auto greater = model_.upper_bound(victim.key);
    if (next == 0) {
      ASSERT_EQ(greater, model_.end());
      return;
    }
    std::string key(victim.key.size(), '\0');
    ix_current_key(handle_, reinterpret_cast<std::uint8_t*>(key.data()));
    ASSERT_FALSE(KeyLess()(key, victim.key));
    ASSERT_TRUE(greater == model_.end() || !KeyLess()(greater->first, key));
    auto found = model_.equal_range(key);
    ASSERT_TRUE(
        std::any_of(found.first, found.second, [&](const auto& e) { return e.second == next; }));
  }

  // Address of a random live entry.
  RecAddr random_live() { return live_[rng_() % live_.size()].address; }

  // Address of the entry the case's order removes next: one of the smallest or largest key.
  RecAddr drain_choice() {
    if (order_ == Order::kRandom) return random_live();
    const std::string& key =
        order_ == Order::kAscending ? model_.begin()->first : model_.rbegin()->first;
    auto range = model_.equal_range(key);
    auto pick = range.first;
    std::advance(pick, rng_() % static_cast<std::size_t>(std::distance(range.first, range.second)));
    return pick->second;
  }

  // Runs ops operations: inserts from the key stream with probability insert_share,
  // otherwise removals.
  void run_batch(std::size_t ops, double insert_share, bool drain) {
    std::bernoulli_distribution inserting(insert_share);
    for (std::size_t op = 0; op < ops; ++op) {
      if (live_.empty() && drain) return;
      if (unique_ && !live_.empty() && rng_() % 20 == 0) {
        ASSERT_NO_FATAL_FAILURE(insert(live_[rng_() % live_.size()].key));  // refused
      } else if (live_.empty() || (inserting(rng_) && stream_pos_ < stream_.size())) {
        if (stream_pos_ == stream_.size()) return;
        ASSERT_NO_FATAL_FAILURE(insert(stream_[stream_pos_++]));
      } else {
        ASSERT_NO_FATAL_FAILURE(remove(drain ? drain_choice() : random_live()));
      }
    }
  }

  // Levels of the tree: 0 when empty.
  int depth() {
    int levels = 0;
    std::vector<std::uint8_t> node(kNodeSize);
    for (std::int32_t n = header().root; n != 0; ++levels) {
      EXPECT_TRUE(ix_peek_node(handle_, n, node.data()));
      n = node_is_branch(node.data()) ? node_lead(node.data()) : 0;
    }
    return levels;
  }

  std::vector<Entry> walk(bool forward) {
    std::vector<Entry> entries;
    std::string key(static_cast<std::size_t>(kl_), '\0');
    for (RecAddr a = forward ? ix_first(handle_) : ix_last(handle_); a != 0;
         a = forward ? ix_next(handle_) : ix_prev(handle_)) {
      ix_current_key(handle_, reinterpret_cast<std::uint8_t*>(key.data()));
      entries.push_back({key, a});
      if (entries.size() > model_.size()) break;  // a walk that goes round
    }
    return entries;
  }

  // The header and every node block as the index holds them now.
  test_index::Bytes snapshot() {
    IndexHeader h = header();
    h.open_flag = 0;
    test_index::Bytes image(static_cast<std::size_t>(h.next_node) * kNodeSize, 0);
    encode_index_header(h, image.data());
    for (std::int32_t n = 1; n < h.next_node; ++n) {
      EXPECT_TRUE(ix_peek_node(handle_, n, &image[static_cast<std::size_t>(n) * kNodeSize]));
    }
    return image;
  }

  // Everything the index shows against the model.
  void verify() {
    std::string problem;
    std::vector<IndexEntry> structure;
    ASSERT_TRUE(ix_check(handle_, problem, &structure)) << problem;
    const std::vector<Entry> forward = walk(true);
    ASSERT_EQ(forward.size(), model_.size());
    ASSERT_EQ(structure.size(), forward.size());
    for (std::size_t i = 0; i < forward.size(); ++i) {
      const std::string key(structure[i].key.begin(), structure[i].key.end());
      ASSERT_TRUE(key == forward[i].key && structure[i].address == forward[i].address)
          << "the tree's entry " << i << " is not the walk's";
    }
    // Same keys in order; equal keys compared as sets of addresses.
    auto m = model_.begin();
    for (std::size_t i = 0; i < forward.size();) {
      std::size_t j = i;
      std::vector<RecAddr> got;
      std::vector<RecAddr> want;
      const std::string& key = m->first;
      for (; j < forward.size() && forward[j].key == key; ++j) got.push_back(forward[j].address);
      for (; m != model_.end() && m->first == key; ++m) want.push_back(m->second);
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
      ASSERT_EQ(got, want) << "entries of the key at walk position " << i;
      i = j;
    }
    std::vector<Entry> backward = walk(false);
    std::reverse(backward.begin(), backward.end());
    ASSERT_TRUE(backward == forward) << "backward walk differs from forward walk";

    ASSERT_NO_FATAL_FAILURE(verify_finds(forward));
    ASSERT_NO_FATAL_FAILURE(verify_absent_deletes());
    ASSERT_NO_FATAL_FAILURE(verify_exact_delete_positions(forward));
    ASSERT_NO_FATAL_FAILURE(verify_reopen());
  }

  // ix_find returns the first equal entry in walk order, positioned so that ix_next gives
  // the following one; a miss positions on the first greater entry.
  void verify_finds(const std::vector<Entry>& forward) {
    if (forward.empty()) return;
    auto first_not_less = [&](const std::string& key) {
      return std::partition_point(forward.begin(), forward.end(),
                                  [&](const Entry& e) { return KeyLess()(e.key, key); });
    };
    for (int probe = 0; probe < 100; ++probe) {
      const Entry& sample = forward[rng_() % forward.size()];
      const auto first = first_not_less(sample.key);
      ASSERT_EQ(ix_find(handle_, bytes(sample.key)), first->address);
      const auto after = first + 1;
      ASSERT_EQ(ix_next(handle_), after == forward.end() ? 0 : after->address);

      const std::string missing = absent_key(sample.key);
      ASSERT_EQ(model_.count(missing), 0u);
      ASSERT_EQ(ix_find(handle_, bytes(missing)), 0);
      const auto greater = first_not_less(missing);
      ASSERT_EQ(ix_current_address(handle_), greater == forward.end() ? 0 : greater->address);
    }
  }

  // Deleting pairs the model lacks changes no byte and not the position.
  void verify_absent_deletes() {
    if (model_.empty()) return;
    ix_first(handle_);
    ix_next(handle_);
    const IndexSlot position = ix_slots[handle_];
    const test_index::Bytes before = snapshot();
    for (int probe = 0; probe < 20; ++probe) {
      const Entry& sample = live_[pos_.at(random_live())];
      ASSERT_EQ(ix_delete(handle_, bytes(sample.key), next_address_ + probe), 0);
      ASSERT_EQ(ix_delete(handle_, bytes(absent_key(sample.key)), sample.address), 0);
    }
    ASSERT_EQ(ix_slots[handle_].cur_node, position.cur_node);
    ASSERT_EQ(ix_slots[handle_].cur_slot, position.cur_slot);
    ASSERT_TRUE(snapshot() == before) << "a delete of an absent entry changed the index";
  }

  // A removal leaves the position on the entry before, so ix_next gives the one after.
  void verify_exact_delete_positions(std::vector<Entry> forward) {
    for (int probe = 0; probe < 3 && !forward.empty(); ++probe) {
      const std::size_t i = rng_() % forward.size();
      const Entry victim = forward[i];
      const RecAddr before = i == 0 ? 0 : forward[i - 1].address;
      const RecAddr after = i + 1 == forward.size() ? 0 : forward[i + 1].address;
      forward.erase(forward.begin() + static_cast<std::ptrdiff_t>(i));
      ASSERT_NO_FATAL_FAILURE(remove(victim.address, false));
      ASSERT_EQ(ix_current_address(handle_), before);
      ASSERT_EQ(ix_next(handle_), after);
    }
  }

  // Closing writes everything: the file then holds exactly what the index held, and it
  // opens again.
  void verify_reopen() {
    const test_index::Bytes held = snapshot();
    free_nodes_ = verify_clean_bytes(held);
    ASSERT_EQ(ix_close(handle_), 0);
    std::string problem;
    ASSERT_TRUE(ix_check_file(file().c_str(), problem)) << problem;
    const test_index::Bytes raw = test_index::read_file(file());
    ASSERT_TRUE(raw == held) << "the closed file differs from what the index held";
    ASSERT_NO_FATAL_FAILURE(reopen());
  }

  // Batches of ops operations, verified after each, until done says so (or max_batches).
  template <typename Done>
  void phase(const char* name, std::size_t ops, double insert_share, bool drain, int max_batches,
             Done done) {
    for (int batch = 0; batch < max_batches && !done(); ++batch) {
      SCOPED_TRACE(std::string(name) + " batch " + std::to_string(batch) + ", " +
                   std::to_string(model_.size()) + " entries, depth " + std::to_string(depth()));
      ASSERT_NO_FATAL_FAILURE(run_batch(ops, insert_share, drain));
      ASSERT_NO_FATAL_FAILURE(verify());
    }
  }

  // Every byte of a snapshot that carries no meaning is zero: a free node holds only its
  // link, a node in use nothing after its entries. Returns the length of the free chain.
  std::int32_t verify_clean_bytes(const test_index::Bytes& image) {
    const std::int32_t nodes = header().next_node;
    auto block = [&](std::int32_t n) {
      return image.data() + static_cast<std::size_t>(n) * kNodeSize;
    };
    std::vector<bool> free(static_cast<std::size_t>(nodes), false);
    std::int32_t length = 0;
    for (std::int32_t n = header().free_head; n != 0; n = node_parent(block(n)), ++length) {
      EXPECT_TRUE(n > 0 && n < nodes && !free[n]) << "the free chain is broken at " << n;
      if (n <= 0 || n >= nodes || free[n]) return length;
      free[n] = true;
    }
    for (std::int32_t n = 1; n < nodes; ++n) {
      const std::uint8_t* b = block(n);
      const std::uint8_t* from = free[n] ? b + node_field::prev : node_entry(b, node_count(b), kl_);
      const bool zero = std::all_of(from, b + kNodeSize, [](std::uint8_t x) { return x == 0; }) &&
                        (!free[n] || (node_is_branch(b) == 0));
      EXPECT_TRUE(zero) << (free[n] ? "free node " : "node ") << n
                        << " has bytes that should be zero";
      if (!zero) break;
    }
    return length;
  }

  void run(std::uint32_t seed, long scale) {
    rng_.seed(seed);
    model_.clear();
    live_.clear();
    pos_.clear();
    next_address_ = 1;
    // Three levels need the root to split: about max_entries + 1 full leaves.
    const int levels = 3;
    const std::size_t m = static_cast<std::size_t>(header().max_entries);
    const std::size_t deep = (m + 2) * m * 9 / 8;
    const std::size_t ops = deep / 6;
    stream_ = key_stream(deep * 3 * static_cast<std::size_t>(scale));
    stream_pos_ = 0;
    auto never = [] { return false; };

    ASSERT_NO_FATAL_FAILURE(phase("grow", ops, 0.8, false, 200, [&] { return depth() >= levels; }));
    ASSERT_GE(depth(), levels);
    ASSERT_NO_FATAL_FAILURE(phase("deepen", ops, 0.8, false, static_cast<int>(scale), never));
    ASSERT_NO_FATAL_FAILURE(phase("drain", ops, 0.15, true, 400, [&] { return live_.empty(); }));
    ASSERT_TRUE(live_.empty());
    EXPECT_EQ(header().root, 0);
    EXPECT_EQ(header().first_leaf, 0);
    EXPECT_EQ(header().last_leaf, 0);
    EXPECT_EQ(free_nodes_, header().next_node - 1) << "after draining every node is free";
    const std::int32_t nodes = header().next_node;
    ASSERT_NO_FATAL_FAILURE(phase("regrow", ops, 0.8, false, static_cast<int>(3 * scale), never));
    EXPECT_EQ(header().next_node, nodes) << "regrowing takes freed nodes before new ones";
  }

  int kl_ = 0;
  bool unique_ = false;
  Order order_ = Order::kRandom;
  int handle_ = -1;
  std::mt19937 rng_;
  Model model_;
  std::vector<Entry> live_;                       // the model's entries, for random picks
  std::unordered_map<RecAddr, std::size_t> pos_;  // address -> index in live_
  std::vector<std::string> stream_;
  std::size_t stream_pos_ = 0;
  RecAddr next_address_ = 1;
  std::int32_t free_nodes_ = 0;  // length of the free chain at the last verification
};

TEST_P(IndexModelTest, GrowsDeepDrainsAndGrowsAgain) {
  const long seeds = env_number("QV_MODEL_SEEDS", 1);
  const long scale = std::max(1L, env_number("QV_MODEL_SCALE", 1));
  const ModelCase& param = GetParam();
  const auto base = static_cast<std::uint32_t>(
      env_number("QV_MODEL_SEED",
                 param.key_length * 100 + (param.unique ? 10 : 0) + static_cast<int>(param.order)));
  for (long s = 0; s < seeds; ++s) {
    const std::uint32_t seed = base + static_cast<std::uint32_t>(s);
    SCOPED_TRACE("seed " + std::to_string(seed) +
                 " (replay with QV_MODEL_SEED=" + std::to_string(seed) + ")");
    if (s > 0) {
      ASSERT_EQ(ix_close(handle_), 0);
      ix_create(file().c_str(), kl_);
      ASSERT_NO_FATAL_FAILURE(reopen());
    }
    ASSERT_NO_FATAL_FAILURE(run(seed, scale));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexModelTest,
    testing::Values(ModelCase{155, true, Order::kAscending},
                    ModelCase{155, true, Order::kDescending}, ModelCase{155, true, Order::kRandom},
                    ModelCase{155, false, Order::kAscending},
                    ModelCase{155, false, Order::kDescending},
                    ModelCase{155, false, Order::kRandom}, ModelCase{15, true, Order::kAscending},
                    ModelCase{15, true, Order::kDescending}, ModelCase{15, true, Order::kRandom},
                    ModelCase{15, false, Order::kAscending},
                    ModelCase{15, false, Order::kDescending}, ModelCase{15, false, Order::kRandom}),
    case_name);

}  // namespace
