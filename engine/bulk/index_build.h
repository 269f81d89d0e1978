// Bulk build of an empty index: the bytes that inserting its entries one by one (ix_insert)
// in the order given would write, made without reading a node back.
//
// The keys are first put in key order (KeySorter), which gives each its rank among the
// distinct keys. A model of the tree then takes the insertions with every entry held as its
// key's rank and its link, 8 bytes, running the steps of insertion on it exactly (ranks
// compare as their keys do). Finally every node is written once, its keys read back by rank
// from the sorted distinct keys: a window of node numbers at a time, each node filled from
// its model node, so that the nodes reach the file in the file's order; or, for an index
// whose model leaves no room for a window, in one pass in key order.
//
// Threads: an IndexBuild is used by one thread at a time; each step of finishing may run on
// a thread of its own, started after the step before has been waited for. write may fill
// each window on Workers of its own, which only read the model and the sorted keys (each
// with a DistinctReader of its own) and are waited for before the window is written. write
// changes the index's slot (ix_slots), which no other thread touches until that step has
// been waited for; the index's descriptor is written at offsets no other index uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/bulk/key_sorter.h"
#include "engine/records/record_file.h"

class TreeModel;

// What inserting tells of the memory it takes as it goes, to a build that gives the model its
// memory as it grows (borrowed, or waited for) instead of setting the model's bound aside.
class InsertMemory {
 public:
  virtual ~InsertMemory() = default;
  // Before the model takes so many bytes more; may wait until they are to be had.
  virtual void model_growing(std::size_t bytes) = 0;
  // After the ranks inserted give back so many bytes.
  virtual void ranks_released(std::size_t bytes) = 0;
};

class IndexBuild {
 public:
  // handle: an open index without nodes. Temporary files go to directory; run_bytes is the
  // memory for sorting keys, in runs sorted by so many sorters side by side.
  IndexBuild(int handle, const char* directory, std::size_t run_bytes, int sorters = 1);
  ~IndexBuild();
  IndexBuild(const IndexBuild&) = delete;
  IndexBuild& operator=(const IndexBuild&) = delete;

  // The key of the next entry, key_length bytes.
  void add(const std::uint8_t* key);
  // Ends the adding: sorting the last keys starts in the background.
  void end_adding();

  // The steps of finishing, in this order; each may run on a thread of its own. rank puts
  // the keys in order, merging up to threads key ranges side by side. insert inserts the
  // added entries in the order added, entry i with addresses[i], except those that skip (when
  // given) marks; unique refuses a key already present, and refused (when given, sized for
  // the entries) is set for each refusal; memory (when given) is told of the memory taken
  // and given back meanwhile. write writes the tree, starts its sync in the
  // background, which the index's close waits for, and leaves the header in the index's
  // slot, to be written at that close.
  void rank(int threads = 1);
  // After rank: marks in repeats (sized for the entries) each entry whose key an earlier
  // entry has, those that a unique index refuses when nothing is skipped.
  void mark_repeats(std::vector<bool>& repeats) const;
  void insert(const RecAddr* addresses, bool unique, const std::vector<bool>* skip,
              std::vector<bool>* refused, InsertMemory* memory = nullptr);
  // The nodes go to the file in windows of window_bytes of consecutive nodes (at least one),
  // each filled by so many fillers side by side, where the window fits within the index's
  // memory bound beside the model (always, where the bound of nodes needs at most
  // kReservedWindows windows); otherwise, or where window_bytes is 0, in one pass in key
  // order. Small windows start the disk early: each window's writeback starts as it is
  // written, so the disk takes the first nodes while the rest are filled.
  static constexpr std::size_t kWriteWindowBytes = std::size_t{2} << 20;
  static constexpr std::size_t kReservedWindows = 256;
  void write(std::size_t window_bytes = kWriteWindowBytes, int fillers = 1);

  // The most memory that rank, insert and write can take for entries with max_entries to a
  // node.
  static std::size_t memory_bound(std::size_t entries, int max_entries);
  // Where insert is told of the model's memory: the most the model takes, and what the steps
  // take besides (the ranks, held until the model has grown past them, and the window).
  static std::size_t model_memory_bound(std::size_t entries, int max_entries);
  static std::size_t memory_besides_model(std::size_t entries);
  // Inserting gives back the ranks taken so many at a time.
  static constexpr std::size_t kReleaseEvery = std::size_t{1} << 16;
  // Between insert and write: the memory that the model and write (with the default window)
  // take.
  std::size_t memory_after_insert() const;
  // Between insert and write: the bytes of the window that write takes, 0 for key order.
  std::size_t write_window(std::size_t window_bytes) const;
  int max_entries() const { return max_entries_; }

 private:
  int handle_;
  int key_length_;
  int max_entries_;
  KeySorter sorter_;
  PagedArray<std::uint32_t> ranks_;
  std::unique_ptr<TreeModel> model_;
};
