// Fixture for insertion and deletion tests: one open index, numbered keys, and exact
// expected node images compared with the file's raw blocks after a close.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/records/file_io.h"
#include "engine/tree/index_check.h"
#include "engine/tree/index_delete.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_insert.h"
#include "engine/tree/index_lookup.h"
#include "engine/tree/index_node.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/index_image.h"

// Key of number id: eight decimal digits, so keys sort by id, then filler bytes that also
// depend on id, so every byte of the key is checked where it lands.
inline std::vector<std::uint8_t> numbered_key(int id, int key_length) {
  std::vector<std::uint8_t> key(static_cast<std::size_t>(key_length));
  char digits[16];
  std::snprintf(digits, sizeof digits, "%08d", id);
  for (int j = 0; j < key_length; ++j) {
    key[j] = j < 8 ? static_cast<std::uint8_t>(digits[j])
                   : static_cast<std::uint8_t>('a' + (id * 3 + j) % 26);
  }
  return key;
}

// Default record address of key id.
inline RecAddr address_of(int id) {
  return 1000 + id;
}

// An entry of an expected node: key number and link (a record address or a child node).
struct ExpectedEntry {
  int id;
  std::int32_t link;
};

// Entries for key numbers with their default addresses.
inline std::vector<ExpectedEntry> leaf_entries(const std::vector<int>& ids) {
  std::vector<ExpectedEntry> entries;
  for (int id : ids) entries.push_back({id, address_of(id)});
  return entries;
}

// Key numbers first..last.
inline std::vector<int> id_range(int first, int last) {
  std::vector<int> ids;
  for (int id = first; id <= last; ++id) ids.push_back(id);
  return ids;
}

class IndexTreeTest : public EngineTest {
 protected:
  static constexpr int kKeyLength = 155;  // 25 entries per node

  void SetUp() override {
    EngineTest::SetUp();
    ix_create(file().c_str(), kKeyLength);
    reopen();
  }

  std::string file() const { return path("TEST.X11"); }
  void reopen() {
    handle_ = ix_open(file().c_str());
    ASSERT_GE(handle_, 0);
  }

  int insert(int id, RecAddr address, int unique = 0) {
    return ix_insert(handle_, numbered_key(id, kKeyLength).data(), address, unique);
  }
  int insert(int id) { return insert(id, address_of(id)); }
  void insert_ids(const std::vector<int>& ids) {
    for (int id : ids) ASSERT_EQ(insert(id), 0) << "key " << id;
  }
  int remove(int id, RecAddr address) {
    return ix_delete(handle_, numbered_key(id, kKeyLength).data(), address);
  }
  int remove(int id) { return remove(id, address_of(id)); }

  // The key at the current position, as a key number (-1 when it is no numbered key).
  int current_id() {
    std::vector<std::uint8_t> key(kKeyLength);
    ix_current_key(handle_, key.data());
    int id = 0;
    if (std::sscanf(reinterpret_cast<const char*>(key.data()), "%8d", &id) != 1) return -1;
    return key == numbered_key(id, kKeyLength) ? id : -1;
  }
  void expect_position(std::int32_t node, int slot) {
    EXPECT_EQ(ix_slots[handle_].cur_node, node);
    EXPECT_EQ(ix_slots[handle_].cur_slot, slot);
  }

  // Closes the index, checks the file's structure and loads its bytes.
  void close_and_read() {
    ASSERT_EQ(ix_close(handle_), 0);
    std::string problem;
    EXPECT_TRUE(ix_check_file(file().c_str(), problem)) << problem;
    raw_ = test_index::read_file(file());
    ASSERT_EQ(raw_.size() % kNodeSize, 0u);
  }
  int blocks() const { return static_cast<int>(raw_.size() / kNodeSize); }
  IndexHeader raw_header() const {
    IndexHeader header;
    decode_index_header(raw_.data(), header);
    return header;
  }
  void expect_header(std::int32_t root, std::int32_t free_head, std::int32_t next_node,
                     std::int32_t first_leaf, std::int32_t last_leaf) const {
    const IndexHeader h = raw_header();
    EXPECT_EQ(h.root, root);
    EXPECT_EQ(h.free_head, free_head);
    EXPECT_EQ(h.next_node, next_node);
    EXPECT_EQ(h.first_leaf, first_leaf);
    EXPECT_EQ(h.last_leaf, last_leaf);
    EXPECT_EQ(h.open_flag, 0);
    EXPECT_EQ(blocks(), next_node);
  }

  // Compares block node of the file with the image of a node with these fields and
  // entries, every other byte zero.
  void expect_node(std::int32_t node, int is_branch, std::int32_t parent, std::int32_t prev,
                   std::int32_t next, std::int32_t lead,
                   const std::vector<ExpectedEntry>& entries) const {
    std::vector<std::uint8_t> image(kNodeSize, 0);
    set_node_is_branch(image.data(), static_cast<std::int16_t>(is_branch));
    set_node_parent(image.data(), parent);
    set_node_prev(image.data(), prev);
    set_node_next(image.data(), next);
    set_node_count(image.data(), static_cast<std::int16_t>(entries.size()));
    set_node_lead(image.data(), lead);
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const auto key = numbered_key(entries[e].id, kKeyLength);
      std::memcpy(node_entry(image.data(), static_cast<int>(e), kKeyLength), key.data(),
                  kKeyLength);
      set_entry_link(image.data(), static_cast<int>(e), kKeyLength, entries[e].link);
    }
    expect_block(node, image);
  }
  void expect_leaf(std::int32_t node, std::int32_t parent, std::int32_t prev, std::int32_t next,
                   std::int32_t lead, const std::vector<ExpectedEntry>& entries) const {
    expect_node(node, 0, parent, prev, next, lead, entries);
  }
  // The tree of two leaves, 1 and 2, under root 3 with one separator; default addresses.
  void expect_two_leaves(const std::vector<int>& left, int separator,
                         const std::vector<int>& right) const {
    expect_header(3, 0, 4, 1, 2);
    expect_leaf(1, 3, 0, 2, 0, leaf_entries(left));
    expect_leaf(2, 3, 1, 0, address_of(separator), leaf_entries(right));
    expect_node(3, 1, 0, 0, 0, 1, {{separator, 2}});
  }
  // A free node: zero except its chain link.
  void expect_free(std::int32_t node, std::int32_t link) const {
    expect_node(node, 0, link, 0, 0, 0, {});
  }
  void expect_block(std::int32_t node, const std::vector<std::uint8_t>& image) const {
    ASSERT_LT(node, blocks());
    const std::uint8_t* block = raw_.data() + node * kNodeSize;
    for (int i = 0; i < kNodeSize; ++i) {
      ASSERT_EQ(block[i], image[i]) << "node " << node << " differs first at byte " << i;
    }
  }

  int handle_ = -1;
  test_index::Bytes raw_;
};
