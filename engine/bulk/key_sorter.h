// Puts the keys of one index, added in record order, into key order within bounded memory:
// runs sorted in memory (in the background while the next run fills) go to an unnamed
// temporary file beside the index and are merged.
//
// Threads: a KeySorter is used by one thread at a time, the one that owns it (which may be
// a worker finishing the index); it sorts and writes runs on a background Worker of its own,
// which touches only the half being sorted and the runs file, and which every call that
// needs either waits for first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

// The merge numbers the distinct keys in key order (their ranks, from 0), gives every added
// key its rank, and writes the distinct keys in order to a second temporary file, which
// next_distinct reads back once. Keys are held without their trailing zero bytes and with
// the top bit of every byte flipped, so that comparing them as unsigned bytes gives the
// index's signed order. A temporary file that cannot be made, written or read is fatal
// ERR_DISK_IO; memory that cannot be had is fatal ERR_NO_MEMORY.
class KeySorter {
 public:
  // directory: where the temporary files go; run_bytes: memory for one run in memory.
  KeySorter(const char* directory, int key_length, std::size_t run_bytes);
  ~KeySorter();
  KeySorter(const KeySorter&) = delete;
  KeySorter& operator=(const KeySorter&) = delete;

  // Adds the next key (key_length bytes).
  void add(const std::uint8_t* key);
  std::uint32_t count() const { return added_; }
  // Ends the adding: the last run starts being sorted and written in the background.
  void end_adding();
  // Ends the adding if not done yet, and waits for the last run: the rank of every added key, in
  // the order added (count() of them).
  std::unique_ptr<std::uint32_t[]> rank();
  // After rank: the next distinct key in key order, key_length bytes; false after the last.
  bool next_distinct(std::uint8_t* key);

  class Spool;        // a temporary file written through a buffer
  class SpoolReader;  // reads a stretch of a spool back through a buffer
  class KeyEncoder;   // encodes keys in order, each without what it shares with the last
  class KeyReader;    // reads them back from a spool
  struct Item;        // a key of the run in memory

 private:
  // Half of the memory for runs: the keys' bytes and the items that sort them. One half
  // takes keys while the run of the other is sorted and written in the background.
  struct Half {
    std::unique_ptr<std::uint8_t[]> arena;
    std::unique_ptr<Item[]> items;
    std::size_t arena_used = 0;
    std::size_t item_count = 0;
    bool written = true;        // false when writing the run failed
    std::uint64_t run_end = 0;  // where the run written ends in the runs file
  };
  static void sort_run_in_background(void* sorter);
  void sort_items(const Half& half, Item* first, Item* last, int offset) const;
  void spill_run();
  void write_sorted_run();

  std::string directory_;
  int key_length_;
  std::size_t arena_size_;
  std::size_t item_capacity_;
  // Runs start at an eighth of a half and double up to a whole one, so that sorting in the
  // background starts early even in a small table.
  int run_shift_ = 3;
  Half halves_[2];
  int filling_ = 0;  // the half taking keys
  int sorted_ = -1;  // the half whose run is sorted or being sorted, -1 for none
  std::uint32_t added_ = 0;
  std::unique_ptr<Spool> runs_;
  std::vector<std::uint64_t> run_ends_;  // where each run ends in the runs file
  std::unique_ptr<Spool> distinct_;
  std::unique_ptr<KeyReader> distinct_reader_;
  // Declared last: destroyed (waited for) first, before the halves and the runs file that
  // its routine uses.
  platform::Worker sorter_thread_;
};
