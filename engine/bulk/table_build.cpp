// Bulk rebuild of a table's indexes from one pass over its records.
#include "engine/bulk/table_build.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "engine/bulk/new_array.h"
#include "engine/table/table.h"
#include "engine/tree/index_file.h"
#include "errors/errors.h"
#include "platform/platform.h"

namespace {

std::int32_t record_count(int t) {
  return df_slots[db_state[t].record_handle].header.next_record - 1;
}

// Where an index file's temporary files go: its own directory.
std::string directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? "." : std::string(path, static_cast<std::size_t>(slash - path));
}

// A table of fewer records merges each index's keys in one range: starting threads would
// take longer than the merge.
constexpr std::int32_t kParallelMergeLeast = 1 << 16;
// Key ranges of one index merged side by side at most, and runs sorted side by side: three
// sorters keep up with the adding of the keys.
constexpr int kMergeRangesMost = 8;
constexpr int kSortersMost = 3;
// Threads that fill an index's windows side by side at most: with more, the window's write
// call, made by one thread, would take most of the time.
constexpr int kFillersMost = 4;
// Keys are made and added beside the reading on at least so many CPUs; on fewer the
// threads would only take turns.
constexpr int kAddingAsideLeast = 3;

// The CPUs for sorting and merging side by side: all but the one that reads the records.
int spare_cpus() {
  return std::max(platform::cpu_count() - 1, 1);
}

// The runs of each index of table t sorted side by side.
int sorters_of(int t) {
  return record_count(t) < kParallelMergeLeast
             ? 1
             : std::clamp(spare_cpus() / std::max(db_index_count(t), 1), 1, kSortersMost);
}

// The sort memory of table t from so much offered: no more than its indexes' keys need.
std::size_t table_sort_memory(int t, std::size_t offered) {
  std::size_t needed = 0;
  for (int i = 0; i < db_index_count(t); ++i) {
    needed = std::max(needed, KeySorter::memory_for(static_cast<std::size_t>(record_count(t)),
                                                    db_tables[t].key_lengths[i], sorters_of(t)));
  }
  return std::min(offered, needed * static_cast<std::size_t>(db_index_count(t)));
}

// Records held in a batch whose keys are being added, at most; two batches are held.
constexpr std::size_t kBatchBytes = 2u << 20;
// Records read in one call at most: a stretch, after which the progress is told.
constexpr std::size_t kStretchBytes = 64u << 10;

}  // namespace

// Whether each index's keys are made and added on a Worker of its own, beside the reading.
bool adding_aside() {
  return platform::cpu_count() >= kAddingAsideLeast;
}

// The records of a batch.
std::int32_t batch_records(int t) {
  const auto length = static_cast<std::size_t>(db_tables[t].record_length);
  return static_cast<std::int32_t>(std::clamp<std::size_t>(
      kBatchBytes / length, 1, static_cast<std::size_t>(std::max(record_count(t), 1))));
}

std::size_t bulk_sort_memory(std::size_t budget) {
  return std::clamp(budget / 4, kBulkSortMinimum, kBulkSortMaximum);
}

std::size_t bulk_memory_budget() {
  return std::clamp(static_cast<std::size_t>(platform::free_memory() / 20), kBulkMemoryFloor,
                    kBulkMemoryCeiling);
}

TableIndexBuild::TableIndexBuild(int t, std::size_t budget, std::size_t sort_memory)
    : t_(t),
      budget_(budget),
      sort_memory_(table_sort_memory(t, sort_memory)),
      capacity_(record_count(t)),
      addresses_(new_array<RecAddr>(static_cast<std::size_t>(capacity_) + 1)),
      record_length_(static_cast<std::size_t>(db_tables[t].record_length)),
      batch_capacity_(batch_records(t)) {
  const int indexes = db_index_count(t);
  for (int i = 0; i < indexes; ++i) {
    const std::string directory = directory_of(db_tables[t].index_files[i]);
    indexes_.push_back(std::make_unique<IndexBuild>(
        db_state[t].index_handles[i], directory.c_str(),
        sort_memory_ / static_cast<std::size_t>(indexes), sorters_of(t)));
    if (adding_aside()) adders_.push_back(std::make_unique<platform::Worker>());
  }
  for (int b = 0; b < 2; ++b) {
    batches_[b].records =
        new_array<std::uint8_t>(static_cast<std::size_t>(batch_capacity_) * record_length_);
    for (int i = 0; i < indexes; ++i) feeds_[b].push_back({this, i, &batches_[b]});
  }
}

void TableIndexBuild::add_keys(void* feed) {
  const Feed& f = *static_cast<const Feed*>(feed);
  IndexBuild& index = *f.build->indexes_[static_cast<std::size_t>(f.index)];
  std::uint8_t key[kKeyBufferSize];
  const std::uint8_t* record = f.batch->records.get();
  for (std::int32_t r = 0; r < f.batch->count; ++r, record += f.build->record_length_) {
    db_build_key(f.build->t_, f.index + 1, record, key);
    index.add(key);
  }
}

// The filling batch goes to the indexes' Workers, once they are done with the other one,
// which then fills; without Workers its keys are added here and now.
void TableIndexBuild::hand_over_batch() {
  for (std::size_t i = 0; i < feeds_[filling_].size(); ++i) {
    if (adders_.empty()) {
      add_keys(&feeds_[filling_][i]);
      continue;
    }
    if (const std::int16_t code = adders_[i]->wait()) fatal_error(code);
    adders_[i]->start(add_keys, &feeds_[filling_][i]);
  }
  filling_ ^= 1;
  batches_[filling_].count = 0;
}

void TableIndexBuild::read_records(void (*read)(std::int32_t), const std::atomic<bool>* stop) {
  const RecAddr end = capacity_ + 1;
  const auto stretch =
      static_cast<std::int32_t>(std::max<std::size_t>(kStretchBytes / record_length_, 1));
  while (next_slot_ < end && (stop == nullptr || !stop->load(std::memory_order_relaxed))) {
    Batch& batch = batches_[filling_];
    const std::int32_t slots = std::min({stretch, batch_capacity_ - batch.count, end - next_slot_});
    std::uint8_t* records =
        batch.records.get() + static_cast<std::size_t>(batch.count) * record_length_;
    const std::int32_t kept = db_read_slots(t_, next_slot_, slots, records, &addresses_[count_]);
    if (kept < 0) fatal_error(ERR_INCONSISTENT);  // the table is open and the slots its own
    next_slot_ += slots;
    count_ += kept;
    batch.count += kept;
    if (batch.count == batch_capacity_) hand_over_batch();
    if (read != nullptr && kept > 0) read(kept);
  }
}

void TableIndexBuild::read_in_background() {
  stop_reading_ = false;
  background_.start(
      [](void* build) {
        auto& b = *static_cast<TableIndexBuild*>(build);
        b.read_records(nullptr, &b.stop_reading_);
      },
      this);
}

void TableIndexBuild::stop_reading() {
  stop_reading_ = true;
  if (const std::int16_t code = background_.wait()) fatal_error(code);
}

void TableIndexBuild::end_adding() {
  if (batches_[filling_].count > 0) hand_over_batch();
  for (auto& adder : adders_) {
    if (const std::int16_t code = adder->wait()) fatal_error(code);
  }
}

void TableIndexBuild::run_step(void* step) {
  const Step& s = *static_cast<const Step*>(step);
  if ((s.parts & kRank) != 0) {
    s.index->rank(s.threads);
    // What the unique first index refuses follows from its ranks alone, so that every
    // index can then be inserted side by side, each leaving those records out.
    if (s.first) s.index->mark_repeats(*s.refused);
  }
  if ((s.parts & kInsert) != 0) {
    s.index->insert(s.addresses, s.first, s.refused, nullptr, s.memory);
    s.build->index_inserted(s.number, s.index->memory_after_insert());
  }
  if ((s.parts & kWrite) != 0) {
    s.index->write(IndexBuild::kWriteWindowBytes, s.threads);
    s.build->index_written(s.number);
  }
  if (s.then != nullptr) run_step(s.then);
}

void TableIndexBuild::Overlap::model_growing(std::size_t bytes) {
  model_ += bytes;
  if (written_ || model_ <= released_ + room_) return;
  build_->wait_written(before_, writer_);
  written_ = true;
}

void TableIndexBuild::wait_written(std::size_t number, const platform::Worker& writer) {
  std::unique_lock<std::mutex> lock(taken_mutex_);
  while (!written_changed_.wait_for(lock, std::chrono::milliseconds(50),
                                    [&] { return written_[number]; })) {
    if (!writer.busy()) {
      lock.unlock();
      fatal_error(ERR_INCONSISTENT);  // the write's own failure is the one reported
    }
  }
}

void TableIndexBuild::Loan::model_growing(std::size_t bytes) {
  model_ += bytes;
  if (model_ <= released_ + borrowed_) return;
  const std::size_t more = model_ - released_ - borrowed_;
  borrowed_ += more;
  build_->account_->borrow(more);
  const std::lock_guard<std::mutex> lock(build_->taken_mutex_);
  build_->taken_ += more;
  build_->index_memory_[number_] += more;
}

void TableIndexBuild::index_inserted(std::size_t number, std::size_t memory) {
  const std::lock_guard<std::mutex> lock(taken_mutex_);
  index_memory_[number] = memory;
  // Only inserting reads the addresses.
  if (++inserted_ == indexes_.size()) addresses_.reset();
  give_back_unneeded();
}

void TableIndexBuild::index_written(std::size_t number) {
  const std::lock_guard<std::mutex> lock(taken_mutex_);
  index_memory_[number] = 0;
  written_[number] = true;
  written_changed_.notify_all();
  give_back_unneeded();
}

// What the table takes while finishing is at most what it took at the start, and at most its
// indexes' own memory (each index's bound until it is inserted, then its model and window,
// nothing once written) with the addresses while they are held; the difference goes back to
// the account.
void TableIndexBuild::give_back_unneeded() {
  if (account_ == nullptr) return;
  std::size_t needed = addresses_ ? addresses_memory(count_) : 0;
  for (const std::size_t m : index_memory_) needed += m;
  if (needed < taken_) {
    account_->give_back(taken_ - needed);
    taken_ = needed;
  }
}

namespace {

TableIndexBuild::Step part_of(TableIndexBuild::Step step, int parts) {
  step.parts = parts;
  return step;
}

std::vector<std::unique_ptr<platform::Worker>> make_workers(std::size_t count) {
  std::vector<std::unique_ptr<platform::Worker>> workers;
  for (std::size_t i = 0; i < count; ++i) workers.push_back(std::make_unique<platform::Worker>());
  return workers;
}

// Runs each step on its worker, side by side, and waits for them all; the failure of the
// first step that failed is reported once none is running any more.
void run_steps(std::vector<TableIndexBuild::Step>& steps,
               const std::vector<std::unique_ptr<platform::Worker>>& workers, void (*tick)()) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    workers[i]->start(TableIndexBuild::run_step, &steps[i]);
  }
  if (const std::int16_t failed = platform::wait_for_all(workers, tick)) fatal_error(failed);
}

void run_steps(std::vector<TableIndexBuild::Step> steps, void (*tick)()) {
  run_steps(steps, make_workers(steps.size()), tick);
}

}  // namespace

std::size_t TableIndexBuild::addresses_memory(std::int32_t records) {
  return static_cast<std::size_t>(records) * sizeof(RecAddr);
}

std::size_t TableIndexBuild::index_memory(const IndexBuild& index, std::int32_t records) {
  return IndexBuild::memory_bound(static_cast<std::size_t>(records), index.max_entries());
}

std::size_t TableIndexBuild::side_by_side_memory(std::int32_t records) const {
  std::size_t together = addresses_memory(records);
  for (const auto& index : indexes_) together += index_memory(*index, records);
  return together;
}

bool TableIndexBuild::side_by_side(std::int32_t records) const {
  return side_by_side_memory(records) <= budget_;
}

std::size_t TableIndexBuild::largest_index_memory(std::int32_t records) const {
  std::size_t largest = 0;
  for (const auto& index : indexes_) largest = std::max(largest, index_memory(*index, records));
  return largest;
}

// One after another, the next index's keys are ranked while an index is inserted and
// written, where the budget holds its ranks too.
bool TableIndexBuild::rank_ahead(std::int32_t records) const {
  return addresses_memory(records) + largest_index_memory(records) + ranks_memory(records) <=
         budget_;
}

std::size_t TableIndexBuild::ranks_memory(std::int32_t records) {
  return static_cast<std::size_t>(records) * sizeof(std::uint32_t);
}

std::size_t TableIndexBuild::finish_memory(std::int32_t records) const {
  if (side_by_side(records)) return side_by_side_memory(records);
  return addresses_memory(records) + largest_index_memory(records) +
         (rank_ahead(records) ? ranks_memory(records) : 0);
}

std::size_t TableIndexBuild::finish_memory() const {
  return finish_memory(count_);
}

std::size_t TableIndexBuild::insert_room(std::size_t number) {
  const std::lock_guard<std::mutex> lock(taken_mutex_);
  const std::size_t used = addresses_memory(count_) + index_memory_[number] + ranks_memory(count_) +
                           PagedArray<std::uint32_t>::page_size();
  const std::size_t allowed = finish_memory();
  return allowed > used ? allowed - used : 0;
}

std::size_t TableIndexBuild::starting_index_memory(const IndexBuild& index) const {
  return borrowing_ ? IndexBuild::memory_besides_model(static_cast<std::size_t>(count_))
                    : index_memory(index, count_);
}

std::size_t TableIndexBuild::borrowing_start_memory() const {
  return addresses_memory(count_) +
         indexes_.size() * IndexBuild::memory_besides_model(static_cast<std::size_t>(count_));
}

std::size_t TableIndexBuild::borrowing_memory() const {
  std::size_t models = 0;
  for (const auto& index : indexes_) {
    models +=
        IndexBuild::model_memory_bound(static_cast<std::size_t>(count_), index->max_entries());
  }
  return borrowing_start_memory() + models;
}

// Fewer records than slots may finish side by side where the slots would not: within the
// budget, and never more than all the slots side by side.
std::size_t TableIndexBuild::finish_memory_bound() const {
  return std::max(
      std::min(side_by_side_memory(capacity_), budget_),
      addresses_memory(capacity_) + largest_index_memory(capacity_) + ranks_memory(capacity_));
}

std::size_t TableIndexBuild::adding_memory(int t, std::size_t sort_memory) {
  return table_sort_memory(t, sort_memory) +
         static_cast<std::size_t>(record_count(t)) * sizeof(RecAddr) +
         2 * static_cast<std::size_t>(batch_records(t)) *
             static_cast<std::size_t>(db_tables[t].record_length);
}

void TableIndexBuild::finish(void (*tick)()) {
  end_adding();
  for (auto& index : indexes_) index->end_adding();
  for (Batch& batch : batches_) batch.records.reset();
  {
    const std::lock_guard<std::mutex> lock(taken_mutex_);
    for (const auto& index : indexes_) index_memory_.push_back(starting_index_memory(*index));
  }
  if (borrowing_) {
    loans_.reserve(indexes_.size());
    for (std::size_t i = 0; i < indexes_.size(); ++i) loans_.emplace_back(this, i);
  }
  written_.assign(indexes_.size(), false);
  std::vector<bool> refused(static_cast<std::size_t>(count_));
  const bool together = side_by_side(count_);
  // The CPUs are shared between the indexes merged side by side.
  const int merging = together ? static_cast<int>(indexes_.size()) : 1;
  const int threads =
      count_ < kParallelMergeLeast ? 1 : std::clamp(spare_cpus() / merging, 1, kMergeRangesMost);
  const std::size_t n = indexes_.size();
  std::vector<Step> ranking, writing;
  for (std::size_t i = 0; i < n; ++i) {
    ranking.push_back({this, i, indexes_[i].get(), i == 0, kRank, threads, addresses_.get(),
                       &refused, nullptr, nullptr});
    writing.push_back({this, i, indexes_[i].get(), i == 0, kInsert | kWrite,
                       std::min(threads, kFillersMost), addresses_.get(), &refused,
                       borrowing_ ? &loans_[i] : nullptr, nullptr});
  }
  if (together) {
    run_steps(ranking, tick);
    run_steps(writing, tick);
  } else if (rank_ahead(count_)) {
    // Each index is inserted beside the ranking of the next, then written beside the insert
    // of the next, and the one after that is ranked once the write is done.
    run_steps({ranking[0]}, tick);
    std::vector<Step> steps{part_of(writing[0], kInsert)};
    if (n > 1) steps.push_back(ranking[1]);
    run_steps(steps, tick);
    for (std::size_t i = 0; i < n; ++i) {
      const auto workers = make_workers(2);
      steps = {part_of(writing[i], kWrite)};
      if (i + 2 < n) steps[0].then = &ranking[i + 2];
      std::optional<Overlap> overlap;
      if (i + 1 < n) {
        overlap.emplace(this, i, insert_room(i), *workers[0]);
        steps.push_back(part_of(writing[i + 1], kInsert));
        steps.back().memory = &*overlap;
      }
      run_steps(steps, workers, tick);
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      run_steps({ranking[i]}, tick);
      run_steps({writing[i]}, tick);
    }
  }
  indexes_.clear();
  const std::lock_guard<std::mutex> lock(taken_mutex_);
  if (account_ != nullptr) account_->give_back(std::exchange(taken_, 0));
}

void TableIndexBuild::finish_in_background(MemoryAccount& account, bool borrowing) {
  account_ = &account;
  borrowing_ = borrowing;
  taken_ = borrowing ? borrowing_start_memory() : finish_memory();
  account.take(taken_);
  background_.start([](void* build) { static_cast<TableIndexBuild*>(build)->finish(nullptr); },
                    this);
}

void TableIndexBuild::wait_finished(void (*tick)()) {
  if (const std::int16_t code = background_.wait(tick)) fatal_error(code);
}

namespace {

// The sort memory of a table to be read while held is taken elsewhere, least being that
// table's adding memory with the least sort memory: as much as bulk_sort_memory gives where
// the budget holds it, less down to the least where that fits; 0 where nothing fits.
std::size_t sort_memory_beside(std::size_t held, std::size_t least, std::size_t budget) {
  if (held + least > budget) return 0;
  return std::min(bulk_sort_memory(budget), kBulkSortMinimum + (budget - held - least));
}

}  // namespace

void build_indexes_in_bulk(const std::int16_t* tables, const RebuildProgress& progress,
                           std::size_t budget) {
  // The builds take and free large blocks in turn, on several threads; kept in one heap,
  // they are not fresh pages to be cleared again each time, nor held twice.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // The memory that tables finishing in the background may still take, and those tables,
  // destroyed (waited for) before the account they give back to.
  MemoryAccount account(budget);
  std::vector<std::unique_ptr<TableIndexBuild>> finishing;
  TableIndexBuild* borrower = nullptr;                 // the one finishing on borrowed memory
  std::size_t sort_memory = bulk_sort_memory(budget);  // of the table read next
  std::unique_ptr<TableIndexBuild> ahead;  // the next table, being read in the background
  auto wait_for_memory = [&](std::size_t needed) {
    const std::size_t limit = needed <= budget ? budget - needed : 0;
    while (!account.wait_at_most(limit)) {
      if (progress.tick) progress.tick();
      // A build that ends without giving back all it took has failed, which its wait reports.
      for (auto& build : finishing) {
        if (!build->finishing()) build->wait_finished(progress.tick);
      }
    }
  };
  // Waits for the borrower, after the tables that finish before it, whose memory it may be
  // waiting for (one that failed is reported first); the reserve then is free again.
  auto wait_for_borrower = [&] {
    for (auto& build : finishing) {
      if (build.get() == borrower) break;
      if (borrower->finishing()) build->wait_finished(progress.tick);
    }
    borrower->wait_finished(progress.tick);
    borrower = nullptr;
    account.set_reserve(0);
  };
  for (const std::int16_t* t = tables; *t != -1; ++t) {
    if (progress.table_started) progress.table_started(*t);
    std::unique_ptr<TableIndexBuild> build = std::move(ahead);
    if (build) {
      build->stop_reading();
      if (progress.records_read && build->records_added() > 0) {
        progress.records_read(build->records_added());
      }
    } else {
      build = std::make_unique<TableIndexBuild>(*t, budget, sort_memory);
    }
    // The next table is read beside this one from now on, where the budget holds its
    // adding beside the most this one can take, reading or finishing.
    const std::int16_t next = t[1];
    if (next != -1 && adding_aside() && borrower == nullptr) {
      const std::size_t held =
          account.held() + std::max(build->adding_memory(), build->finish_memory_bound());
      const std::size_t least = TableIndexBuild::adding_memory(next, kBulkSortMinimum);
      if (const std::size_t memory = sort_memory_beside(held, least, budget)) {
        ahead = std::make_unique<TableIndexBuild>(next, budget, memory);
        ahead->read_in_background();
      }
    }
    build->read_records(progress.records_read);
    build->end_adding();
    // This table finishes beside those still finishing, and while the next is read, where
    // the memory of all fits, the next one sorting in less memory if it must; else after
    // them, and before the next is read (or while it is read on, when it is read ahead).
    const std::size_t finish_memory = build->finish_memory();
    const std::size_t next_memory = ahead ? ahead->adding_memory()
                                    : next == -1
                                        ? 0
                                        : TableIndexBuild::adding_memory(next, kBulkSortMinimum);
    const std::size_t memory = finish_memory + next_memory;
    // The table read beside a borrower held the reserve; it goes on once the borrower is done.
    if (borrower != nullptr) wait_for_borrower();
    if (account.held() + memory > budget && build->may_borrow() &&
        build->borrowing_memory() + next_memory <= budget &&
        account.held() + build->borrowing_start_memory() + next_memory <= budget) {
      // Rather than wait for the memory its bounds need, the table finishes at once on what
      // it borrows as its models grow, the next one read within the reserve.
      account.set_reserve(next_memory);
      build->finish_in_background(account, true);
      borrower = build.get();
      finishing.push_back(std::move(build));
      sort_memory = kBulkSortMinimum;
    } else {
      wait_for_memory(memory);
      sort_memory = bulk_sort_memory(budget);
      if (next != -1 && account.held() + memory <= budget) {
        sort_memory = sort_memory_beside(account.held() + finish_memory, next_memory, budget);
        build->finish_in_background(account);
        finishing.push_back(std::move(build));
      } else {
        build->finish(progress.tick);
      }
    }
    if (progress.table_read) progress.table_read(*t);
  }
  account.set_reserve(0);
  for (auto& build : finishing) build->wait_finished(progress.tick);
}

void MemoryAccount::take(std::size_t bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  held_ += bytes;
}

void MemoryAccount::give_back(std::size_t bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  held_ -= bytes;
  given_back_.notify_all();
}

std::size_t MemoryAccount::held() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

void MemoryAccount::borrow(std::size_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  given_back_.wait(lock, [&] { return held_ + reserve_ + bytes <= budget_; });
  held_ += bytes;
}

void MemoryAccount::set_reserve(std::size_t bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  reserve_ = bytes;
  given_back_.notify_all();
}

bool MemoryAccount::wait_at_most(std::size_t limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return given_back_.wait_for(lock, std::chrono::milliseconds(50), [&] { return held_ <= limit; });
}
