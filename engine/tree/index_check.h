// Structural check of index trees, for tests and the history tool: every rule of
// tree_rules.h verified, the first violation named in words and by its rule's number
// ("... (rule 6)"), never a fatal stop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/records/record_file.h"

// One entry of an index: its key (key_length bytes) and record address.
struct IndexEntry {
  std::vector<std::uint8_t> key;
  RecAddr address = 0;
};

// Checks an open index as it stands, reading the pool's copies of changed nodes without
// disturbing the pool: the header (open_flag 1), the tree, the free chain, every node
// accounted for, and the current position. True when every rule holds; otherwise false
// with the first violation in problem. entries, when given, receives the entries in index
// order, lead entries included, as far as the walk got.
bool ix_check(int handle, std::string& problem, std::vector<IndexEntry>* entries = nullptr);

// The same for an index file on disk, whose open_flag must be expected_open_flag (0 for a
// properly closed file); also checks that block 0 holds nothing after the header.
bool ix_check_file(const char* path, std::string& problem,
                   std::vector<IndexEntry>* entries = nullptr, int expected_open_flag = 0);
