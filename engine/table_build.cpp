// Bulk rebuild of a table's indexes from one pass over its records.
#include "engine/table_build.h"

#include <cstring>
#include <string>

#include "engine/index_file.h"
#include "engine/new_array.h"
#include "engine/table.h"

namespace {

// Counts every slot ever given out, freed ones included, so it is an upper limit for the live
// records. A new file has next_record 1 and gives 0.
std::int32_t record_count(int t) {
  return df_slots[db_state[t].record_handle].header.next_record - 1;
}

// Where an index file's temporary files go: its own directory.
std::string directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? "." : std::string(path, static_cast<std::size_t>(slash - path));
}

}  // namespace

// Accepts only a table whose indexes are all still empty: no root and no node ever given out.
// db_table_open comes first because it proves the handles valid as subscripts.
bool TableIndexBuild::suits(int t) {
  if (!db_table_open(t) || record_count(t) > kBulkBuildRecords) return false;
  for (int i = 0; i < db_index_count(t); ++i) {
    const IndexSlot& slot = ix_slots[db_state[t].index_handles[i]];
    if (slot.header.root != 0 || slot.header.next_node != 1) return false;
  }
  return true;
}

// addresses_ is sized from capacity_, so the class has to declare capacity_ before it. The indexes
// share kBulkSortBytes equally.
TableIndexBuild::TableIndexBuild(int t)
    : t_(t), capacity_(record_count(t)), addresses_(new_array<RecAddr>(capacity_ + 1)) {
  const int indexes = db_index_count(t);
  for (int i = 0; i < indexes; ++i) {
    const std::string directory = directory_of(db_tables[t].index_files[i]);
    indexes_.push_back(std::make_unique<IndexBuild>(db_state[t].index_handles[i], directory.c_str(),
                                                    kBulkSortBytes / indexes));
  }
}

void TableIndexBuild::add(const std::uint8_t* record, RecAddr address) {
  if (count_ == capacity_) return;  // the scan gives no more records than the file holds
  // The address is stored once for all indexes. Each index gets its keys in the same order, so its
  // key number k belongs to addresses_[k].
  addresses_[count_++] = address;
  std::uint8_t key[kKeyBufferSize];
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    db_build_key(t_, static_cast<int>(i) + 1, record, key);
    indexes_[i]->add(key);
  }
}

void TableIndexBuild::finish(void (*tick)()) {
  for (auto& index : indexes_) index->end_adding();
  std::vector<bool> refused(static_cast<std::size_t>(count_));
  // The first index has to be finished first: it alone is given refused to fill, and the others
  // then receive it, just as insert_keys lets only the first index refuse.
  for (std::size_t i = 0; i < indexes_.size(); ++i) {
    if (i == 0) {
      indexes_[i]->finish(addresses_.get(), true, nullptr, &refused, tick);
    } else {
      indexes_[i]->finish(addresses_.get(), false, &refused, nullptr, tick);
    }
    // Releases each build before the next index is finished. The pointers are null afterwards, so
    // neither add nor finish may be called again.
    indexes_[i].reset();
  }
}
