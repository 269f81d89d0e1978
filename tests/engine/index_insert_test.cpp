// Insertion: exact node contents of splits and balances, unique and non-unique inserts,
// and the current position on the new entry.
#include <algorithm>

#include "tests/engine/index_tree_fixture.h"

namespace {

// Key numbers first, first + step, ... up to last.
std::vector<int> ids_step(int first, int last, int step) {
  std::vector<int> ids;
  for (int id = first; id <= last; id += step) ids.push_back(id);
  return ids;
}

// Appends without sorting, so the parts must be given in ascending order wherever the result is an
// expected leaf.
std::vector<int> joined(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using IndexInsertTest = IndexTreeTest;

TEST_F(IndexInsertTest, RefusesBadHandles) {
  const auto key = numbered_key(1, kKeyLength);
  EXPECT_EQ(ix_insert(-1, key.data(), 1, 0), -1);
  EXPECT_EQ(ix_insert(kMaxIndexFiles, key.data(), 1, 0), -1);
  EXPECT_EQ(ix_insert(handle_ + 1, key.data(), 1, 0), -1);  // a free slot
  close_and_read();
  // Block 0 holds the header, so node numbers start at 1 and 0 means no node; an index without
  // entries has 1 as its next node number.
  expect_header(0, 0, 1, 0, 0);
}

TEST_F(IndexInsertTest, FirstEntryMakesNodeOneTheRootLeaf) {
  ASSERT_EQ(insert(7), 0);
  // A position is a node number and an entry counted from 1; entry 0 stands for the node's lead.
  expect_position(1, 1);
  EXPECT_EQ(ix_current_address(handle_), address_of(7));
  close_and_read();
  expect_header(1, 0, 2, 1, 1);
  expect_leaf(1, 0, 0, 0, 0, leaf_entries({7}));
}

// A leaf holds 25 entries, so key 26 forces a split: 13 stay in node 1, the 14th climbs into the
// new root, node 3, and 12 go to node 2.
TEST_F(IndexInsertTest, TwentySixAscendingKeysSplitUnderANewRoot) {
  insert_ids(id_range(1, 26));
  expect_position(2, 12);
  EXPECT_EQ(current_id(), 26);

  std::vector<RecAddr> walk;
  // Address 0 ends the walk. Entry 14 must turn up between 13 and 15 although its key is now in
  // the root.
  for (RecAddr a = ix_first(handle_); a != 0; a = ix_next(handle_)) walk.push_back(a);
  std::vector<RecAddr> expected;
  for (int id = 1; id <= 26; ++id) expected.push_back(address_of(id));
  EXPECT_EQ(walk, expected);

  close_and_read();
  expect_two_leaves(id_range(1, 13), 14, id_range(15, 26));
}

TEST_F(IndexInsertTest, FortiethKeyBalancesTheFullRightLeafWithTheLeftOne) {
  insert_ids(id_range(1, 39));
  close_and_read();
  expect_leaf(2, 3, 1, 0, address_of(14), leaf_entries(id_range(15, 39)));
  reopen();

  // The left 13, separator 14 and the overflowing 26 make 40 entries. One has to separate the
  // leaves, so the other 39 divide into 19 and 20, and key 20 replaces 14 in the root.
  ASSERT_EQ(insert(40), 0);
  expect_position(2, 20);
  EXPECT_EQ(current_id(), 40);
  close_and_read();
  expect_two_leaves(id_range(1, 19), 20, id_range(21, 40));
}

TEST_F(IndexInsertTest, MiddleEntryOfASplitIsPositionedAsLeadOfTheNewLeaf) {
  insert_ids(joined(id_range(1, 13), id_range(15, 26)));
  ASSERT_EQ(insert(14), 0);
  // The leaf was full, and 14 is the middle of the 26 keys, so it climbs. Its address becomes the
  // lead of leaf 2, hence entry 0.
  expect_position(2, 0);
  EXPECT_EQ(ix_current_address(handle_), address_of(14));
  EXPECT_EQ(current_id(), 14);
  EXPECT_EQ(ix_next(handle_), address_of(15));
  close_and_read();
  expect_two_leaves(id_range(1, 13), 14, id_range(15, 26));
}

TEST_F(IndexInsertTest, EntryMovedLeftByABalanceKeepsThePosition) {
  insert_ids(ids_step(10, 390, 10));  // leaves 10..130 and 150..390, separator 140
  ASSERT_EQ(insert(155), 0);
  // 155 belongs to the right leaf, but the first 19 of the 40 entries end up on the left, where it
  // follows the 15 keys 10 to 150.
  expect_position(1, 16);
  EXPECT_EQ(current_id(), 155);
  close_and_read();
  expect_two_leaves(joined(ids_step(10, 150, 10), {155, 160, 170, 180}), 190,
                    ids_step(200, 390, 10));
}

// The leftmost leaf has no prev, so its overflow goes to next.
TEST_F(IndexInsertTest, LeftmostLeafOverflowBalancesWithNext) {
  insert_ids(ids_step(10, 260, 10));  // leaves 10..130 and 150..260, separator 140
  insert_ids(joined(id_range(11, 19), id_range(21, 23)));  // the left leaf is full
  ASSERT_EQ(insert(125), 0);
  // The 26 keys of the left leaf: 19 stay, the 20th climbs, 6 move right before 140.
  const std::vector<int> left =
      joined(joined(joined({10}, id_range(11, 19)), joined({20}, id_range(21, 23))),
             joined(ids_step(30, 120, 10), {125, 130}));
  ASSERT_EQ(left.size(), 26u);
  expect_position(2, 5);
  EXPECT_EQ(current_id(), 125);
  close_and_read();
  expect_two_leaves(
      std::vector<int>(left.begin(), left.begin() + 19), left[19],
      joined(std::vector<int>(left.begin() + 20, left.end()), ids_step(140, 260, 10)));
}

// A full prev leaves the overflow to next.
TEST_F(IndexInsertTest, OverflowWithAFullPrevBalancesWithNext) {
  // Balancing with prev absorbs each overflow until key 510 leaves 25 entries in both leaves. Key
  // 520 then finds prev full and no next, so the right leaf splits into 13 entries, separator 400
  // and 12 entries in the new node 4.
  insert_ids(ids_step(10, 520, 10));
  close_and_read();
  expect_header(3, 0, 5, 1, 4);
  expect_leaf(1, 3, 0, 2, 0, leaf_entries(ids_step(10, 250, 10)));
  expect_leaf(2, 3, 1, 4, address_of(260), leaf_entries(ids_step(270, 390, 10)));
  expect_leaf(4, 3, 2, 0, address_of(400), leaf_entries(ids_step(410, 520, 10)));
  expect_node(3, 1, 0, 0, 0, 1, {{260, 2}, {400, 4}});
  reopen();

  insert_ids(joined(id_range(381, 389), id_range(391, 393)));  // the middle leaf is full
  // These 26 entries, separator 400 and the 12 of node 4 make 39: 19 stay, 388 climbs and 19 end
  // up in node 4.
  ASSERT_EQ(insert(394), 0);
  expect_position(4, 6);
  EXPECT_EQ(current_id(), 394);
  close_and_read();
  expect_leaf(1, 3, 0, 2, 0, leaf_entries(ids_step(10, 250, 10)));
  expect_leaf(2, 3, 1, 4, address_of(260),
              leaf_entries(joined(ids_step(270, 380, 10), id_range(381, 387))));
  expect_leaf(4, 3, 2, 0, address_of(388),
              leaf_entries(joined(joined({389, 390}, id_range(391, 394)), ids_step(400, 520, 10))));
  expect_node(3, 1, 0, 0, 0, 1, {{260, 2}, {388, 4}});
}

TEST_F(IndexInsertTest, UniqueInsertOfAnExistingKeyChangesNothing) {
  insert_ids(id_range(1, 40));
  close_and_read();
  const test_index::Bytes before = raw_;
  reopen();
  ASSERT_EQ(ix_find(handle_, numbered_key(30, kKeyLength).data()), address_of(30));
  for (int id : {5, 20, 40}) {  // in a leaf, a separator, the last entry
    EXPECT_EQ(insert(id, 9000 + id, 1), -1) << "key " << id;
    // A refused insert must leave the position where ix_find put it: leaf 2 starts at 21, so 30 is
    // its 10th entry.
    expect_position(2, 10);
  }
  EXPECT_EQ(insert(41, address_of(41), 1), 0);  // a new key is accepted
  EXPECT_EQ(remove(41), 0);
  close_and_read();
  EXPECT_EQ(raw_, before);
}

TEST_F(IndexInsertTest, EqualKeyGoesBeforeTheFirstEqualEntryOrAfterAnEqualSeparator) {
  insert_ids(id_range(1, 26));
  ASSERT_EQ(insert(5, 9005), 0);
  expect_position(1, 5);
  EXPECT_EQ(ix_find(handle_, numbered_key(5, kKeyLength).data()), 9005);
  EXPECT_EQ(ix_next(handle_), address_of(5));

  ASSERT_EQ(insert(14, 9014), 0);  // 14 is the separator
  // An equal separator sends the search to its right, so the new 14 becomes entry 1 of leaf 2. The
  // separator still comes first in index order, and ix_find returns its address.
  expect_position(2, 1);
  EXPECT_EQ(ix_find(handle_, numbered_key(14, kKeyLength).data()), address_of(14));
  EXPECT_EQ(ix_next(handle_), 9014);
  EXPECT_EQ(ix_next(handle_), address_of(15));
  close_and_read();
  std::vector<ExpectedEntry> left = leaf_entries(id_range(1, 13));
  left.insert(left.begin() + 4, {5, 9005});
  expect_leaf(1, 3, 0, 2, 0, left);
  std::vector<ExpectedEntry> right = leaf_entries(id_range(15, 26));
  right.insert(right.begin(), {14, 9014});
  expect_leaf(2, 3, 1, 0, address_of(14), right);
}

}  // namespace
