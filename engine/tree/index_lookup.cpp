// Index lookup: key order, search with search cursors, exact lookup, first and last, and
// stepping the current position through the leaves.
#include "engine/tree/index_lookup.h"

#include <bit>
#include <cstring>

#include "engine/tree/index_file.h"
#include "engine/tree/index_node.h"
#include "engine/tree/node_pool.h"
#include "errors/errors.h"

namespace {

int key_length() {
  return ix_header().key_length;
}

void load(std::int32_t node) {
  ix_read_node(node, work_node);
}

// Entry e of a node image, which must be one of its entries (a damaged tree can make a
// cursor or a position name one past the end).
const std::uint8_t* image_entry(const std::uint8_t* image, int e) {
  if (e < 0 || e >= node_count(image)) fatal_error(ERR_INDEX_CORRUPT);
  return node_entry(image, e, key_length());
}
std::int32_t image_link(const std::uint8_t* image, int e) {
  return fio::get32(image_entry(image, e) + key_length());
}
const std::uint8_t* work_entry(int e) {
  return image_entry(work_node, e);
}
std::int32_t work_link(int e) {
  return image_link(work_node, e);
}

// The pool's image of a node that a position names; it must be a leaf. The walks of the
// current position only read nodes, so they read them where the pool holds them.
const std::uint8_t* view_leaf(std::int32_t node) {
  const std::uint8_t* image = ix_view_node(node);
  if (node_is_branch(image) != 0) fatal_error(ERR_INDEX_CORRUPT);
  return image;
}

// The child that the link just before entry e of a branch names: the lead for entry 0.
std::int32_t link_before(int e) {
  return e == 0 ? node_lead(work_node) : work_link(e - 1);
}

// Loads node and, while it is a branch, its lead child; returns the leaf reached.
std::int32_t descend_leftmost(std::int32_t node) {
  load(node);
  for (int depth = 0; node_is_branch(work_node) != 0; ++depth) {
    if (depth == kMaxTreeDepth) fatal_error(ERR_INDEX_CORRUPT);
    node = node_lead(work_node);
    load(node);
  }
  return node;
}

// Loads node and, while it is a branch, the child of its last entry; returns the leaf.
std::int32_t descend_rightmost(std::int32_t node) {
  load(node);
  for (int depth = 0; node_is_branch(work_node) != 0; ++depth) {
    if (depth == kMaxTreeDepth) fatal_error(ERR_INDEX_CORRUPT);
    node = work_link(node_count(work_node) - 1);
    load(node);
  }
  return node;
}

// Moves the cursor from the node in the working node to its parent, onto the entry right
// after the link that names the node.
void climb(std::int32_t& node, int& entry) {
  std::int32_t child = node;
  node = node_parent(work_node);
  load(node);
  entry = ix_link_position(work_node, child);
  if (entry < 0) fatal_error(ERR_INDEX_CORRUPT);
}

// Record address of slot s of a leaf image: the lead for slot 0.
RecAddr slot_address(const std::uint8_t* leaf, int s) {
  return s == 0 ? node_lead(leaf) : image_link(leaf, s - 1);
}

// The image of the leaf of the current position, which must hold its slot.
const std::uint8_t* view_position() {
  const IndexSlot& slot = ix_slot();
  const std::uint8_t* leaf = view_leaf(slot.cur_node);
  if (slot.cur_slot < 0 || slot.cur_slot > node_count(leaf)) fatal_error(ERR_INDEX_CORRUPT);
  return leaf;
}

// Moves from leaf from (its image) to its neighbour to (the next one when forward) and
// returns the image of to. The two must name each other and keep key order across the
// step, or stepping round a chain that runs in a circle could go on for ever.
const std::uint8_t* step_to_leaf(const std::uint8_t* image, std::int32_t from, std::int32_t to,
                                 bool forward) {
  std::uint8_t edge[kMaxKeyLength];
  std::memcpy(edge, image_entry(image, forward ? node_count(image) - 1 : 0),
              static_cast<std::size_t>(key_length()));
  const std::uint8_t* leaf = view_leaf(to);
  std::int32_t back = forward ? node_prev(leaf) : node_next(leaf);
  const std::uint8_t* other = image_entry(leaf, forward ? 0 : node_count(leaf) - 1);
  int order = forward ? ix_compare_keys(edge, other) : ix_compare_keys(other, edge);
  if (back != from || order > 0) fatal_error(ERR_INDEX_CORRUPT);
  return leaf;
}

// ix_scan_node on a node image: the first entry whose key is not below the search key
// (count when there is none), 1 when it is equal. A leaf is scanned in order, which reads
// its bytes as a stream, like the copy or move that follows. A branch is searched by
// halving: its entries stand in ascending order, so the first entry not below the key is
// the one the scan in order stops at, the first of equal ones too.
int scan_image(const std::uint8_t* image, const std::uint8_t* key, int& entry) {
  const int kl = key_length();
  const int count = node_count(image);
  if (node_is_branch(image) == 0) {
    for (entry = 0; entry < count; ++entry) {
      const int d = ix_compare_keys(node_entry(image, entry, kl), key);
      if (d >= 0) return d == 0 ? 1 : 0;
    }
    return 0;
  }
  int low = 0;
  int high = count;
  while (low < high) {
    const int mid = low + (high - low) / 2;
    if (ix_compare_keys(node_entry(image, mid, kl), key) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  entry = low;
  return low < count && ix_compare_keys(node_entry(image, low, kl), key) == 0 ? 1 : 0;
}

}  // namespace

int ix_compare_keys(const std::uint8_t* a, const std::uint8_t* b) {
  return ix_compare_bytes(a, b, key_length());
}

int ix_shared_prefix(const std::uint8_t* a, const std::uint8_t* b, int length) {
  int i = 0;
  // Eight bytes at a time; the first differing byte of the keys is the lowest differing
  // byte of a word read little-endian, the highest read big-endian.
  for (; i + 8 <= length; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      const std::uint64_t d = x ^ y;
      return i + (std::endian::native == std::endian::little ? std::countr_zero(d)
                                                             : std::countl_zero(d)) /
                     8;
    }
  }
  while (i < length && a[i] == b[i]) ++i;
  return i;
}

int ix_compare_bytes(const std::uint8_t* a, const std::uint8_t* b, int length) {
  const int i = ix_shared_prefix(a, b, length);
  return i == length ? 0 : static_cast<std::int8_t>(a[i]) - static_cast<std::int8_t>(b[i]);
}

int ix_scan_node(const std::uint8_t* key, int& entry) {
  return scan_image(work_node, key, entry);
}

int ix_link_position(const std::uint8_t* branch, std::int32_t child) {
  if (node_is_branch(branch) != 1) return -1;
  if (node_lead(branch) == child) return 0;
  const int count = node_count(branch);
  for (int i = 0; i < count; ++i) {
    if (entry_link(branch, i, key_length()) == child) return i + 1;
  }
  return -1;
}

RecAddr ix_cursor_locate(std::int32_t& node, int& entry, int& slot) {
  if (node_is_branch(work_node) == 0) {
    slot = entry + 1;
    return entry < node_count(work_node) ? work_link(entry) : 0;
  }
  node = descend_leftmost(work_link(entry));
  entry = 0;
  slot = 0;
  return node_lead(work_node);
}

RecAddr ix_cursor_address(std::int32_t node, int entry) {
  std::int32_t n = node;
  int e = entry;
  int slot;
  RecAddr address = ix_cursor_locate(n, e, slot);
  if (n != node) load(node);
  return address;
}

RecAddr ix_cursor_next(std::int32_t& node, int& entry) {
  if (node_is_branch(work_node) != 0) {
    node = descend_leftmost(work_link(entry));
    entry = 0;
    return work_link(0);
  }
  ++entry;
  for (int climbs = 0; entry >= node_count(work_node); ++climbs) {
    if (node_parent(work_node) == 0 || node_next(work_node) == 0) return 0;
    if (climbs == kMaxTreeDepth) fatal_error(ERR_INDEX_CORRUPT);
    climb(node, entry);
  }
  return ix_cursor_address(node, entry);
}

RecAddr ix_cursor_prev(std::int32_t& node, int& entry) {
  if (node_is_branch(work_node) != 0) {
    node = descend_rightmost(link_before(entry));
    entry = node_count(work_node) - 1;
    return work_link(entry);
  }
  for (int climbs = 0; entry == 0; ++climbs) {
    if (node_parent(work_node) == 0 || node_prev(work_node) == 0) return 0;
    if (climbs == kMaxTreeDepth) fatal_error(ERR_INDEX_CORRUPT);
    climb(node, entry);
  }
  --entry;
  return ix_cursor_address(node, entry);
}

namespace {

// ix_search from a node image: the working node, or the pool's image of the root. The
// descent scans each level's node where the pool holds it and copies only the node it
// stops in to the working node; a leaf where the key is missing is left in the pool when
// leave_leaf is set.
int search_from(const std::uint8_t* image, std::int32_t& node, const std::uint8_t* key, int& entry,
                bool leave_leaf) {
  int found = 0;
  for (int depth = 0;; ++depth) {
    found = scan_image(image, key, entry);
    if (found == 1 || node_is_branch(image) == 0) break;
    if (depth == kMaxTreeDepth) fatal_error(ERR_INDEX_CORRUPT);
    node = entry == 0 ? node_lead(image) : entry_link(image, entry - 1, key_length());
    image = ix_view_node(node);
  }
  if (found == 0 && leave_leaf) return 0;
  if (image != work_node) std::memcpy(work_node, image, kNodeSize);
  if (found == 0) return 0;
  // Back to the first equal entry. No index holds more entries than its nodes can, so a walk
  // longer than that goes round a damaged tree.
  const IndexHeader& header = ix_header();
  const long long limit = static_cast<long long>(header.next_node) * (header.max_entries + 1);
  for (long long steps = 0; ix_compare_keys(work_entry(entry), key) == 0; ++steps) {
    if (steps > limit) fatal_error(ERR_INDEX_CORRUPT);
    if (ix_cursor_prev(node, entry) == 0) break;
  }
  if (ix_compare_keys(work_entry(entry), key) != 0) ix_cursor_next(node, entry);
  return 1;
}

}  // namespace

int ix_search(std::int32_t& node, const std::uint8_t* key, int& entry) {
  return search_from(work_node, node, key, entry, false);
}

int ix_search_tree(std::int32_t& node, const std::uint8_t* key, int& entry) {
  return search_from(ix_view_node(node), node, key, entry, false);
}

int ix_search_leaf(std::int32_t& node, const std::uint8_t* key, int& entry) {
  return search_from(ix_view_node(node), node, key, entry, true);
}

RecAddr ix_find(int handle, const std::uint8_t* key) {
  if (!ix_valid_handle(handle)) return 0;
  ix_current = handle;
  IndexSlot& slot = ix_slot();
  std::int32_t node = slot.header.root;
  if (node == 0) return 0;
  int entry;
  int found = ix_search_tree(node, key, entry);
  int leaf_slot;
  RecAddr address = ix_cursor_locate(node, entry, leaf_slot);
  if (leaf_slot == node_count(work_node) + 1) {
    // Greater than every key of the leaf: the next greater key is the next leaf's lead.
    slot.cur_node = node_next(work_node);
    slot.cur_slot = 0;
  } else {
    slot.cur_node = node;
    slot.cur_slot = static_cast<std::int16_t>(leaf_slot);
  }
  return found ? address : 0;
}

RecAddr ix_first(int handle) {
  if (!ix_valid_handle(handle)) return 0;
  ix_current = handle;
  IndexSlot& slot = ix_slot();
  std::int32_t leaf = slot.header.first_leaf;
  if (leaf == 0) return 0;
  RecAddr address = image_link(view_leaf(leaf), 0);
  slot.cur_node = leaf;
  slot.cur_slot = 1;
  return address;
}

RecAddr ix_last(int handle) {
  if (!ix_valid_handle(handle)) return 0;
  ix_current = handle;
  IndexSlot& slot = ix_slot();
  std::int32_t leaf = slot.header.last_leaf;
  if (leaf == 0) return 0;
  const std::uint8_t* image = view_leaf(leaf);
  std::int16_t count = node_count(image);
  RecAddr address = image_link(image, count - 1);
  slot.cur_node = leaf;
  slot.cur_slot = count;
  return address;
}

RecAddr ix_next(int handle) {
  if (!ix_valid_handle(handle)) return 0;
  ix_current = handle;
  IndexSlot& slot = ix_slot();
  if (slot.cur_node == 0) return ix_first(handle);
  const std::uint8_t* leaf = view_position();
  if (slot.cur_slot == node_count(leaf)) {
    std::int32_t next = node_next(leaf);
    if (next == 0) return 0;  // at the end the position stays on the last entry
    leaf = step_to_leaf(leaf, slot.cur_node, next, true);
    slot.cur_node = next;
    slot.cur_slot = 0;
    return node_lead(leaf);
  }
  ++slot.cur_slot;
  return slot_address(leaf, slot.cur_slot);
}

RecAddr ix_prev(int handle) {
  if (!ix_valid_handle(handle)) return 0;
  ix_current = handle;
  IndexSlot& slot = ix_slot();
  if (slot.cur_node == 0) return ix_last(handle);
  const std::uint8_t* leaf = view_position();
  if (slot.cur_slot == 0) {
    std::int32_t prev = node_prev(leaf);
    if (prev == 0) return 0;
    leaf = step_to_leaf(leaf, slot.cur_node, prev, false);
    std::int16_t count = node_count(leaf);
    RecAddr address = image_link(leaf, count - 1);
    slot.cur_node = prev;
    slot.cur_slot = count;
    return address;
  }
  // From slot 1 of the leftmost leaf this reaches its slot 0, whose lead is 0: the position
  // is then in front of the first entry.
  --slot.cur_slot;
  return slot_address(leaf, slot.cur_slot);
}

void ix_current_key(int handle, std::uint8_t* out) {
  if (!ix_valid_handle(handle)) return;
  ix_current = handle;
  const IndexSlot& slot = ix_slot();
  if (slot.cur_node == 0) return;
  const std::uint8_t* image = view_position();
  if (slot.cur_slot >= 1) {
    std::memcpy(out, image_entry(image, slot.cur_slot - 1), static_cast<std::size_t>(key_length()));
    return;
  }
  // A lead entry: its key is the separator in the nearest ancestor that does not reach the
  // leaf through its lead. In front of the first entry there is none and out stays as it
  // is; so it does in a leaf left empty (released) by the removal of the last entry.
  if (node_count(image) == 0) return;
  std::int32_t child = slot.cur_node;
  for (int depth = 0;; ++depth) {
    std::int32_t parent = node_parent(image);
    if (parent == 0) return;
    if (depth == kMaxTreeDepth) fatal_error(ERR_INDEX_CORRUPT);
    image = ix_view_node(parent);
    int position = ix_link_position(image, child);
    if (position < 0) fatal_error(ERR_INDEX_CORRUPT);
    if (position > 0) {
      std::memcpy(out, image_entry(image, position - 1), static_cast<std::size_t>(key_length()));
      return;
    }
    child = parent;
  }
}

RecAddr ix_current_address(int handle) {
  if (!ix_valid_handle(handle)) return 0;
  ix_current = handle;
  if (ix_slot().cur_node == 0) return 0;
  return slot_address(view_position(), ix_slot().cur_slot);
}
