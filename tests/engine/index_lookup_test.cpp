// Tests of index lookup on trees laid out by hand: key order, exact lookup with its
// position, first and last, stepping both ways with lead entries, the current key, and
// damaged trees that must end in "Index corrupted" rather than a wrong walk.
#include "engine/tree/index_lookup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/tree/index_file.h"
#include "engine/tree/index_node.h"
#include "engine/tree/node_pool.h"
#include "errors/errors.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/index_image.h"
#include "tests/support/quit_double.h"

namespace {

using test_index::Bytes;
using test_index::Entries;
using test_index::in_order;
using test_index::IndexImage;
using test_index::key_of;
using test_index::leaf;
using test_index::one_leaf;
using test_index::three_levels;
using test_index::TreeSpec;
using test_index::two_levels;

constexpr int kKeyLength = 15;
const std::string kNul("\0", 1);

class IndexLookupTest : public EngineTest {
 protected:
  std::string name_ = path("T.X21");
  int h_ = -1;
  IndexImage image_{kKeyLength};

  void open_tree(const TreeSpec& tree) {
    image_.build(tree);
    open_image();
  }
  void open_image() {
    image_.write(name_);
    h_ = ix_open(name_.c_str());
    ASSERT_EQ(h_, 0);
  }
  Bytes key(const std::string& text) const { return key_of(text, kKeyLength); }
  RecAddr find(const std::string& text) { return ix_find(h_, key(text).data()); }
  Bytes current_key() {
    Bytes out(kKeyLength, 0xEE);
    ix_current_key(h_, out.data());
    return out;
  }
  std::pair<std::int32_t, std::int16_t> position() const {
    return {ix_slots[h_].cur_node, ix_slots[h_].cur_slot};
  }
};

TEST_F(IndexLookupTest, KeysCompareAsSignedBytesOverTheWholeLength) {
  open_tree(one_leaf());
  struct Case {
    std::string a, b;
    int sign;
  };
  const Case cases[] = {
      {"\x82", "A", -1},
      {"\xFF", "\x01", -1},
      {std::string("\0", 1), "\x7F", -1},
      {"AB", "AB", 0},
      {"AB" + kNul + "x", "AB" + kNul + "y", -1},
      {"AB" + kNul + "x", "AB", 1},
      {"ab", "AB", 1},
      {std::string(14, 'Z') + "\x80", std::string(14, 'Z') + "\x7F", -1},
  };
  for (const Case& c : cases) {
    int d = ix_compare_keys(key(c.a).data(), key(c.b).data());
    EXPECT_EQ((d > 0) - (d < 0), c.sign) << c.a << " vs " << c.b;
  }
  // Bytes beyond the key length never count.
  Bytes a = key("A"), b = key("A");
  a.push_back('x');
  b.push_back('y');
  EXPECT_EQ(ix_compare_keys(a.data(), b.data()), 0);
}

// Comparisons go a word at a time and branch nodes are searched by halving; both must give
// what the byte-by-byte comparison and the scan in order give: the same difference, and the
// same first entry not below the key, the first of equal ones.
TEST_F(IndexLookupTest, ComparisonsAndNodeScansMatchTheByteByByteReading) {
  open_tree(one_leaf());
  auto reference = [](const std::uint8_t* a, const std::uint8_t* b, int n) {
    for (int i = 0; i < n; ++i) {
      int d = static_cast<std::int8_t>(a[i]) - static_cast<std::int8_t>(b[i]);
      if (d != 0) return d;
    }
    return 0;
  };
  std::uint32_t random = 99;
  auto next = [&random] { return (random = random * 1103515245u + 12345u) >> 16; };
  // Few byte values, so that keys share long prefixes and repeat.
  const std::uint8_t values[] = {0x00, 0x20, 'A', 0x7F, 0x80, 0xFF};
  auto random_key = [&] {
    Bytes k(kKeyLength, 0x20);
    for (std::uint8_t& c : k) c = values[next() % (next() % 4 == 0 ? 6 : 2)];
    return k;
  };
  for (int trial = 0; trial < 2000; ++trial) {
    Bytes a = random_key(), b = random_key();
    const int n = 1 + static_cast<int>(next() % kKeyLength);
    ASSERT_EQ(ix_compare_bytes(a.data(), b.data(), n), reference(a.data(), b.data(), n));
  }
  const int max = ix_header().max_entries;
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<Bytes> keys(static_cast<std::size_t>(next() % (max + 1)));
    for (Bytes& k : keys) k = random_key();
    std::sort(keys.begin(), keys.end(), [&](const Bytes& x, const Bytes& y) {
      return reference(x.data(), y.data(), kKeyLength) < 0;
    });
    std::memset(work_node, 0, sizeof work_node);
    set_node_is_branch(work_node, static_cast<std::int16_t>(trial % 2));
    set_node_count(work_node, static_cast<std::int16_t>(keys.size()));
    for (std::size_t e = 0; e < keys.size(); ++e) {
      std::copy(keys[e].begin(), keys[e].end(),
                node_entry(work_node, static_cast<int>(e), kKeyLength));
    }
    for (int probe = 0; probe < 20; ++probe) {
      Bytes k = probe % 2 == 0 && !keys.empty() ? keys[next() % keys.size()] : random_key();
      std::size_t first = 0;
      while (first < keys.size() && reference(keys[first].data(), k.data(), kKeyLength) < 0)
        ++first;
      const bool equal = first < keys.size() && keys[first] == k;
      int entry = -1;
      ASSERT_EQ(ix_scan_node(k.data(), entry), equal ? 1 : 0);
      ASSERT_EQ(entry, static_cast<int>(first)) << "trial " << trial;
    }
  }
}

TEST_F(IndexLookupTest, WalksVisitEveryEntryOnceInOrderBothWays) {
  for (const TreeSpec& tree : {one_leaf(), two_levels(), three_levels()}) {
    SCOPED_TRACE(in_order(tree).size());
    ix_reset();
    image_ = IndexImage(kKeyLength);
    open_tree(tree);
    Entries expected = in_order(tree);
    // Without a position, next is first.
    std::size_t i = 0;
    for (RecAddr a = ix_next(h_); a != 0; a = ix_next(h_), ++i) {
      ASSERT_LT(i, expected.size());
      EXPECT_EQ(a, expected[i].second) << i;
      EXPECT_EQ(current_key(), key(expected[i].first)) << i;
      EXPECT_EQ(ix_current_address(h_), a);
    }
    EXPECT_EQ(i, expected.size());
    auto at_end = position();
    EXPECT_EQ(ix_next(h_), 0);
    EXPECT_EQ(position(), at_end);
    EXPECT_EQ(ix_current_address(h_), expected.back().second);

    ASSERT_EQ(find(std::string(1, '\x7F') + "above all"), 0);  // leaves no position
    EXPECT_EQ(ix_current_address(h_), 0);
    i = expected.size();
    for (RecAddr a = ix_prev(h_); a != 0; a = ix_prev(h_)) {
      ASSERT_GT(i, 0u);
      --i;
      EXPECT_EQ(a, expected[i].second) << i;
      EXPECT_EQ(current_key(), key(expected[i].first)) << i;
    }
    EXPECT_EQ(i, 0u);
    // In front of the first entry: slot 0 of the leftmost leaf, which stays put.
    EXPECT_EQ(position(), std::make_pair(image_.header.first_leaf, std::int16_t{0}));
    EXPECT_EQ(ix_current_address(h_), 0);
    EXPECT_EQ(current_key(), Bytes(kKeyLength, 0xEE));  // no key there: out untouched
    EXPECT_EQ(ix_prev(h_), 0);
    EXPECT_EQ(ix_next(h_), expected.front().second);
    EXPECT_EQ(ix_first(h_), expected.front().second);
    EXPECT_EQ(ix_last(h_), expected.back().second);
  }
}

TEST_F(IndexLookupTest, FindReturnsTheFirstEqualEntryAndPositionsOnIt) {
  open_tree(three_levels());
  Entries expected = in_order(three_levels());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (i > 0 && expected[i - 1].first == expected[i].first) continue;
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(find(expected[i].first), expected[i].second);
    EXPECT_EQ(current_key(), key(expected[i].first));
    EXPECT_EQ(ix_current_address(h_), expected[i].second);
    RecAddr after = i + 1 < expected.size() ? expected[i + 1].second : 0;
    EXPECT_EQ(ix_next(h_), after);
  }
}

TEST_F(IndexLookupTest, FindOfAKeyThereThreeTimesStartsAtTheFirst) {
  open_tree(three_levels());
  EXPECT_EQ(find("F"), 60);
  EXPECT_EQ(position(), std::make_pair(5, std::int16_t{2}));
  EXPECT_EQ(ix_next(h_), 61);
  EXPECT_EQ(ix_next(h_), 62);  // the separator, as lead entry of the next leaf
  EXPECT_EQ(position(), std::make_pair(6, std::int16_t{0}));
  EXPECT_EQ(current_key(), key("F"));
  EXPECT_EQ(ix_next(h_), 70);
}

TEST_F(IndexLookupTest, FindOfASeparatorPositionsOnTheLeadOfTheLeafToItsRight) {
  open_tree(three_levels());
  struct Case {
    const char* key;
    RecAddr address;
    std::int32_t leaf;
    RecAddr next;
  };
  for (Case c : {Case{"M", 130, 7, 140}, Case{"D", 40, 5, 50}, Case{"R", 170, 8, 180}}) {
    EXPECT_EQ(find(c.key), c.address) << c.key;
    EXPECT_EQ(position(), std::make_pair(c.leaf, std::int16_t{0})) << c.key;
    EXPECT_EQ(current_key(), key(c.key)) << c.key;
    EXPECT_EQ(ix_next(h_), c.next) << c.key;
  }
}

TEST_F(IndexLookupTest, MissesPositionOnTheNextGreaterEntry) {
  open_tree(three_levels());
  struct Case {
    std::string key;
    RecAddr at;  // record address at the position afterwards; 0 = no position
    RecAddr prev;
  };
  const Case cases[] = {
      {"\x81", 5, 0},                // below all: the first entry
      {"Ca", 40, 30},                // past a leaf's last key: the next leaf's lead
      {"H", 90, 70},                 // inside a leaf
      {"L", 130, 110},               // past a branch's last key
      {"J", 100, 90},                // "J" then zeros sorts before "J", NUL, "a"
      {"J" + kNul + "c", 110, 105},  // equal visible text, greater byte after the NUL
      {"Z", 0, 190},                 // above all: no position; prev is last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(find(c.key), 0);
    EXPECT_EQ(ix_current_address(h_), c.at);
    EXPECT_EQ(ix_prev(h_), c.prev);
  }
  // After a miss below every key, next gives the second entry.
  find("\x81");
  EXPECT_EQ(ix_next(h_), 10);
  // After a miss above every key, next gives the first.
  find("Z");
  EXPECT_EQ(ix_next(h_), 5);
}

TEST_F(IndexLookupTest, AnEmptyIndexHasNothingAndKeepsThePosition) {
  ix_create(name_.c_str(), kKeyLength);
  h_ = ix_open(name_.c_str());
  EXPECT_EQ(ix_first(h_), 0);
  EXPECT_EQ(ix_last(h_), 0);
  EXPECT_EQ(ix_next(h_), 0);
  EXPECT_EQ(ix_prev(h_), 0);
  EXPECT_EQ(find("A"), 0);
  EXPECT_EQ(position(), std::make_pair(0, std::int16_t{0}));
  EXPECT_EQ(ix_current_address(h_), 0);
  EXPECT_EQ(current_key(), Bytes(kKeyLength, 0xEE));
}

TEST_F(IndexLookupTest, SearchCursorsStepThroughBranchesAndLeaves) {
  open_tree(three_levels());
  // From the separator "F" in branch 2 (its entry 1) both ways.
  std::int32_t node = 1;
  ix_read_node(node, work_node);
  int entry;
  ASSERT_EQ(ix_search(node, key("M").data(), entry), 1);
  EXPECT_EQ(node, 1);
  EXPECT_EQ(entry, 0);
  EXPECT_EQ(ix_cursor_address(node, entry), 130);
  EXPECT_EQ(node_count(work_node), 1);  // the cursor's node is loaded again
  std::int32_t n = node;
  int e = entry;
  EXPECT_EQ(ix_cursor_prev(n, e), 110);
  EXPECT_EQ(std::make_pair(n, e), std::make_pair(6, 4));
  EXPECT_EQ(ix_cursor_next(n, e), 130);
  EXPECT_EQ(std::make_pair(n, e), std::make_pair(1, 0));
  EXPECT_EQ(ix_cursor_next(n, e), 140);
  EXPECT_EQ(std::make_pair(n, e), std::make_pair(7, 0));
  EXPECT_EQ(ix_cursor_prev(n, e), 130);
  EXPECT_EQ(std::make_pair(n, e), std::make_pair(1, 0));
  int slot;
  EXPECT_EQ(ix_cursor_locate(n, e, slot), 130);
  EXPECT_EQ(std::make_pair(n, slot), std::make_pair(7, 0));

  // The ends have no neighbours and keep the cursor.
  node = 1;
  ix_read_node(node, work_node);
  EXPECT_EQ(ix_search(node, key("\x82").data(), entry), 1);
  EXPECT_EQ(std::make_pair(node, entry), std::make_pair(4, 0));
  EXPECT_EQ(ix_cursor_prev(node, entry), 0);
  EXPECT_EQ(std::make_pair(node, entry), std::make_pair(4, 0));
  node = 1;
  ix_read_node(node, work_node);
  EXPECT_EQ(ix_search(node, key("T").data(), entry), 1);
  EXPECT_EQ(ix_cursor_next(node, entry), 0);
  node = 1;
  ix_read_node(node, work_node);
  EXPECT_EQ(ix_search(node, key("Z").data(), entry), 0);
  EXPECT_EQ(std::make_pair(node, entry), std::make_pair(8, 2));
  EXPECT_EQ(ix_cursor_locate(node, entry, slot), 0);
  EXPECT_EQ(slot, 3);
}

TEST_F(IndexLookupTest, LinkPositionNamesTheEntryAfterALink) {
  open_tree(three_levels());
  Bytes b(kNodeSize);
  ix_read_node(2, b.data());
  EXPECT_EQ(ix_link_position(b.data(), 4), 0);
  EXPECT_EQ(ix_link_position(b.data(), 5), 1);
  EXPECT_EQ(ix_link_position(b.data(), 6), 2);
  EXPECT_EQ(ix_link_position(b.data(), 7), -1);
  ix_read_node(4, b.data());
  EXPECT_EQ(ix_link_position(b.data(), 10), -1);  // a leaf's links are record addresses
}

TEST_F(IndexLookupTest, APositionInAReleasedLeafYieldsNothing) {
  // What deletion leaves when it empties the tree: the position in the released node.
  image_.add_free_node();
  open_image();
  ix_slots[h_].cur_node = 1;
  ix_slots[h_].cur_slot = 0;
  EXPECT_EQ(ix_next(h_), 0);
  EXPECT_EQ(ix_prev(h_), 0);
  EXPECT_EQ(ix_current_address(h_), 0);
  EXPECT_EQ(current_key(), Bytes(kKeyLength, 0xEE));
}

struct Damage {
  const char* what;
  void (*damage)(IndexImage&);
  // The walk that must end in code 7.
  enum { find_k, walk_forward, walk_backward } walk;
};

// Leaves 5 to 8 linked into a ring, both ways consistent.
void close_leaf_ring(IndexImage& i) {
  set_node_next(i.node(8), 5);
  set_node_prev(i.node(5), 8);
}

TEST_F(IndexLookupTest, DamagedTreesEndInIndexCorrupted) {
  const Damage cases[] = {
      {"count above max_entries", [](IndexImage& i) { set_node_count(i.node(6), 215); },
       Damage::find_k},
      {"child beyond next_node",
       [](IndexImage& i) { set_entry_link(i.node(2), 1, kKeyLength, 99); }, Damage::find_k},
      {"child 0", [](IndexImage& i) { set_node_lead(i.node(3), 0); }, Damage::find_k},
      {"file cut inside a node", [](IndexImage& i) { i.bytes.resize(6 * kNodeSize + 100); },
       Damage::find_k},
      {"branch whose lead is itself", [](IndexImage& i) { set_node_lead(i.node(2), 2); },
       Damage::find_k},
      {"next names a leaf that does not name it back",
       [](IndexImage& i) { set_node_next(i.node(7), 5); }, Damage::walk_forward},
      {"leaf chain in a circle", close_leaf_ring, Damage::walk_forward},
      {"leaf chain in a circle, backwards", close_leaf_ring, Damage::walk_backward},
      {"prev names itself", [](IndexImage& i) { set_node_prev(i.node(5), 5); },
       Damage::walk_backward},
      {"position's leaf is a branch now", [](IndexImage& i) { set_node_is_branch(i.node(8), 1); },
       Damage::walk_backward},
      {"parent chain in a circle",
       [](IndexImage& i) {
         set_node_parent(i.node(1), 3);
         set_entry_link(i.node(3), 0, kKeyLength, 1);
       },
       Damage::find_k},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    ix_reset();
    image_ = IndexImage(kKeyLength);
    image_.build(three_levels());
    c.damage(image_);
    image_.write(name_);
    h_ = ix_open(name_.c_str());
    ASSERT_EQ(h_, 0);
    errors_reset();
    try {
      switch (c.walk) {
        case Damage::find_k:
          for (const char* k : {"A", "K", "M", "T", "L"}) find(k);
          break;
        case Damage::walk_forward:
          for (int steps = 0; steps < 100 && ix_next(h_) != 0;) ++steps;
          break;
        case Damage::walk_backward:
          for (int steps = 0; steps < 100 && ix_prev(h_) != 0;) ++steps;
          break;
      }
      ADD_FAILURE() << "the walk ended normally";
    } catch (const ProgramEnded&) {
      EXPECT_EQ(db_error, ERR_INDEX_CORRUPT);
    }
  }
}

}  // namespace
