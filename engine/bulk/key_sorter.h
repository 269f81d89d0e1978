// Puts the keys of one index, added in record order, into key order within bounded memory:
// runs sorted in memory (in the background, several side by side, while the next run fills)
// go to unnamed temporary files beside the index and are merged, in key ranges side by side.
//
// Threads: a KeySorter is used by one thread at a time, the one that owns it (which may be
// a worker finishing the index); it sorts and writes runs on background Workers of its own
// (its sorters), each touching only the part of the memory it sorts and its own runs file,
// and every call that needs either waits for that sorter first. rank merges each key range on a
// Worker of its own, which reads the runs file, writes the ranks of that range's keys (no other
// range has them) and a distinct-keys file of its own; rank waits for them all before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/bulk/new_array.h"
#include "platform/platform.h"

// The merge numbers the distinct keys in key order (their ranks, from 0), gives every added
// key its rank, and writes the distinct keys in order to a second temporary file, which
// a DistinctReader reads back by rank. Keys are held without their trailing zero bytes and with
// the top bit of every byte flipped, so that comparing them as unsigned bytes gives the
// index's signed order. A temporary file that cannot be made, written or read is fatal
// ERR_DISK_IO; memory that cannot be had is fatal ERR_NO_MEMORY.
class KeySorter {
 public:
  // directory: where the temporary files go; run_bytes: memory for the runs in memory, shared
  // by the run filling and the runs of sorters that sort side by side.
  KeySorter(const char* directory, int key_length, std::size_t run_bytes, int sorters = 1);
  ~KeySorter();
  KeySorter(const KeySorter&) = delete;
  KeySorter& operator=(const KeySorter&) = delete;

  // The run memory in which each part holds so many keys, all that a table of them needs:
  // more takes memory and sorts nothing faster.
  static std::size_t memory_for(std::size_t keys, int key_length, int sorters);

  // Adds the next key (key_length bytes).
  void add(const std::uint8_t* key);
  std::uint32_t count() const { return added_; }
  // Ends the adding: the last run starts being sorted and written in the background.
  void end_adding();
  // Ends the adding if not done yet, and waits for the last run: the rank of every added key, in
  // the order added (count() of them). The merge runs in up to threads key ranges side by
  // side.
  PagedArray<std::uint32_t> rank(int threads = 1);
  // After rank: reads the distinct keys back by rank. Each reader reads on its own, so that
  // several threads may read side by side, a reader each, while the sorter is not changed.
  class DistinctReader {
   public:
    explicit DistinctReader(const KeySorter& sorter);
    ~DistinctReader();
    DistinctReader(DistinctReader&&) noexcept;
    // The distinct key of that rank, key_length bytes. Each key range is read on from the key
    // of it asked for before; a rank further on or back starts from the last key before it
    // that was written whole (one in kRestartEvery).
    void key(std::uint32_t rank, std::uint8_t* key);

   private:
    struct Range;  // the reading of a key range
    const KeySorter* sorter_;
    std::vector<Range> ranges_;  // per key range of the sorter
    std::size_t last_ = 0;       // the range read last
  };
  static constexpr std::uint32_t kRestartEvery = 32;

  class Spool;        // a temporary file written through a buffer
  class SpoolReader;  // reads a stretch of a spool back through a buffer
  class KeyEncoder;   // encodes keys in order, each without what it shares with the last
  class KeyReader;    // reads them back from a spool
  struct Item;        // a key of the run in memory
  struct Range;       // a key range of the merge
  // A key of a run written whole (without what it shares with the key before), where a
  // merge can start reading the run.
  struct Sample {
    std::uint64_t offset;    // where it starts in its runs file
    std::uint32_t position;  // its place in the run
    std::string key;         // its bytes as held: flipped and trimmed
  };

 private:
  // A part of the memory for runs: the keys' bytes and the items that sort them. One part
  // takes keys while each sorter sorts and writes the run of another in the background.
  struct Part {
    std::unique_ptr<std::uint8_t[]> arena;
    std::unique_ptr<Item[]> items;
    std::size_t arena_used = 0;
    std::size_t item_count = 0;
    bool written = true;        // false when writing the run failed
    std::uint64_t run_end = 0;  // where the run written ends in the runs file
    std::vector<Sample> samples;
  };
  // A run in a runs file.
  struct Run {
    const Spool* file;
    std::uint64_t begin, end;
    std::vector<Sample> samples;  // in key order, the first key of the run first
  };
  // A sorter: a background Worker that sorts the run of the part it holds and appends it to
  // its own runs file. It holds a part at all times, empty when it has no run.
  struct Lane {
    KeySorter* sorter;
    int part;
    bool sorting = false;  // whether its part holds a run given to it
    std::unique_ptr<Spool> runs;
    std::uint64_t runs_end = 0;  // where its last run collected ends
    platform::Worker worker;     // declared last: destroyed (waited for) first
  };
  static void sort_run_in_background(void* lane);
  void sort_items(const Part& part, Item* first, Item* last, int offset) const;
  void spill_run();
  int collect_run(Lane& lane);
  std::vector<const Sample*> range_bounds(int ranges) const;
  void merge_range(Range& range) const;

  std::string directory_;
  int key_length_;
  std::size_t arena_size_;
  std::size_t item_capacity_;
  // Runs start at an eighth of a part and double up to a whole one, so that sorting in the
  // background starts early even in a small table.
  int run_shift_ = 3;
  std::vector<Part> parts_;  // one more than the sorters
  int filling_ = 0;          // the part taking keys
  std::uint32_t added_ = 0;
  std::vector<Run> runs_written_;
  // The distinct keys of a key range: the ranks first to first + count - 1, and where each
  // key written whole starts.
  struct Distinct {
    std::unique_ptr<Spool> spool;
    std::vector<std::uint64_t> restarts;
    std::uint32_t first = 0, count = 0;
  };
  std::vector<Distinct> distinct_;  // the ranges that have keys, in key order
  // Declared last: destroyed (their Workers waited for) first, before the parts they use.
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::size_t next_lane_ = 0;  // the sorter that takes the next run
};
