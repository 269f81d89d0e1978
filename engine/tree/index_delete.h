// Deletion from an index tree, with neighbour balancing and merges.
#pragma once

#include <cstdint>

#include "engine/records/record_file.h"

// Removes the entry with this key and address; -1 only for a bad handle.
int ix_delete(int handle, const std::uint8_t* key, RecAddr address);

// Merges right into its left neighbour under the same parent: the separator between them
// comes down, right goes to the free chain and leaves the parent.
void ix_merge(std::uint8_t* left, std::uint8_t* right);
