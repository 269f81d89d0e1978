// Deletion: exact node contents after removals, merges, balances, separator replacement
// and emptying, the free chain, and the current position afterwards.
#include <algorithm>
#include <random>

#include "tests/engine/index_tree_fixture.h"

namespace {

// The id must be in the list, since erasing the end iterator is undefined; of equal ids, just the
// first is removed.
std::vector<int> without(std::vector<int> ids, int id) {
  ids.erase(std::find(ids.begin(), ids.end(), id));
  return ids;
}

using IndexDeleteTest = IndexTreeTest;

TEST_F(IndexDeleteTest, RefusesBadHandlesAndAcceptsAnEmptyTree) {
  const auto key = numbered_key(1, kKeyLength);
  EXPECT_EQ(ix_delete(-1, key.data(), 1), -1);
  EXPECT_EQ(ix_delete(kMaxIndexFiles, key.data(), 1), -1);
  EXPECT_EQ(ix_delete(handle_ + 1, key.data(), 1), -1);
  EXPECT_EQ(ix_delete(handle_, key.data(), 1), 0);
  close_and_read();
  // The arguments are root, free_head, next_node, first_leaf and last_leaf. Deleting from a tree
  // without a root succeeds and leaves the header as it was created, with next_node 1.
  expect_header(0, 0, 1, 0, 0);
}

TEST_F(IndexDeleteTest, RemovalFromAFullEnoughLeafChangesOnlyThatLeaf) {
  // A leaf holds 25 entries, so key 26 splits the first one into 1 to 13 and 15 to 26 around
  // separator 14. The right leaf is full at 39, and key 40 makes the two share out their entries:
  // 19, separator 20, and 20 more. Removing 30 leaves 19 in the right leaf, enough to need no
  // neighbour.
  insert_ids(id_range(1, 40));
  ASSERT_EQ(remove(30), 0);
  expect_position(2, 9);
  EXPECT_EQ(current_id(), 29);
  EXPECT_EQ(ix_next(handle_), address_of(31));
  close_and_read();
  expect_two_leaves(id_range(1, 19), 20, without(id_range(21, 40), 30));
}

TEST_F(IndexDeleteTest, RemovingTheFirstEntryOfALeafPositionsOnItsLeadEntry) {
  insert_ids(id_range(1, 40));
  ASSERT_EQ(remove(21), 0);
  // In a leaf with a left neighbour, slot 0 stands on the lead entry, here separator 20, whose
  // address is kept in the leaf. The leftmost leaf has no such entry, so there slot 0 is simply
  // the place before the first.
  expect_position(2, 0);
  EXPECT_EQ(ix_current_address(handle_), address_of(20));
  EXPECT_EQ(ix_next(handle_), address_of(22));
  ASSERT_EQ(remove(1), 0);  // the leftmost leaf: in front of the first entry
  expect_position(1, 0);
  EXPECT_EQ(ix_next(handle_), address_of(2));
}

TEST_F(IndexDeleteTest, TooSmallRightLeafMergesIntoTheLeftOneWhichBecomesTheRoot) {
  // These make leaves of 13 and 12 entries around separator 14. Without 20 the right leaf has 11,
  // and 13 + 1 + 11 = 25 just fits in one leaf. Leaf 2 is freed first and the old root 3 after it,
  // so the chain runs 3, 2.
  insert_ids(id_range(1, 26));
  ASSERT_EQ(remove(20), 0);
  expect_position(1, 19);
  EXPECT_EQ(current_id(), 19);
  EXPECT_EQ(ix_next(handle_), address_of(21));
  close_and_read();
  expect_header(1, 3, 4, 1, 1);
  expect_leaf(1, 0, 0, 0, 0, leaf_entries(without(id_range(1, 26), 20)));
  expect_free(2, 0);
  expect_free(3, 2);
}

TEST_F(IndexDeleteTest, LastChildOfTwelveIsEvenedOutWithALeftNeighbourOfFifteen) {
  insert_ids(std::vector<int>{10,  20,  30,  40,  50,  60,  70,  80,  90,  100, 110, 120, 130,
                              140, 150, 160, 170, 180, 190, 200, 210, 220, 230, 240, 250, 260});
  insert_ids({15, 25, 155});  // left leaf 15 entries, right leaf 13
  // This leaves 12 in the right leaf, but 15 + 1 + 12 = 28 entries are too many for one leaf. They
  // are shared out as 13, separator 120 and 14. Key 190 becomes the eighth entry of the right
  // leaf, and the position follows it there.
  ASSERT_EQ(remove(200), 0);
  expect_position(2, 8);
  EXPECT_EQ(current_id(), 190);
  EXPECT_EQ(ix_next(handle_), address_of(210));
  close_and_read();
  expect_two_leaves({10, 15, 20, 25, 30, 40, 50, 60, 70, 80, 90, 100, 110}, 120,
                    {130, 140, 150, 155, 160, 170, 180, 190, 210, 220, 230, 240, 250, 260});
}

// The first entry of the leaf to the right takes the separator's place; stepping on from
// the position reaches it.
TEST_F(IndexDeleteTest, DeletingASeparatorPromotesTheNextEntry) {
  insert_ids(id_range(1, 40));
  ASSERT_EQ(remove(20), 0);
  // The position goes to the entry before the removed one in key order, which lies in a different
  // node from the separator.
  expect_position(1, 19);
  EXPECT_EQ(current_id(), 19);
  EXPECT_EQ(ix_next(handle_), address_of(21));
  EXPECT_EQ(current_id(), 21);
  EXPECT_EQ(ix_next(handle_), address_of(22));
  EXPECT_EQ(ix_find(handle_, numbered_key(20, kKeyLength).data()), 0);
  EXPECT_EQ(ix_find(handle_, numbered_key(21, kKeyLength).data()), address_of(21));
  close_and_read();
  expect_two_leaves(id_range(1, 19), 21, id_range(22, 40));
}

TEST_F(IndexDeleteTest, DeletingTheMiddleOfThreeEqualKeysKeepsTheOthersInOrder) {
  insert_ids(id_range(1, 4));
  // A new entry goes in front of older ones with the same key, so these stand as 503, 502, 501.
  // Once 502 is gone, 503 is current in slot 5, after keys 1 to 4.
  for (RecAddr a : {501, 502, 503}) ASSERT_EQ(insert(5, a), 0);
  insert_ids(id_range(6, 8));
  ASSERT_EQ(remove(5, 502), 0);
  expect_position(1, 5);
  EXPECT_EQ(ix_current_address(handle_), 503);
  EXPECT_EQ(ix_next(handle_), 501);
  close_and_read();
  std::vector<ExpectedEntry> entries = leaf_entries(id_range(1, 4));
  entries.push_back({5, 503});
  entries.push_back({5, 501});
  for (int id = 6; id <= 8; ++id) entries.push_back({id, address_of(id)});
  expect_leaf(1, 0, 0, 0, 0, entries);
}

// Thirty entries of one key span leaves and a separator; each removal takes exactly the
// entry with the given address.
TEST_F(IndexDeleteTest, EqualKeysAcrossLeavesAreRemovedByAddress) {
  insert_ids(id_range(1, 10));
  for (RecAddr a = 1; a <= 30; ++a) ASSERT_EQ(insert(20, a), 0);
  insert_ids(id_range(21, 30));
  auto walk = [&] {
    std::vector<RecAddr> addresses;
    for (RecAddr a = ix_first(handle_); a != 0; a = ix_next(handle_)) addresses.push_back(a);
    return addresses;
  };
  std::vector<RecAddr> order = walk();
  ASSERT_EQ(order.size(), 50u);
  std::vector<RecAddr> victims;
  for (RecAddr a = 1; a <= 30; ++a) victims.push_back(a);
  std::shuffle(victims.begin(), victims.end(), std::mt19937(7));
  for (RecAddr victim : victims) {
    SCOPED_TRACE("address " + std::to_string(victim));
    // The search goes by address alone, so addresses 1 to 30 must belong to key 20 and to no other
    // entry. The following address is read before the erase, which invalidates the iterator; 0 is
    // what ix_next gives past the last entry.
    const auto at = std::find(order.begin(), order.end(), victim);
    const RecAddr following = at + 1 == order.end() ? 0 : *(at + 1);
    order.erase(at);
    ASSERT_EQ(remove(20, victim), 0);
    // Tested before walk, which starts again from the first entry and so moves the position.
    ASSERT_EQ(ix_next(handle_), following);
    ASSERT_EQ(walk(), order);
  }
}

TEST_F(IndexDeleteTest, AnAbsentKeyOrAddressChangesNothing) {
  insert_ids(id_range(1, 40));
  for (RecAddr a : {601, 602}) ASSERT_EQ(insert(50, a), 0);
  close_and_read();
  const test_index::Bytes before = raw_;
  reopen();
  // Sets a position, slot 10 of leaf 1, that the removals below must leave alone because they find
  // nothing to remove.
  ASSERT_EQ(ix_find(handle_, numbered_key(10, kKeyLength).data()), address_of(10));
  EXPECT_EQ(remove(10, 9999), 0);  // a key in a leaf
  EXPECT_EQ(remove(20, 9999), 0);  // the separator
  EXPECT_EQ(remove(50, 603), 0);   // equal keys, none with this address
  EXPECT_EQ(remove(45), 0);        // between keys
  EXPECT_EQ(remove(0), 0);         // before every key
  EXPECT_EQ(remove(99), 0);        // after every key
  std::vector<std::uint8_t> near = numbered_key(10, kKeyLength);
  near[kKeyLength - 1] ^= 1;  // equal text up to the last byte
  EXPECT_EQ(ix_delete(handle_, near.data(), address_of(10)), 0);
  expect_position(1, 10);
  close_and_read();
  EXPECT_EQ(raw_, before);
}

TEST_F(IndexDeleteTest, EmptyingTheIndexFreesNodeOneForTheNextInsert) {
  ASSERT_EQ(insert(1), 0);
  ASSERT_EQ(remove(1), 0);
  EXPECT_EQ(ix_next(handle_), 0);
  EXPECT_EQ(ix_prev(handle_), 0);
  EXPECT_EQ(ix_current_address(handle_), 0);
  close_and_read();
  // Node 1 has moved to the free chain and next_node stays at 2, so the insert after reopening
  // takes the node from the chain and the file does not grow.
  expect_header(0, 1, 2, 0, 0);
  expect_free(1, 0);
  reopen();
  ASSERT_EQ(insert(2), 0);
  expect_position(1, 1);
  close_and_read();
  expect_header(1, 0, 2, 1, 1);
  expect_leaf(1, 0, 0, 0, 0, leaf_entries({2}));
}

// Removing every entry leaves the free chain 1, 3, 2; growing again takes nodes from it.
TEST_F(IndexDeleteTest, EmptiedTreeIsRebuiltFromTheFreeChain) {
  insert_ids(id_range(1, 26));
  // Removing 26 leaves 13 + 1 + 11 entries, which merge into leaf 1 and free node 2, then node 3.
  // Node 1 follows when its last entry goes. A freed node is put at the head of the chain.
  for (int id = 26; id >= 1; --id) ASSERT_EQ(remove(id), 0) << "key " << id;
  close_and_read();
  expect_header(0, 1, 4, 0, 0);
  expect_free(1, 3);
  expect_free(3, 2);
  expect_free(2, 0);
  reopen();
  // A split takes the new leaf before the new root, so the chain gives 1 as the first leaf, 3 as
  // the right leaf and 2 as the root, and next_node stays at 4.
  insert_ids(id_range(1, 26));
  close_and_read();
  expect_header(2, 0, 4, 1, 3);
  expect_leaf(1, 2, 0, 3, 0, leaf_entries(id_range(1, 13)));
  expect_leaf(3, 2, 1, 0, address_of(14), leaf_entries(id_range(15, 26)));
  expect_node(2, 1, 0, 0, 0, 1, {{14, 3}});
}

}  // namespace
