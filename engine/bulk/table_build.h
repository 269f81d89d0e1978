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
//
// Threads: a TableIndexBuild belongs to the thread that made it (the main thread). The
// records read go in batches to a Worker per index (on three CPUs or more), which makes
// that index's keys from the batch (db_tables is only read) and adds them while the next
// batch fills; end_adding waits for them. read_in_background reads on a Worker of the
// build's own, beside the reading of the table before (db_read_slots changes no shared
// state), until stop_reading. finish runs the steps of its indexes on Workers and waits for
// them all; finish_in_background runs finish itself on that Worker, where a borrowing
// insert may wait for the memory that other tables' Workers give back (theirs never wait
// for memory, so the wait ends). Until stop_reading or
// wait_finished has returned the owner calls nothing else of it, nor touches the table's
// index slots or changes its record file (the other tables are its own meanwhile). The
// memory budget is read once, when the build is made.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/bulk/index_build.h"
#include "engine/records/record_file.h"
#include "platform/platform.h"

// The memory a table's bulk build may take: a twentieth of the memory the system reports
// free, at least kBulkMemoryFloor and at most kBulkMemoryCeiling. A twentieth keeps a rebuild
// on a machine with less than 1 GB free below 64 MB in all (the program itself takes some
// 10 MB more); the floor is what a table of 1,000,000 records needs to finish its indexes one
// after another; the ceiling keeps the whole program below 256 MB. Within the budget the
// indexes of a table are finished side by side, else one after another (the one case that
// can pass the budget is a table whose largest index alone needs more: about 8,500,000
// records at the ceiling).
constexpr std::size_t kBulkMemoryFloor = 40u << 20;
constexpr std::size_t kBulkMemoryCeiling = 192u << 20;
std::size_t bulk_memory_budget();
// Memory for sorting keys, shared by a table's indexes: a quarter of the budget, within
// these bounds (more makes fewer, longer runs, which hardly merge faster); less, down to the
// least, where that lets the table before finish while this one is read.
constexpr std::size_t kBulkSortMinimum = 4u << 20;
constexpr std::size_t kBulkSortMaximum = 32u << 20;
std::size_t bulk_sort_memory(std::size_t budget);

// The memory that tables finishing in the background may still take, within a budget: each
// takes the most its finishing can take when it starts, and gives back what its steps no
// longer need as they end, so that the rebuild can start more work as soon as the memory is
// there. One table at a time may instead borrow its models' memory as they grow, waiting
// while the budget is spent; the reserve, kept free of borrowing, is what the rebuild holds
// meanwhile outside the account.
class MemoryAccount {
 public:
  explicit MemoryAccount(std::size_t budget) : budget_(budget) {}
  void take(std::size_t bytes);
  void give_back(std::size_t bytes);
  std::size_t held() const;
  // Whether at most limit bytes are held, waiting 50 ms at most for it.
  bool wait_at_most(std::size_t limit);
  // Takes bytes once they fit in the budget beside what is held and the reserve.
  void borrow(std::size_t bytes);
  void set_reserve(std::size_t bytes);

 private:
  mutable std::mutex mutex_;
  std::condition_variable given_back_;
  const std::size_t budget_;
  std::size_t held_ = 0;
  std::size_t reserve_ = 0;
};

// What a rebuild of several tables tells as it goes; any member may be null.
struct RebuildProgress {
  // Before the first record of table t is read.
  void (*table_started)(int t);
  // After each stretch of records is added, with their count (may end the program).
  void (*records_read)(std::int32_t count);
  // Once table t's records are all added and its indexes finished or finishing in the
  // background.
  void (*table_read)(int t);
  // Every 50 ms while the rebuild waits for background work.
  void (*tick)();
};

// Builds the indexes of the tables of the list (ended by -1), each open with empty indexes,
// in bulk, one table after another in list order; a table finishes in the background while
// the next is read wherever the budget holds the memory of both, and on three CPUs or more
// the next table is read beside it from the start where the budget holds that too. Where the
// bounds of a table's finishing do not fit beside those of the tables still finishing, the
// table borrows (one at a time): it finishes at once, its models taking memory as they grow
// and waiting while the budget is spent, so that it runs beside the others on the memory
// they actually use; the next table is then read within a reserve of its least adding
// memory, and finished once the borrower is done. The progress of a table read ahead is told
// once its turn comes.
void build_indexes_in_bulk(const std::int16_t* tables, const RebuildProgress& progress,
                           std::size_t budget = bulk_memory_budget());

class TableIndexBuild {
 public:
  // Table t open, every index open and without nodes; budget: the memory the build may take,
  // sort_memory of it for sorting keys.
  TableIndexBuild(int t, std::size_t budget, std::size_t sort_memory);
  // Reads the table's records not read yet, in address order, and adds them; after each
  // stretch read (64 KB at most), read (when given) runs with the records it added. Ends
  // early, between stretches, once stop (when given) is set; a later call goes on.
  void read_records(void (*read)(std::int32_t count), const std::atomic<bool>* stop = nullptr);
  // read_records on the build's Worker, until stop_reading, which stops it and waits.
  void read_in_background();
  void stop_reading();
  std::int32_t records_added() const { return count_; }
  // Waits until the keys of every record added are added to the indexes (finish does this
  // first when it has not been done).
  void end_adding();
  // Builds every index; tick runs every so often meanwhile. A record whose key the first
  // index refuses is left out of the others, as db_insert_keys leaves it.
  void finish(void (*tick)());
  // finish on a background thread, so that the next table can be read meanwhile, its
  // finish_memory taken from the account and given back as the steps end; wait_finished
  // waits for it (tick runs meanwhile) and reports a failure. Borrowing, what the steps take
  // besides the models is taken at the start (borrowing_start_memory) and the models'
  // memory borrowed as they grow (at most borrowing_memory in all).
  void finish_in_background(MemoryAccount& account, bool borrowing = false);
  void wait_finished(void (*tick)());
  // Whether finish_in_background is still running.
  bool finishing() const { return background_.busy(); }

  // The most memory that finishing can take, once every record is added; before, the most
  // it can take for as many records as the file has slots.
  std::size_t finish_memory() const;
  std::size_t finish_memory_bound() const;
  // Whether the build may finish borrowing: its indexes finish side by side.
  bool may_borrow() const { return side_by_side(count_); }
  std::size_t borrowing_start_memory() const;
  std::size_t borrowing_memory() const;
  // The memory that adding the records of table t takes with that much for sorting; this
  // build's.
  static std::size_t adding_memory(int t, std::size_t sort_memory);
  std::size_t adding_memory() const { return adding_memory(t_, sort_memory_); }

  // One step of finishing an index, of one or more of its parts in this order: ranking its
  // keys (and, for the first index, marking the records it refuses), inserting, writing.
  static constexpr int kRank = 1, kInsert = 2, kWrite = 4;
  struct Step {
    TableIndexBuild* build;
    std::size_t number;  // of the index in the table
    IndexBuild* index;
    bool first;
    int parts;
    int threads;  // ranking: the key ranges merged side by side; writing: the window's fillers
    const RecAddr* addresses;
    std::vector<bool>* refused;
    InsertMemory* memory;  // borrowing, or inserting beside the write of the index before
    Step* then;            // run next on the same thread, when given
  };
  static void run_step(void* step);

 private:
  // A batch of records whose keys are yet to be added, and what each index's Worker is
  // given to add them.
  struct Batch {
    std::unique_ptr<std::uint8_t[]> records;
    std::int32_t count = 0;
  };
  struct Feed {
    TableIndexBuild* build;
    int index;
    const Batch* batch;
  };
  static void add_keys(void* feed);
  // Borrowing, what an index's insert takes: the model's memory beyond the ranks it has given
  // back, borrowed as it grows.
  class Loan : public InsertMemory {
   public:
    Loan(TableIndexBuild* build, std::size_t number) : build_(build), number_(number) {}
    void model_growing(std::size_t bytes) override;
    void ranks_released(std::size_t bytes) override { released_ += bytes; }

   private:
    TableIndexBuild* build_;
    std::size_t number_;
    std::size_t model_ = 0, released_ = 0, borrowed_ = 0;
  };
  // Inserting beside the write of the index before: the model grows within the room that
  // index leaves of the table's memory while it is written, and waits for the end of its
  // write (on writer) to grow further.
  class Overlap : public InsertMemory {
   public:
    Overlap(TableIndexBuild* build, std::size_t before, std::size_t room,
            const platform::Worker& writer)
        : build_(build), before_(before), room_(room), writer_(writer) {}
    void model_growing(std::size_t bytes) override;
    void ranks_released(std::size_t bytes) override { released_ += bytes; }

   private:
    TableIndexBuild* build_;
    std::size_t before_, room_;
    const platform::Worker& writer_;
    std::size_t model_ = 0, released_ = 0;
    bool written_ = false;
  };
  // While index number is written (after its insert), what the insert of the next may take
  // of the table's memory besides its ranks.
  std::size_t insert_room(std::size_t number);
  // Waits until index number is written; a write stopped by a failure stops this thread too.
  void wait_written(std::size_t number, const platform::Worker& writer);
  // The memory of an index when finishing starts: its bound, or borrowing, what its steps
  // take besides its model.
  std::size_t starting_index_memory(const IndexBuild& index) const;
  // After the steps of index number: inserting, with the memory it takes from then on, and
  // writing. Under taken_mutex_: gives back to the account what the table no longer needs.
  void index_inserted(std::size_t number, std::size_t memory);
  void index_written(std::size_t number);
  void give_back_unneeded();
  void hand_over_batch();
  // The memory of finishing for so many records: of the addresses, of an index, of the
  // indexes' steps run side by side (and whether the budget holds it), of the largest
  // index, of an index's ranks, and whether ranking the next index beside the one written
  // fits.
  static std::size_t addresses_memory(std::int32_t records);
  static std::size_t index_memory(const IndexBuild& index, std::int32_t records);
  std::size_t side_by_side_memory(std::int32_t records) const;
  bool side_by_side(std::int32_t records) const;
  std::size_t largest_index_memory(std::int32_t records) const;
  static std::size_t ranks_memory(std::int32_t records);
  bool rank_ahead(std::int32_t records) const;
  std::size_t finish_memory(std::int32_t records) const;

  int t_;
  std::size_t budget_;
  std::size_t sort_memory_;
  RecAddr next_slot_ = 1;  // the first record slot not read yet
  std::atomic<bool> stop_reading_{false};
  std::int32_t count_ = 0;
  std::int32_t capacity_;
  std::unique_ptr<RecAddr[]> addresses_;
  std::vector<std::unique_ptr<IndexBuild>> indexes_;
  // Finishing in the background: the account, the memory taken from it and not given back,
  // and what each index needs, under the mutex.
  MemoryAccount* account_ = nullptr;
  bool borrowing_ = false;
  std::vector<Loan> loans_;  // per index, when borrowing
  std::size_t taken_ = 0;
  std::vector<std::size_t> index_memory_;
  std::vector<bool> written_;  // per index
  std::condition_variable written_changed_;
  std::size_t inserted_ = 0;  // indexes inserted
  std::mutex taken_mutex_;
  std::size_t record_length_;
  std::int32_t batch_capacity_;
  Batch batches_[2];
  int filling_ = 0;             // the batch taking records
  std::vector<Feed> feeds_[2];  // per batch, per index
  // Declared after what they use: destroyed (waited for) before it.
  std::vector<std::unique_ptr<platform::Worker>> adders_;  // per index
  platform::Worker background_;  // reads or finishes; declared last: destroyed (waited for) first
};
