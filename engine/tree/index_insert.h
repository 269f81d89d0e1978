// Insertion into an index tree, with neighbour balancing and splits; the node moves that
// deletion shares.
#pragma once

#include <cstdint>

#include "engine/records/record_file.h"

// Adds (key, address); -1 for a bad handle or, when unique, an equal key present.
int ix_insert(int handle, const std::uint8_t* key, RecAddr address, int unique);

// Shared with deletion.
void ix_balance(std::uint8_t* left, std::uint8_t* right);
void ix_set_parents(const std::uint8_t* first_link, int n, std::int32_t parent);
int ix_child_position(std::int32_t child, std::int32_t parent, std::uint8_t* buffer);
// Loads node, sets its prev to prev and stores it (a neighbour's link after a split or merge).
void ix_set_prev(std::int32_t node, std::int32_t prev);
