// Key order and read-only walks of an index tree: search, exact lookup, first and last,
// stepping, and the current key and address.
//
// A search cursor is (node, entry) with entry counted from 0 (count = one past the last);
// its node is the one held in the working node.
#pragma once

#include <cstdint>

#include "engine/records/record_file.h"

// Signed-byte comparison over exactly the operation's key_length bytes.
int ix_compare_keys(const std::uint8_t* a, const std::uint8_t* b);
// The same over length bytes: the difference of the first differing signed bytes, or 0.
int ix_compare_bytes(const std::uint8_t* a, const std::uint8_t* b, int length);
// How many of the first length bytes of a and b are equal.
int ix_shared_prefix(const std::uint8_t* a, const std::uint8_t* b, int length);
// Scans the working node; entry is left on the first entry >= key (or count). 1 if equal.
int ix_scan_node(const std::uint8_t* key, int& entry);
// With the root loaded in the working node: 1 when the key is present (cursor on the first
// equal entry in index order), else 0 (cursor in a leaf on the first greater entry or one
// past its last).
int ix_search(std::int32_t& node, const std::uint8_t* key, int& entry);
// ix_search from the root node names, which it loads itself.
int ix_search_tree(std::int32_t& node, const std::uint8_t* key, int& entry);
// ix_search_tree, except that a miss leaves the leaf reached in the pool only (see
// ix_view_node), not in the working node.
int ix_search_leaf(std::int32_t& node, const std::uint8_t* key, int& entry);
RecAddr ix_cursor_next(std::int32_t& node, int& entry);
RecAddr ix_cursor_prev(std::int32_t& node, int& entry);
// Turns a cursor into (leaf, slot) and returns the record address there.
RecAddr ix_cursor_locate(std::int32_t& node, int& entry, int& slot);
RecAddr ix_cursor_address(std::int32_t node, int entry);
// In a branch node image: the position of the entry right after the link that names
// child (0 when it is the lead, i + 1 for entry i's link); -1 when no link names it or the
// image is a leaf.
int ix_link_position(const std::uint8_t* branch, std::int32_t child);

// Public operations (the handle becomes the operation's index).
RecAddr ix_find(int handle, const std::uint8_t* key);
RecAddr ix_first(int handle);
RecAddr ix_last(int handle);
RecAddr ix_next(int handle);
RecAddr ix_prev(int handle);
void ix_current_key(int handle, std::uint8_t* out);
RecAddr ix_current_address(int handle);
