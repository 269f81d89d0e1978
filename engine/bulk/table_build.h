// engine/bulk: the bulk index build of a rebuild, the top layer of the engine.
//   table_build.h  a table's indexes built from one read of its records
//   index_build.h  one index: its sorted keys, the tree model and the writer of its nodes
//   key_sorter.h   the keys of one index sorted in runs on a background thread and merged
//   new_array.h    arrays whose allocation failure is fatal code 6; only the bulk build
//                  allocates that way, so it lives here
//
// Bulk rebuild of a table's indexes: the records are read once, and each index is then
// built in bulk (IndexBuild) with the bytes that inserting every record's keys in turn
// (db_insert_keys) would give.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/bulk/index_build.h"
#include "engine/records/record_file.h"
#include "platform/platform.h"

// At most this many records are built in bulk, so that the build stays within its memory
// (about 27 bytes a record for the largest keys, and the sorting memory); a larger table is
// indexed record by record through the node pool.
constexpr std::int32_t kBulkBuildRecords = 1500000;
// Memory for sorting keys, shared by the table's indexes.
constexpr std::size_t kBulkSortBytes = 32u << 20;
// Memory for ranking and inserting: the indexes of a table are finished side by side (on
// threads of their own) when together they need no more than this, else one after another.
constexpr std::size_t kBulkFinishBytes = 52u << 20;

class TableIndexBuild {
 public:
  // Whether table t suits a bulk build: open, every index open and without nodes, and at
  // most kBulkBuildRecords records.
  static bool suits(int t);

  // finish_bytes: the memory within which the indexes are finished side by side.
  explicit TableIndexBuild(int t, std::size_t finish_bytes = kBulkFinishBytes);
  // The next record in address order and its address.
  void add(const std::uint8_t* record, RecAddr address);
  // Builds every index; tick runs every so often meanwhile. A record whose key the first
  // index refuses is left out of the others, as db_insert_keys leaves it.
  void finish(void (*tick)());
  // finish on a background thread, so that the next table can be read meanwhile;
  // wait_finished waits for it (tick runs meanwhile) and reports a failure.
  void finish_in_background();
  void wait_finished(void (*tick)());

  // The most memory that finishing can take, once every record is added.
  std::size_t finish_memory() const;
  // The memory that adding the records of table t takes.
  static std::size_t adding_memory(int t);

  // One step of finishing an index: ranking its keys (and inserting, for the first index),
  // or inserting (for the others) and writing.
  struct Step {
    IndexBuild* index;
    bool first;
    bool writing;
    const RecAddr* addresses;
    std::vector<bool>* refused;
  };

 private:
  std::size_t addresses_memory() const;
  std::size_t index_memory(const IndexBuild& index) const;
  // Whether the indexes' steps fit finish_bytes run side by side.
  bool side_by_side() const;

  int t_;
  std::size_t finish_bytes_;
  std::int32_t count_ = 0;
  std::int32_t capacity_;
  std::unique_ptr<RecAddr[]> addresses_;
  std::vector<std::unique_ptr<IndexBuild>> indexes_;
  platform::Worker finisher_;  // declared last: destroyed (waited for) first
};
