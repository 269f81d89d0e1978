// The write-back node pool shared by all open index files: node I/O of the operation's
// index, the buffers' recency order and victim choice, write-back and release.
#include "engine/tree/node_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>

#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/tree/index_node.h"
#include "errors/errors.h"
#include "platform/platform.h"

PoolBuffer ix_pool[kMaxPoolBuffers];
int pool_size = 5;
int pool_released = 1;
std::uint64_t pool_choices = 0;
PoolCounts pool_counts;

namespace {

constexpr int kInitialPoolSize = 5;
int pool_cap = kMaxPoolBuffers;
// Hash chains from (owner, node) to buffer, with at least twice as many chains as buffers.
constexpr int kPoolHashBits = 15;
constexpr int kPoolHashSize = 1 << kPoolHashBits;
static_assert(kPoolHashSize >= 2 * kMaxPoolBuffers);

// The memory behind the buffers while the pool is allocated: one anonymous mapping, asked
// for in huge pages, since buffers are used at random across the whole pool and small
// pages would make nearly every use a TLB miss.
class PoolMemory {
 public:
  PoolMemory() = default;
  PoolMemory(const PoolMemory&) = delete;
  PoolMemory& operator=(const PoolMemory&) = delete;
  ~PoolMemory() { reset(); }
  // False when the memory cannot be had.
  bool allocate(std::size_t bytes) {
    reset();
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    madvise(p, bytes, MADV_HUGEPAGE);
    base_ = static_cast<std::uint8_t*>(p);
    size_ = bytes;
    return true;
  }
  void reset() {
    if (base_) munmap(base_, size_);
    base_ = nullptr;
    size_ = 0;
  }
  std::uint8_t* get() const { return base_; }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
};
PoolMemory pool_memory;
std::int32_t pool_hash[kPoolHashSize];  // first buffer of each chain, -1 for none
// Ends of the recency list, which holds every buffer in ascending used_at.
std::int32_t pool_oldest = -1;
std::int32_t pool_newest = -1;
// The used_at of the oldest group of the recency list (buffers of equal age) once that
// group stands in buffer order; it is put so when a victim is taken from it.
std::uint64_t pool_ordered_use = 0;
std::int32_t pool_group[kMaxPoolBuffers];  // room to order a group of buffers
constexpr int kFlushRun = 64;              // nodes written back in one write at most

off_t node_offset(std::int32_t node) {
  return static_cast<off_t>(node) * kNodeSize;
}

// The chain of (owner, node): Fibonacci hashing, which spreads consecutive node numbers.
std::uint32_t hash_of(int owner, std::int32_t node) {
  std::uint32_t key = static_cast<std::uint32_t>(node) ^ (static_cast<std::uint32_t>(owner) << 22);
  return (key * 0x9E3779B1u) >> (32 - kPoolHashBits);
}

// Enters buffer b, which now holds a node, in its chain.
void hash_insert(int b) {
  std::int32_t& head = pool_hash[hash_of(ix_pool[b].owner, ix_pool[b].node)];
  ix_pool[b].hash_next = head;
  head = b;
}

// Takes buffer b out of its chain before it gives up its node.
void hash_remove(int b) {
  std::int32_t* link = &pool_hash[hash_of(ix_pool[b].owner, ix_pool[b].node)];
  while (*link != b) link = &ix_pool[*link].hash_next;
  *link = ix_pool[b].hash_next;
  ix_pool[b].hash_next = -1;
}

// The buffer holding node n of the file whose owner number is owner, or -1.
int find_buffer(int owner, std::int32_t n) {
  int b = pool_hash[hash_of(owner, n)];
  while (b != -1 && (ix_pool[b].owner != owner || ix_pool[b].node != n)) b = ix_pool[b].hash_next;
  return b;
}

// Marks buffer b used now: its age becomes 0 and it moves to the new end of the list.
void touch(int b) {
  PoolBuffer& buffer = ix_pool[b];
  if (buffer.used_at == pool_choices) return;
  if (buffer.newer == -1) {
    buffer.used_at = pool_choices;
    return;
  }
  (buffer.older == -1 ? pool_oldest : ix_pool[buffer.older].newer) = buffer.newer;
  ix_pool[buffer.newer].older = buffer.older;
  buffer.older = pool_newest;
  buffer.newer = -1;
  ix_pool[pool_newest].newer = b;
  pool_newest = b;
  buffer.used_at = pool_choices;
}

// Puts the oldest group of the recency list, the buffers of the greatest age, in buffer
// order, so that the list's old end is the victim. A group gains no buffer once a victim
// choice has passed, so it is ordered once.
void order_oldest_group() {
  const std::uint64_t use = ix_pool[pool_oldest].used_at;
  if (use == pool_ordered_use) return;
  int n = 0;
  int rest = pool_oldest;
  for (; rest != -1 && ix_pool[rest].used_at == use; rest = ix_pool[rest].newer) {
    pool_group[n++] = rest;
  }
  std::sort(pool_group, pool_group + n);
  for (int i = 0; i < n; ++i) {
    ix_pool[pool_group[i]].older = i > 0 ? pool_group[i - 1] : -1;
    ix_pool[pool_group[i]].newer = i + 1 < n ? pool_group[i + 1] : rest;
  }
  pool_oldest = pool_group[0];
  (rest == -1 ? pool_newest : ix_pool[rest].older) = pool_group[n - 1];
  pool_ordered_use = use;
}

// A node number that the operation's file cannot hold is a damaged tree.
void check_node_number(std::int32_t n) {
  if (n < 1 || n >= ix_header().next_node) fatal_error(ERR_INDEX_CORRUPT);
}

// A victim buffer made to hold the operation's node n, its contents still the old ones.
int take_buffer(std::int32_t n) {
  // Index operations run only while the pool is allocated; should one come while it is
  // released, allocate it rather than touch buffers that do not exist.
  if (pool_released) ix_size_pool();
  int b = ix_pick_victim();
  if (ix_pool[b].owner != 0) {
    hash_remove(b);
    ++pool_counts.evictions;
  }
  ix_pool[b].owner = ix_slot().fd + 1;
  ix_pool[b].node = n;
  hash_insert(b);
  return b;
}

// True when the fields a reader relies on are within what a node can hold.
bool node_usable(const std::uint8_t* n) {
  std::int16_t is_branch = node_is_branch(n);
  std::int16_t count = node_count(n);
  return (is_branch == 0 || is_branch == 1) && count >= 0 && count <= ix_header().max_entries;
}

// The buffer holding the operation's node, read from the file when the pool does not hold
// it, and marked used.
int load_buffer(std::int32_t node) {
  check_node_number(node);
  int b = find_buffer(ix_slot().fd + 1, node);
  if (b < 0) {
    b = take_buffer(node);
    ssize_t n = fio::read_at(ix_slot().fd, ix_pool[b].data, kNodeSize, node_offset(node));
    if (n != kNodeSize || !node_usable(ix_pool[b].data)) {
      hash_remove(b);  // the buffer holds no trustworthy node
      ix_pool[b].owner = 0;
      ix_pool[b].node = 0;
      fatal_error(n < 0 ? ERR_DISK_IO : ERR_INDEX_CORRUPT);
    }
  }
  touch(b);
  return b;
}

// Marks buffer b, which holds a node of the operation's file, as changed: it is written
// back later, and the file counts as changed since its open (see ix_close).
void mark_changed(int b) {
  ix_pool[b].dirty = 1;
  ix_slot().changed = true;
}

}  // namespace

// Writes every dirty buffer back and marks it clean. The buffers go out in file and node
// order, each run of consecutive nodes of one file in one write through a staging block.
void ix_write_back_pool() {
  int n = 0;
  for (int i = 0; i < pool_size; ++i) {
    if (ix_pool[i].dirty == 1) pool_group[n++] = i;
  }
  std::sort(pool_group, pool_group + n, [](int a, int b) {
    return ix_pool[a].owner != ix_pool[b].owner ? ix_pool[a].owner < ix_pool[b].owner
                                                : ix_pool[a].node < ix_pool[b].node;
  });
  std::unique_ptr<std::uint8_t[]> staging;
  for (int first = 0; first < n;) {
    const PoolBuffer& head = ix_pool[pool_group[first]];
    int run = 1;
    while (first + run < n && run < kFlushRun &&
           ix_pool[pool_group[first + run]].owner == head.owner &&
           ix_pool[pool_group[first + run]].node == head.node + run) {
      ++run;
    }
    if (run == 1) {
      ix_flush_buffer(pool_group[first]);
    } else {
      if (!staging) staging = df_buffer(kFlushRun * kNodeSize);
      for (int i = 0; i < run; ++i) {
        std::memcpy(staging.get() + static_cast<std::size_t>(i) * kNodeSize,
                    ix_pool[pool_group[first + i]].data, kNodeSize);
      }
      if (!fio::write_at(head.owner - 1, staging.get(), static_cast<std::size_t>(run) * kNodeSize,
                         node_offset(head.node))) {
        fatal_error(ERR_DISK_IO);
      }
    }
    for (int i = 0; i < run; ++i) ix_pool[pool_group[first + i]].dirty = 0;
    first += run;
  }
}

void ix_forget_buffers(int owner) {
  if (pool_released) return;
  for (int i = 0; i < pool_size; ++i) {
    if (ix_pool[i].owner != owner) continue;
    hash_remove(i);
    ix_pool[i].owner = 0;
    ix_pool[i].node = 0;
    ix_pool[i].dirty = 0;
  }
}

void ix_release_pool() {
  pool_memory.reset();
  for (int i = 0; i < pool_size; ++i) ix_pool[i] = PoolBuffer{};
  std::fill(std::begin(pool_hash), std::end(pool_hash), -1);
  pool_oldest = pool_newest = -1;
  pool_released = 1;
}

void ix_reset_pool() {
  ix_release_pool();
  pool_size = kInitialPoolSize;
  pool_cap = kMaxPoolBuffers;
}

void ix_set_pool_cap(int buffers) {
  pool_cap = std::clamp(buffers, 3, kMaxPoolBuffers);
}

int ix_pool_size_for(std::uint64_t free_bytes, int previous) {
  if (free_bytes <= 49152) return previous;
  std::uint64_t size = ((free_bytes - 32768) >> 12) - 1;  // at least 3 above 49,152
  return static_cast<int>(std::min<std::uint64_t>(size, kMaxPoolBuffers));
}

void ix_allocate_pool(std::uint64_t free_bytes) {
  ix_release_pool();
  pool_size = std::min(ix_pool_size_for(free_bytes, pool_size), pool_cap);
  if (!pool_memory.allocate(static_cast<std::size_t>(pool_size) * kNodeSize)) {
    fatal_error(ERR_NO_MEMORY);
  }
  for (int i = 0; i < pool_size; ++i) {
    ix_pool[i].data = pool_memory.get() + static_cast<std::size_t>(i) * kNodeSize;
    ix_pool[i].older = i - 1;
    ix_pool[i].newer = i + 1 < pool_size ? i + 1 : -1;
  }
  pool_oldest = 0;
  pool_newest = pool_size - 1;
  pool_choices = 0;
  pool_counts = PoolCounts{};
  pool_ordered_use = 0;  // every buffer unused, in buffer order
  pool_released = 0;
}

void ix_size_pool() {
  ix_allocate_pool(platform::free_memory());
}

const std::uint8_t* ix_view_node(std::int32_t node) {
  return ix_pool[load_buffer(node)].data;
}

std::uint8_t* ix_change_node(std::int32_t node) {
  const int b = load_buffer(node);
  mark_changed(b);
  return ix_pool[b].data;
}

void ix_read_node(std::int32_t node, std::uint8_t* destination) {
  std::memcpy(destination, ix_pool[load_buffer(node)].data, kNodeSize);
}

void ix_write_node(std::int32_t node, const std::uint8_t* source) {
  check_node_number(node);
  int b = find_buffer(ix_slot().fd + 1, node);
  if (b < 0) b = take_buffer(node);
  std::memcpy(ix_pool[b].data, source, kNodeSize);
  mark_changed(b);
  touch(b);
}

bool ix_peek_node(int handle, std::int32_t node, std::uint8_t* destination) {
  const IndexSlot& slot = ix_slots[handle];
  if (!pool_released) {
    int b = find_buffer(slot.fd + 1, node);
    if (b >= 0) {
      std::memcpy(destination, ix_pool[b].data, kNodeSize);
      return true;
    }
  }
  return fio::read_at(slot.fd, destination, kNodeSize, node_offset(node)) == kNodeSize;
}

int ix_pick_victim() {
  ++pool_choices;  // every buffer ages by one
  order_oldest_group();
  const int victim = pool_oldest;
  if (ix_pool[victim].dirty == 1) {
    ix_flush_buffer(victim);
    ++pool_counts.write_backs;
  }
  ix_pool[victim].dirty = 0;
  return victim;
}

std::uint64_t ix_buffer_age(int buffer) {
  return pool_choices - ix_pool[buffer].used_at;
}

void ix_flush_buffer(int buffer) {
  const PoolBuffer& b = ix_pool[buffer];
  if (!fio::write_at(b.owner - 1, b.data, kNodeSize, node_offset(b.node))) {
    fatal_error(ERR_DISK_IO);
  }
}
