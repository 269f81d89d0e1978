// Insertion into an index tree: the pending entry climbs through splits; an overflowing
// node first passes entries to a neighbour under the same parent. "Rule N" is rule N of
// tree_rules.h.
//
// The bulk build's TreeModel (engine/bulk/index_build.cpp) runs these same steps on ranks
// in memory, so that a rebuild writes the bytes of insertion one by one; a change here is a
// change there, and the byte comparison of the two (tests/engine/index_build_test.cpp) keeps
// them equal.
#include "engine/tree/index_insert.h"

#include <array>
#include <cstring>

#include "engine/tree/index_file.h"
#include "engine/tree/index_lookup.h"
#include "engine/tree/index_node.h"
#include "engine/tree/node_pool.h"
#include "errors/errors.h"

namespace {

using NodeBuffer = std::array<std::uint8_t, kNodeSize>;

int entry_size() {
  return ix_header().key_length + 4;
}

// Number of the node that holds left's image when left and right are neighbours.
std::int32_t left_number(const std::uint8_t* right) {
  return node_prev(right);
}
std::int32_t right_number(const std::uint8_t* left) {
  return node_next(left);
}

// Moves the current position by delta slots into to_node when it is in from_node at a
// slot in [low, high].
void move_position(std::int32_t from_node, int low, int high, std::int32_t to_node, int delta) {
  IndexSlot& slot = ix_slot();
  if (slot.cur_node != from_node || slot.cur_slot < low || slot.cur_slot > high) return;
  slot.cur_node = to_node;
  slot.cur_slot = static_cast<std::int16_t>(slot.cur_slot + delta);
}

// ix_balance when left has fewer entries: m = a - L entries pass from right to left.
void balance_to_left(std::uint8_t* left, std::uint8_t* right, std::uint8_t* parent, int sep,
                     int a) {
  const int kl = ix_header().key_length;
  const int es = entry_size();
  const int L = node_count(left);
  const int R = node_count(right);
  const int m = a - L;
  const int b = L + R - a;
  std::uint8_t* separator = node_entry(parent, sep, kl);

  // The separator comes down with right's lead entry as its link; right's entry m climbs in
  // its place and becomes right's new lead entry (rules 3 and 4).
  std::memcpy(node_entry(left, L, kl), separator, kl);
  set_entry_link(left, L, kl, node_lead(right));
  std::memmove(node_entry(left, L + 1, kl), node_entry(right, 0, kl),
               static_cast<std::size_t>(m - 1) * es);
  if (node_is_branch(left)) {
    ix_set_parents(node_entry(left, L, kl) + kl, m, left_number(right));  // rule 5
  }
  std::memcpy(separator, node_entry(right, m - 1, kl), kl);
  set_node_lead(right, entry_link(right, m - 1, kl));
  std::memmove(node_entry(right, 0, kl), node_entry(right, m, kl),
               static_cast<std::size_t>(b) * es);
  std::memset(node_entry(right, b, kl), 0, static_cast<std::size_t>(R - b) * es);
  if (!node_is_branch(right)) {
    const std::int32_t right_node = right_number(left);
    move_position(right_node, 0, m - 1, left_number(right), L + 1);
    move_position(right_node, m, R, right_node, -m);
  }
}

// ix_balance when left has more entries: m = L - a entries pass from left to right.
void balance_to_right(std::uint8_t* left, std::uint8_t* right, std::uint8_t* parent, int sep,
                      int a) {
  const int kl = ix_header().key_length;
  const int es = entry_size();
  const int L = node_count(left);
  const int R = node_count(right);
  const int m = L - a;
  std::uint8_t* separator = node_entry(parent, sep, kl);

  // The separator comes down in right, left's entry a + 1 climbs in its place and becomes
  // right's new lead entry (rules 3 and 4).
  std::memmove(node_entry(right, m, kl), node_entry(right, 0, kl),
               static_cast<std::size_t>(R) * es);
  std::memcpy(node_entry(right, m - 1, kl), separator, kl);
  set_entry_link(right, m - 1, kl, node_lead(right));
  std::memcpy(separator, node_entry(left, a, kl), kl);
  set_node_lead(right, entry_link(left, a, kl));
  std::memcpy(node_entry(right, 0, kl), node_entry(left, a + 1, kl),
              static_cast<std::size_t>(m - 1) * es);
  std::memset(node_entry(left, a, kl), 0, static_cast<std::size_t>(m) * es);
  const std::int32_t right_node = right_number(left);
  if (node_is_branch(right)) {
    ix_set_parents(right + node_field::lead, m, right_node);  // rule 5
  } else {
    move_position(right_node, 0, R, right_node, m);
    move_position(left_number(right), a + 1, L, right_node, -a - 1);
  }
}

// Moves the entries from the insertion place up by one over the room of max_entries
// entries and puts the pending entry there, where key order puts it (rule 3).
void open_entry(int place, const std::uint8_t* key, std::int32_t link) {
  const int kl = ix_header().key_length;
  const int max = ix_header().max_entries;
  std::memmove(node_entry(work_node, place + 1, kl), node_entry(work_node, place, kl),
               static_cast<std::size_t>(max - place) * entry_size());
  std::memcpy(node_entry(work_node, place, kl), key, kl);
  set_entry_link(work_node, place, kl, link);
}

// Puts the entry at place in leaf n, which has room for it, where the pool holds the
// leaf: the bytes that opening the entry in the working node and storing it would give.
void insert_in_place(std::int32_t n, int place, const std::uint8_t* key, std::int32_t link) {
  const int kl = ix_header().key_length;
  std::uint8_t* leaf = ix_change_node(n);
  std::uint8_t* at = node_entry(leaf, place, kl);
  std::uint8_t* after = at + entry_size();
  std::memmove(after, at, static_cast<std::size_t>(leaf + kNodeSize - after));
  std::memcpy(at, key, kl);
  set_entry_link(leaf, place, kl, link);
  set_node_count(leaf, static_cast<std::int16_t>(node_count(leaf) + 1));
  ix_slot().cur_node = n;
  ix_slot().cur_slot = static_cast<std::int16_t>(place + 1);
}

// Passes entries of the overflowing working node (number n) to a neighbour with room under
// the same parent, prev first; true when a balance was done. Both then hold at most
// max_entries (rule 2); the parent keeps its count.
bool balance_overflow(std::int32_t n) {
  const int max = ix_header().max_entries;
  NodeBuffer buffer{};
  const std::int32_t prev = node_prev(work_node);
  if (prev != 0) {
    ix_read_node(prev, buffer.data());
    if (node_count(buffer.data()) < max && node_parent(buffer.data()) == node_parent(work_node)) {
      ix_balance(buffer.data(), work_node);
      ix_write_node(prev, buffer.data());
      ix_write_node(n, work_node);
      return true;
    }
  }
  const std::int32_t next = node_next(work_node);
  if (next != 0) {
    ix_read_node(next, buffer.data());
    if (node_count(buffer.data()) < max && node_parent(buffer.data()) == node_parent(work_node)) {
      ix_balance(work_node, buffer.data());
      ix_write_node(next, buffer.data());
      ix_write_node(n, work_node);
      return true;
    }
  }
  return false;
}

}  // namespace

int ix_child_position(std::int32_t child, std::int32_t parent, std::uint8_t* buffer) {
  ix_read_node(parent, buffer);
  const int position = ix_link_position(buffer, child);
  if (position < 0) fatal_error(ERR_INDEX_CORRUPT);  // the parent does not name the child
  return position;
}

void ix_set_parents(const std::uint8_t* first_link, int n, std::int32_t parent) {
  const int es = entry_size();
  NodeBuffer buffer{};
  for (int i = 0; i < n; ++i) {
    const std::int32_t child = fio::get32(first_link + i * es);
    ix_read_node(child, buffer.data());
    set_node_parent(buffer.data(), parent);
    ix_write_node(child, buffer.data());
  }
}

void ix_set_prev(std::int32_t node, std::int32_t prev) {
  NodeBuffer buffer{};
  ix_read_node(node, buffer.data());
  set_node_prev(buffer.data(), prev);
  ix_write_node(node, buffer.data());
}

void ix_balance(std::uint8_t* left, std::uint8_t* right) {
  const int L = node_count(left);
  const int R = node_count(right);
  const int a = (L + R) / 2;
  if (L == a) return;
  NodeBuffer parent{};
  const int sep = ix_child_position(left_number(right), node_parent(left), parent.data());
  if (L < R) {
    balance_to_left(left, right, parent.data(), sep, a);
  } else {
    balance_to_right(left, right, parent.data(), sep, a);
  }
  set_node_count(left, static_cast<std::int16_t>(a));
  set_node_count(right, static_cast<std::int16_t>(L + R - a));
  ix_write_node(node_parent(left), parent.data());
}

int ix_insert(int handle, const std::uint8_t* key, RecAddr address, int unique) {
  if (!ix_valid_handle(handle)) return -1;
  ix_current = handle;
  IndexHeader& header = ix_header();
  const int kl = header.key_length;
  const int max = header.max_entries;
  const int keep = (max + 1) / 2;

  std::array<std::uint8_t, kMaxKeyLength + 1> pending_key{};
  std::memcpy(pending_key.data(), key, kl);
  std::int32_t pending_link = address;
  std::int32_t new_node = 0;
  std::int32_t left_node = 0;
  int grown = 0;

  std::int32_t n = header.root;
  int place = 0;
  if (n != 0) {
    if (ix_search_leaf(n, key, place) == 1) {
      if (unique != 0) return -1;
      int slot = 0;
      ix_cursor_locate(n, place, slot);
    } else if (node_count(ix_view_node(n)) < max) {
      insert_in_place(n, place, key, address);
      return 0;
    } else {
      ix_read_node(n, work_node);
    }
  }

  while (n != 0) {
    grown = 1;
    open_entry(place, pending_key.data(), pending_link);
    if (!node_is_branch(work_node)) {
      ix_slot().cur_node = n;
      ix_slot().cur_slot = static_cast<std::int16_t>(place + 1);
    }
    set_node_count(work_node, static_cast<std::int16_t>(node_count(work_node) + 1));
    if (node_count(work_node) <= max) {
      ix_write_node(n, work_node);
      return 0;
    }
    if (balance_overflow(n)) return 0;

    // Split: the first keep entries stay, the middle one climbs, the rest go right. The
    // middle entry's link becomes right's lead: in its new place one level up, the entry's
    // record address is the lead entry of the leftmost leaf under it (rule 4).
    const std::int32_t right = ix_alloc_node();
    NodeBuffer right_buffer{};
    std::uint8_t* r = right_buffer.data();
    set_node_count(work_node, static_cast<std::int16_t>(keep));
    set_node_lead(r, entry_link(work_node, keep, kl));
    set_node_count(r, static_cast<std::int16_t>(max - keep));
    std::memcpy(node_entry(r, 0, kl), node_entry(work_node, keep + 1, kl),
                static_cast<std::size_t>(max - keep) * (kl + 4));
    // right joins the level's chain after n (rule 6); its own next learns of it below.
    set_node_next(r, node_next(work_node));
    set_node_prev(r, n);
    set_node_is_branch(r, node_is_branch(work_node));
    set_node_next(work_node, right);

    std::memcpy(pending_key.data(), node_entry(work_node, keep, kl), kl);
    std::memset(node_entry(work_node, keep, kl), 0,
                static_cast<std::size_t>(max + 1 - keep) * (kl + 4));

    if (header.last_leaf == n) header.last_leaf = right;  // rule 6; first_leaf never moves
    move_position(n, keep + 1, max + 1, right, -keep - 1);

    pending_link = right;
    left_node = n;
    n = node_parent(work_node);
    // right's parent is n's, or the new root that a split of the root needs (rule 5).
    if (n != 0) {
      set_node_parent(r, n);
    } else {
      new_node = ix_alloc_node();
      set_node_parent(work_node, new_node);
      set_node_parent(r, new_node);
    }

    ix_write_node(right, r);
    if (node_next(r) != 0) ix_set_prev(node_next(r), right);  // rule 6
    // The children that moved to right name it as their parent (rule 5).
    if (node_is_branch(r)) ix_set_parents(r + node_field::lead, node_count(r) + 1, right);

    ix_write_node(left_node, work_node);
    if (n != 0) place = ix_child_position(left_node, n, work_node);
  }

  // A new root: the first leaf of an empty tree, or the branch over a split root, whose one
  // entry separates the two halves (rules 1, 4 and 5).
  if (new_node == 0) new_node = ix_alloc_node();
  NodeBuffer root_buffer{};
  std::uint8_t* root = root_buffer.data();
  set_node_is_branch(root, static_cast<std::int16_t>(grown));
  set_node_count(root, 1);
  set_node_lead(root, left_node);
  std::memcpy(node_entry(root, 0, kl), pending_key.data(), kl);
  set_entry_link(root, 0, kl, pending_link);
  ix_write_node(new_node, root);
  header.root = new_node;
  if (grown == 0) {
    header.first_leaf = new_node;
    header.last_leaf = new_node;
    ix_slot().cur_node = new_node;
    ix_slot().cur_slot = 1;
  }
  return 0;
}
