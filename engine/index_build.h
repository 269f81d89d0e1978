// Bulk build of an empty index: the bytes that inserting its entries one by one (ix_insert)
// in the order given would write, made without reading a node back.
//
// The keys are first put in key order (KeySorter), which gives each its rank among the
// distinct keys. A model of the tree then takes the insertions with every entry held as its
// key's rank and its link, 8 bytes, running the steps of insertion on it exactly (ranks
// compare as their keys do). Finally every node is written once, its keys read back from
// the sorted distinct keys in one pass through the tree in key order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/key_sorter.h"
#include "engine/record_file.h"

class IndexBuild {
 public:
  // handle: an open index without nodes. Temporary files go to directory; run_bytes is the
  // memory for sorting keys.
  IndexBuild(int handle, const char* directory, std::size_t run_bytes);

  // The key of the next entry, key_length bytes.
  void add(const std::uint8_t* key);
  // Ends the adding: sorting the last keys starts in the background (finish waits for it).
  void end_adding();
  // Inserts the added entries in the order added, entry i with addresses[i], except those
  // that skip (when given) marks; unique refuses a key already present, and refused (when
  // given, sized for the entries) is set for each refusal. tick runs every so often (a
  // chance to stop). Then writes the tree and leaves the header in the index's slot, to be
  // written when the index is closed.
  void finish(const RecAddr* addresses, bool unique, const std::vector<bool>* skip,
              std::vector<bool>* refused, void (*tick)());

 private:
  int handle_;
  int key_length_;
  int max_entries_;
  KeySorter sorter_;
};

// Nodes that a tree of entries (or fewer) inserted into an empty index with max_entries to a
// node can need at most: every node but the root holds at least max_entries - (max_entries
// + 1) / 2 entries.
std::size_t ix_node_bound(std::size_t entries, int max_entries);
