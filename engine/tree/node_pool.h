// The write-back node pool shared by all open index files, and node I/O through it.
#pragma once

#include <cstdint>

#include "engine/tree/index_file.h"

// The pool's cap: 14,000 buffers (57 MB), so that a whole rebuild stays within 64 MB.
constexpr int kMaxPoolBuffers = 14000;

struct PoolBuffer {
  std::uint8_t* data = nullptr;
  int owner = 0;  // 0 while the buffer holds no node; else the owning slot's fd + 1
  std::int32_t node = 0;
  // pool_choices when the buffer was last used (0 for never since allocation); its age, the
  // number of victim choices since then, is pool_choices - used_at (ix_buffer_age).
  std::uint64_t used_at = 0;
  std::int16_t dirty = 0;
  // Links of the recency list (oldest use first) and of the hash chain; -1 ends them.
  std::int32_t older = -1, newer = -1;
  std::int32_t hash_next = -1;
};

extern PoolBuffer ix_pool[kMaxPoolBuffers];
extern int pool_size;
extern int pool_released;
extern std::uint64_t pool_choices;  // victim choices since the pool was allocated
// What the pool did since it was allocated: buffers that gave up a node for another, and the
// victims written back first because they held changes.
struct PoolCounts {
  std::uint64_t evictions = 0;
  std::uint64_t write_backs = 0;
};
extern PoolCounts pool_counts;

// Node I/O on the operation's index, through the pool. A node number outside 1 to
// next_node - 1, a short read, or a node whose fields cannot be right is fatal code 7.
void ix_read_node(std::int32_t node, std::uint8_t* destination);
// ix_read_node without the copy: the pool's image of the node, as the pool stands after
// the read; valid until the next node I/O.
const std::uint8_t* ix_view_node(std::int32_t node);
// ix_read_node and ix_write_node of a change made in place: the pool's image of the node,
// marked changed; valid until the next node I/O.
std::uint8_t* ix_change_node(std::int32_t node);
void ix_write_node(std::int32_t node, const std::uint8_t* source);
// Copies node's current 4096 bytes (the pool's copy, else the file's) into destination
// without touching the pool or checking the contents; false when the file holds no whole
// block there. For checkers, which must not stop at a damaged node.
bool ix_peek_node(int handle, std::int32_t node, std::uint8_t* destination);

// Pool internals.
// The pool size the sizing rule gives for free_bytes of free memory: above 49,152 bytes
// ((free - 32,768) >> 12) - 1, at most kMaxPoolBuffers; otherwise previous.
int ix_pool_size_for(std::uint64_t free_bytes, int previous);
// Sizes the pool for free_bytes and allocates it empty, dropping whatever it held (code 6
// when memory runs out). ix_size_pool runs it only while the pool is released.
void ix_allocate_pool(std::uint64_t free_bytes);
// ix_allocate_pool with the memory the system has free.
void ix_size_pool();
// The most buffers the pool takes from its next allocation on, 3 to kMaxPoolBuffers (the
// sizing rule's own cap, in force unless lowered): a pool small enough to evict, for tests.
// ix_reset_pool restores kMaxPoolBuffers.
void ix_set_pool_cap(int buffers);
// The victim: the buffer with the greatest age, the lowest-numbered one among equal ages,
// after every buffer has aged by one; written back first when dirty.
int ix_pick_victim();
void ix_flush_buffer(int buffer);
// Victim choices since the buffer was last used.
std::uint64_t ix_buffer_age(int buffer);

// Writes every changed node back (each run of consecutive nodes of one file in one write)
// and marks it unchanged.
void ix_write_back_pool();
// Makes the buffers that hold nodes of the file whose owner number is owner (fd + 1) hold
// none, changed or not: the file is given up.
void ix_forget_buffers(int owner);
// Frees the buffers; the next index open or node I/O allocates the pool again.
void ix_release_pool();
// ix_release_pool, and the pool size and cap of the program's start (5, kMaxPoolBuffers).
void ix_reset_pool();
