// Tests of the index checker: good trees pass and give their entries in order; each broken
// rule of a table of damaged files is named; an open index is checked as the pool has it.
#include "engine/tree/index_check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/tree/index_delete.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_insert.h"
#include "engine/tree/index_node.h"
#include "engine/tree/node_pool.h"
#include "engine/tree/tree_rules.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/index_image.h"

namespace {

using test_index::Bytes;
using test_index::in_order;
using test_index::IndexImage;
using test_index::key_of;
using test_index::TreeSpec;

constexpr int kKeyLength = 15;

// The sample tree with two free nodes: 10 at the head of the chain, then 9.
IndexImage sample() {
  IndexImage image(kKeyLength);
  // Node 1 is the root, 2 and 3 are branches and 4 to 8 are leaves: 4, 5 and 6 under node 2, 7 and
  // 8 under node 3. The two free nodes take the next numbers, so next_node is 11 and the damage
  // table can name nodes by number.
  image.build(test_index::three_levels());
  image.add_free_node();
  image.add_free_node();
  return image;
}

class IndexCheckTest : public EngineTest {
 protected:
  std::string name_ = path("T.X21");

  // Checks the image as a closed file.
  bool check(const IndexImage& image, std::vector<IndexEntry>* entries = nullptr) {
    // The image goes to disk for the check, so damage done in memory is what the checker reads.
    // The report is cleared so that text from an earlier check cannot satisfy a later expectation.
    image.write(name_);
    problem_.clear();
    return ix_check_file(name_.c_str(), problem_, entries);
  }
  std::string problem_;
};

TEST_F(IndexCheckTest, GoodTreesPassWithTheirEntriesInOrder) {
  for (const TreeSpec& tree :
       {test_index::one_leaf(), test_index::two_levels(), test_index::three_levels()}) {
    IndexImage image(kKeyLength);
    image.build(tree);
    std::vector<IndexEntry> entries;
    EXPECT_TRUE(check(image, &entries)) << problem_;
    auto expected = in_order(tree);
    // Stops the test on a length mismatch, because the loop indexes expected with positions taken
    // from entries.
    ASSERT_EQ(entries.size(), expected.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].key, key_of(expected[i].first, kKeyLength)) << i;
      EXPECT_EQ(entries[i].address, expected[i].second) << i;
    }
  }
  // Free nodes belong to a sound file, first beside a tree and then, below, without one.
  EXPECT_TRUE(check(sample())) << problem_;
  IndexImage empty(kKeyLength);
  EXPECT_TRUE(check(empty)) << problem_;
  empty.add_free_node();
  EXPECT_TRUE(check(empty)) << problem_;
}

struct Broken {
  const char* problem;  // a part of the expected report
  TreeRule rule;        // the rule it cites
  void (*damage)(IndexImage&);
};

// Replaces just the key bytes of entry e, counted from 0, so the entry's link and the node's count
// keep their values. Reports count from 1 and name the place where the order fails: with Z as the
// first key of leaf 6, that key is still above what precedes it, and entry 2 is the one that falls
// below.
void put_key(IndexImage& i, std::int32_t n, int e, const char* text) {
  Bytes key = key_of(text, kKeyLength);
  std::copy(key.begin(), key.end(), i.key_at(n, e));
}

// The separator in front of a leaf is kept in two places: its key in a branch, its record address
// in the leaf's lead. Leaf 5 has its key in node 2, but leaf 7, the first child of node 3, has it
// in the root, so a changed key in node 1 is reported as leaf 7's lead entry. B falls below keys
// of leaf 4 and breaks leaf 5's lead entry, while Ea passes there and breaks leaf 5's entry 1
// instead.
TEST_F(IndexCheckTest, EachBrokenRuleIsNamed) {
  // Several cases sit right at a limit: max_entries 213 where a 15-byte key gives 214, root 11
  // equal to next_node, count 215. A free node's link lies in its parent field, so set_node_parent
  // on 9 or 10 reshapes the chain: 10 as the link of 9 closes a circle, and 0 as the link of 10
  // cuts node 9 off.
  const Broken cases[] = {
      {"header: max_entries", TreeRule::header, [](IndexImage& i) { i.header.max_entries = 213; }},
      {"header: root outside", TreeRule::header, [](IndexImage& i) { i.header.root = 11; }},
      {"header: open_flag 1, expected 0", TreeRule::header,
       [](IndexImage& i) { i.header.open_flag = 1; }},
      {"header block is not zero after the header", TreeRule::header,
       [](IndexImage& i) { i.bytes[100] = 1; }},
      {"header: first_leaf 5, the leftmost leaf is 4", TreeRule::chains,
       [](IndexImage& i) { i.header.first_leaf = 5; }},
      {"header: last_leaf 7, the rightmost leaf is 8", TreeRule::chains,
       [](IndexImage& i) { i.header.last_leaf = 7; }},
      {"node 1: parent 2, expected 0", TreeRule::parents,
       [](IndexImage& i) { set_node_parent(i.node(1), 2); }},
      {"node 6: parent 3, expected 2", TreeRule::parents,
       [](IndexImage& i) { set_node_parent(i.node(6), 3); }},
      {"node 6 is reached twice", TreeRule::parents,
       [](IndexImage& i) { set_entry_link(i.node(3), 0, kKeyLength, 6); }},
      {"node 1 is reached twice", TreeRule::parents,
       [](IndexImage& i) { set_entry_link(i.node(3), 0, kKeyLength, 1); }},
      {"node 2 entry 2 names node 99, outside 1 to next_node - 1", TreeRule::parents,
       [](IndexImage& i) { set_entry_link(i.node(2), 1, kKeyLength, 99); }},
      {"node 3's lead names node 0", TreeRule::parents,
       [](IndexImage& i) { set_node_lead(i.node(3), 0); }},
      {"node 6: count 215 outside 1 to 214", TreeRule::counts,
       [](IndexImage& i) { set_node_count(i.node(6), 215); }},
      {"node 8: count 0", TreeRule::counts, [](IndexImage& i) { set_node_count(i.node(8), 0); }},
      {"node 1: count 0", TreeRule::counts, [](IndexImage& i) { set_node_count(i.node(1), 0); }},
      {"node 4: is_branch 2", TreeRule::counts,
       [](IndexImage& i) { set_node_is_branch(i.node(4), 2); }},
      {"leaf 8 is at depth 1, the first leaf at depth 2", TreeRule::parents,
       [](IndexImage& i) {
         // The root's entry now leads straight to leaf 8, one level down, while its lead still
         // goes through node 2 to leaf 4, two levels down. The parent is changed to match, or a
         // wrong parent could be reported in place of the depth.
         set_entry_link(i.node(1), 0, kKeyLength, 8);
         set_node_parent(i.node(8), 1);
       }},
      {"leaf 6 entry 2 is out of key order", TreeRule::key_order,
       [](IndexImage& i) { put_key(i, 6, 0, "Z"); }},
      {"leaf 5's lead entry is out of key order", TreeRule::key_order,
       [](IndexImage& i) { put_key(i, 2, 0, "B"); }},
      {"leaf 5 entry 1 is out of key order", TreeRule::key_order,
       [](IndexImage& i) { put_key(i, 2, 0, "Ea"); }},
      {"leaf 7's lead entry is out of key order", TreeRule::key_order,
       [](IndexImage& i) { put_key(i, 1, 0, "B"); }},
      {"leftmost leaf 4 has a lead", TreeRule::separators,
       [](IndexImage& i) { set_node_lead(i.node(4), 7); }},
      {"leaf 5's lead entry has record address 0", TreeRule::key_order,
       [](IndexImage& i) { set_node_lead(i.node(5), 0); }},
      {"leaf 7 entry 2 has record address 0", TreeRule::key_order,
       [](IndexImage& i) { set_entry_link(i.node(7), 1, kKeyLength, 0); }},
      {"level 2: nodes 5 and 6 are neighbours but not chained", TreeRule::chains,
       [](IndexImage& i) { set_node_next(i.node(5), 7); }},
      {"level 2: nodes 6 and 7 are neighbours but not chained", TreeRule::chains,
       [](IndexImage& i) { set_node_prev(i.node(7), 5); }},
      {"level 2: first node 4 has prev 8", TreeRule::chains,
       [](IndexImage& i) { set_node_prev(i.node(4), 8); }},
      {"level 1: last node 3 has next 2", TreeRule::chains,
       [](IndexImage& i) { set_node_next(i.node(3), 2); }},
      {"level 0: first node 1 has prev 1", TreeRule::chains,
       [](IndexImage& i) { set_node_prev(i.node(1), 1); }},
      {"free node 9 is not zero outside its link", TreeRule::free_chain,
       [](IndexImage& i) { i.node(9)[100] = 1; }},
      {"free node 10 is not zero outside its link", TreeRule::free_chain,
       [](IndexImage& i) { set_node_count(i.node(10), 1); }},
      {"free chain runs in a circle at node 10", TreeRule::free_chain,
       [](IndexImage& i) { set_node_parent(i.node(9), 10); }},
      {"free node 6 is also in the tree", TreeRule::free_chain,
       [](IndexImage& i) { set_node_parent(i.node(9), 6); }},
      {"free chain names node 50", TreeRule::free_chain,
       [](IndexImage& i) { set_node_parent(i.node(9), 50); }},
      {"node 11 is neither in the tree nor on the free chain", TreeRule::every_node,
       [](IndexImage& i) {
         // The added block is whole and zeroed and next_node counts it, so the node itself is in
         // order; the rule is broken because neither the tree nor the chain names it.
         i.bytes.resize(i.bytes.size() + kNodeSize, 0);
         ++i.header.next_node;
       }},
      {"node 9 is neither in the tree nor on the free chain", TreeRule::every_node,
       [](IndexImage& i) { set_node_parent(i.node(10), 0); }},
      // Far more nodes than the file holds: named without sizing anything by next_node.
      {"node 11 is neither in the tree nor on the free chain", TreeRule::every_node,
       [](IndexImage& i) { i.header.next_node = 0x7FFFFFF0; }},
      {"node 6 is missing from the file", TreeRule::every_node,
       [](IndexImage& i) { i.bytes.resize(6 * kNodeSize + 100); }},
      {"free node 10 is missing from the file", TreeRule::every_node,
       [](IndexImage& i) { i.bytes.resize(10 * kNodeSize); }},
      {"the file is shorter than its header block", TreeRule::header,
       [](IndexImage& i) { i.bytes.resize(30); }},
  };
  for (const Broken& c : cases) {
    // Damage is done in place, so a case starts from a fresh sample and cannot cause or hide the
    // report of the next.
    IndexImage image = sample();
    c.damage(image);
    EXPECT_FALSE(check(image)) << c.problem;
    EXPECT_NE(problem_.find(c.problem), std::string::npos)
        << "expected \"" << c.problem << "\", got \"" << problem_ << "\"";
    // The problem text may stand anywhere in the report, but the citation of the rule has to end
    // it.
    EXPECT_TRUE(problem_.ends_with(rule_citation(c.rule))) << problem_;
  }
  EXPECT_FALSE(ix_check_file(path("missing").c_str(), problem_));
  EXPECT_NE(problem_.find("cannot open"), std::string::npos);
}

TEST_F(IndexCheckTest, AnOpenIndexIsCheckedAsThePoolHoldsIt) {
  sample().write(name_);
  int h = ix_open(name_.c_str());
  ASSERT_EQ(h, 0);
  std::vector<IndexEntry> entries;
  EXPECT_TRUE(ix_check(h, problem_, &entries)) << problem_;
  EXPECT_EQ(entries.size(), in_order(test_index::three_levels()).size());
  EXPECT_FALSE(ix_check_file(name_.c_str(), problem_));  // marked open on disk
  EXPECT_NE(problem_.find("open_flag 1, expected 0"), std::string::npos) << problem_;
  // The last argument is the open flag to expect. With 1 the same file passes, so the flag was the
  // one thing that the check above refused.
  EXPECT_TRUE(ix_check_file(name_.c_str(), problem_, nullptr, 1)) << problem_;

  // A changed node still in the pool is what counts; the pool is left as it was.
  ix_current = h;
  Bytes node(kNodeSize);
  // Node reads and writes act on the index named by ix_current. The write stays in the pool as a
  // dirty node.
  ix_read_node(6, node.data());
  Bytes z = key_of("Z", kKeyLength);
  std::copy(z.begin(), z.end(), node_entry(node.data(), 0, kKeyLength));
  ix_write_node(6, node.data());
  // An ordinary read would load a missing node or renew a buffer's last use, and so change which
  // buffer is evicted next. The copy shows that the check does neither.
  std::vector<PoolBuffer> before(ix_pool, ix_pool + pool_size);
  EXPECT_FALSE(ix_check(h, problem_));
  EXPECT_NE(problem_.find("leaf 6 entry 2 is out of key order"), std::string::npos) << problem_;
  for (int i = 0; i < pool_size; ++i) {
    EXPECT_EQ(ix_pool[i].node, before[i].node) << i;
    EXPECT_EQ(ix_pool[i].used_at, before[i].used_at) << i;
  }
  // Leaf 6 in the file is still the old one, as the change has not been written back, so this
  // check passes where the one through the pool failed.
  EXPECT_TRUE(ix_check_file(name_.c_str(), problem_, nullptr, 1)) << problem_;
}

// A position is a node and a slot, with slots counted from 1 and slot 0 in front of the leaf's
// first entry. Leaf 6 has five entries, so (6, 5) is its last good place and (6, 6) is one too
// far. Node 0 stands for no position. Node 2 is a branch, 9 is free and 40 does not exist; these
// three share one report.
TEST_F(IndexCheckTest, TheCurrentPositionMustNameASlotOfALeaf) {
  sample().write(name_);
  int h = ix_open(name_.c_str());
  struct Case {
    std::int32_t node;
    std::int16_t slot;
    const char* problem;  // nullptr: fine
  };
  for (Case c : {Case{0, 0, nullptr}, Case{4, 0, nullptr}, Case{6, 5, nullptr},
                 Case{6, 6, "current position (6, 6) is beyond the leaf's entries (rule 9)"},
                 Case{2, 0, "current position (2, 0) is not in a leaf of the tree (rule 9)"},
                 Case{9, 0, "current position (9, 0) is not in a leaf of the tree (rule 9)"},
                 Case{40, 1, "current position (40, 1) is not in a leaf of the tree (rule 9)"}}) {
    ix_slots[h].cur_node = c.node;
    ix_slots[h].cur_slot = c.slot;
    // Cleared because the whole text is compared below, and a case that passes must leave it
    // empty.
    problem_.clear();
    EXPECT_EQ(ix_check(h, problem_), c.problem == nullptr) << c.node;
    EXPECT_EQ(problem_, c.problem == nullptr ? "" : c.problem);
  }
  // Where removing the last entry leaves it: slot 0 of the released root.
  ix_close(h);
  IndexImage emptied(kKeyLength);
  emptied.add_free_node();
  emptied.write(name_);
  h = ix_open(name_.c_str());
  // The tree has no leaf, yet the released node 1 is accepted at slot 0. Slot 1 would claim an
  // entry in it and is refused. This relies on opening to set cur_slot to 0, as the loop left it
  // at 1.
  ix_slots[h].cur_node = 1;
  EXPECT_TRUE(ix_check(h, problem_)) << problem_;
  ix_slots[h].cur_slot = 1;
  EXPECT_FALSE(ix_check(h, problem_));
  EXPECT_FALSE(ix_check(7, problem_));
  EXPECT_EQ(problem_, "index handle 7 is not open");
}

// Trees grown and shrunk by insertion and deletion pass at every stage, in the pool and on
// disk after close.
TEST_F(IndexCheckTest, TreesMadeByInsertionAndDeletionPass) {
  ix_create(name_.c_str(), kKeyLength);
  int h = ix_open(name_.c_str());
  std::mt19937 random(7);
  std::vector<std::pair<Bytes, RecAddr>> present;
  for (RecAddr a = 1; a <= 3000; ++a) {
    // With 700 possible keys for 3000 insertions, equal keys are common, so an entry is known by
    // key and address together; the rising address keeps the pairs distinct. The fixed seed makes
    // a failing stage repeatable.
    Bytes key = key_of(std::to_string(random() % 700), kKeyLength);
    ASSERT_EQ(ix_insert(h, key.data(), a, 0), 0);
    present.emplace_back(key, a);
    // One deletion after three insertions leaves 2000 of the 3000 entries, so the tree grows on
    // the whole while its nodes also lose entries.
    if (a % 3 == 0) {
      std::size_t victim = random() % present.size();
      ix_delete(h, present[victim].first.data(), present[victim].second);
      present.erase(present.begin() + static_cast<std::ptrdiff_t>(victim));
    }
    if (a % 500 == 0) {
      ASSERT_TRUE(ix_check(h, problem_)) << a << ": " << problem_;
    }
  }
  std::vector<IndexEntry> entries;
  ASSERT_TRUE(ix_check(h, problem_, &entries)) << problem_;
  // The loop does not test what ix_delete returns; a deletion that removed nothing, or too much,
  // shows here as a wrong count.
  EXPECT_EQ(entries.size(), present.size());
  ix_close(h);
  ASSERT_TRUE(ix_check_file(name_.c_str(), problem_)) << problem_;
  IndexHeader header;
  decode_index_header(test_index::read_file(name_).data(), header);
  // More than 10 means that at least nodes 1 to 10 were handed out. At 214 entries a node, 2000
  // entries cannot fit in fewer than ten nodes, so the run has covered a tree of many nodes and
  // not a single leaf.
  EXPECT_GT(header.next_node, 10);
}

}  // namespace
