// Deletion from an index tree: a separator is replaced by its successor, too small nodes
// are merged with or evened out against a neighbour, and an empty root gives way to its
// only child. "Rule N" is rule N of tree_rules.h.
#include "engine/tree/index_delete.h"

#include <array>
#include <cstring>

#include "engine/tree/index_file.h"
#include "engine/tree/index_insert.h"
#include "engine/tree/index_lookup.h"
#include "engine/tree/index_node.h"
#include "engine/tree/node_pool.h"

namespace {

using NodeBuffer = std::array<std::uint8_t, kNodeSize>;

// Puts a node on the free chain: its image becomes zero except the chain link (rule 7).
void release_node(std::int32_t node, std::uint8_t* image) {
  IndexHeader& header = ix_header();
  std::memset(image, 0, kNodeSize);
  set_node_parent(image, header.free_head);
  header.free_head = node;
}

// With the cursor on separator S in a branch (the working node): S takes the key of the
// first entry of the leftmost leaf T to its right, whose record address becomes T's lead.
// T is then the working node with the cursor on that first entry, whose old copy is what
// remains to be removed. The successor so stands where S stood, as a separator whose record
// address is T's lead entry (rules 3 and 4).
void replace_separator(std::int32_t& node, int entry) {
  const int kl = ix_header().key_length;
  NodeBuffer buffer{};
  std::int32_t leaf = entry_link(work_node, entry, kl);
  ix_read_node(leaf, buffer.data());
  while (node_is_branch(buffer.data())) {
    leaf = node_lead(buffer.data());
    ix_read_node(leaf, buffer.data());
  }
  std::memcpy(node_entry(work_node, entry, kl), node_entry(buffer.data(), 0, kl), kl);
  ix_write_node(node, work_node);
  std::memcpy(work_node, buffer.data(), kNodeSize);
  set_node_lead(work_node, entry_link(work_node, 0, kl));
  node = leaf;
}

// Removes entry e of the working node, zeroing the room freed at the end.
void remove_entry(int e) {
  const int kl = ix_header().key_length;
  const int es = kl + 4;
  const int count = node_count(work_node);
  std::memmove(node_entry(work_node, e, kl), node_entry(work_node, e + 1, kl),
               static_cast<std::size_t>(count - e - 1) * es);
  std::memset(node_entry(work_node, count - 1, kl), 0, es);
  set_node_count(work_node, static_cast<std::int16_t>(count - 1));
}

}  // namespace

void ix_merge(std::uint8_t* left, std::uint8_t* right) {
  IndexHeader& header = ix_header();
  const int kl = header.key_length;
  const int es = kl + 4;
  const int L = node_count(left);
  const int R = node_count(right);
  const std::int32_t left_node = node_prev(right);
  const std::int32_t right_node = node_next(left);
  const std::int32_t parent_node = node_parent(left);
  NodeBuffer parent_buffer{};
  std::uint8_t* parent = parent_buffer.data();
  const int sep = ix_child_position(left_node, parent_node, parent);

  // The separator comes down with right's lead entry as its link, and right's entries follow
  // it: key order holds, and right's lead entry is an entry of left again (rules 3 and 4).
  std::memcpy(node_entry(left, L, kl), node_entry(parent, sep, kl), kl);
  set_entry_link(left, L, kl, node_lead(right));
  std::memcpy(node_entry(left, L + 1, kl), node_entry(right, 0, kl),
              static_cast<std::size_t>(R) * es);
  std::memset(node_entry(parent, sep, kl), 0, es);
  // The children that moved name left as their parent (rule 5).
  if (node_is_branch(left)) ix_set_parents(node_entry(left, L, kl) + kl, R + 1, left_node);
  IndexSlot& slot = ix_slot();
  if (slot.cur_node == right_node) {
    slot.cur_node = left_node;
    slot.cur_slot = static_cast<std::int16_t>(slot.cur_slot + L + 1);
  }
  set_node_count(left, static_cast<std::int16_t>(L + R + 1));

  // right leaves its level's chain (rule 6) for the free chain (rule 7); a merge never
  // releases the leftmost leaf, so first_leaf stays.
  if (header.last_leaf == right_node) header.last_leaf = left_node;
  set_node_next(left, node_next(right));
  release_node(right_node, right);
  if (node_next(left) != 0) ix_set_prev(node_next(left), left_node);

  const int parent_count = node_count(parent) - 1;
  set_node_count(parent, static_cast<std::int16_t>(parent_count));
  if (parent_count == 0) {
    set_node_parent(left, 0);  // the parent, left without entries, gives way to left (rule 5)
  } else {
    std::memmove(node_entry(parent, sep, kl), node_entry(parent, sep + 1, kl),
                 static_cast<std::size_t>(parent_count - sep) * es);
    std::memset(node_entry(parent, parent_count, kl), 0, es);
  }

  ix_write_node(left_node, left);
  ix_write_node(right_node, right);
  ix_write_node(parent_node, parent);
}

int ix_delete(int handle, const std::uint8_t* key, RecAddr address) {
  if (!ix_valid_handle(handle)) return -1;
  ix_current = handle;
  IndexHeader& header = ix_header();
  if (header.root == 0) return 0;
  const int kl = header.key_length;
  const int max = header.max_entries;

  std::int32_t n = header.root;
  int entry = 0;
  ix_read_node(n, work_node);
  if (ix_search(n, key, entry) == 0) return 0;
  RecAddr found = ix_cursor_address(n, entry);
  while (found != address) {
    found = ix_cursor_next(n, entry);
    if (found == 0 || ix_compare_keys(node_entry(work_node, entry, kl), key) != 0) return 0;
  }

  // The position goes to the entry before the removed one. For a separator that entry is
  // the last one of the leaf to the left of T, so that stepping on reaches the successor
  // that now stands in the separator's place.
  IndexSlot& slot = ix_slot();
  if (node_is_branch(work_node)) {
    replace_separator(n, entry);
    entry = 0;
    NodeBuffer before{};
    slot.cur_node = node_prev(work_node);
    ix_read_node(slot.cur_node, before.data());
    slot.cur_slot = node_count(before.data());
  } else {
    slot.cur_node = n;
    slot.cur_slot = static_cast<std::int16_t>(entry);
  }
  remove_entry(entry);

  // A node other than the root that is too small is merged with a neighbour under the same
  // parent, or evened out with one; either keeps every count within 1 to max_entries
  // (rule 2), and a merge may leave the parent too small in turn.
  while (node_count(work_node) <= max / 2 && n != header.root) {
    NodeBuffer buffer{};
    std::uint8_t* neighbour = buffer.data();
    const std::int32_t parent = node_parent(work_node);
    const std::int32_t next = node_next(work_node);
    const std::int32_t prev = node_prev(work_node);
    bool merged = false;
    if (next != 0) {
      ix_read_node(next, neighbour);
      if (node_count(neighbour) + node_count(work_node) < max && node_parent(neighbour) == parent) {
        ix_merge(work_node, neighbour);
        merged = true;
      }
    }
    if (!merged && prev != 0) {
      ix_read_node(prev, neighbour);
      if (node_parent(neighbour) == parent) {
        if (node_count(neighbour) + node_count(work_node) < max) {
          ix_merge(neighbour, work_node);
          merged = true;
        } else {
          ix_balance(neighbour, work_node);
          ix_write_node(n, work_node);
          ix_write_node(prev, neighbour);
          return 0;
        }
      }
    }
    if (!merged) {
      ix_read_node(next, neighbour);
      ix_balance(work_node, neighbour);
      ix_write_node(next, neighbour);
      ix_write_node(n, work_node);
      return 0;
    }
    n = parent;
    ix_read_node(n, work_node);
  }

  // A root without entries gives way to its only child, or empties the tree (rules 1, 2
  // and 7).
  if (node_count(work_node) == 0) {
    header.root = node_lead(work_node);
    release_node(n, work_node);
  }
  if (header.root == 0) {
    header.first_leaf = 0;
    header.last_leaf = 0;
    slot.cur_node = 0;  // an empty tree has no position
    slot.cur_slot = 0;
  }
  ix_write_node(n, work_node);
  return 0;
}
