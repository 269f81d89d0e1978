// Index files: the header block, node blocks, the table of open index files with their
// current positions, the working node, and the write-back node pool shared by all files.
#pragma once

#include <cstdint>

#include "engine/records/record_file.h"

constexpr int kNodeSize = 4096;
constexpr int kMaxKeyLength = 155;
constexpr int kWorkNodeSize = kNodeSize + kMaxKeyLength;  // room for one entry too many
constexpr int kIndexHeaderSize = 26;
constexpr int kNodeEntriesOffset = 20;
constexpr int kMaxIndexFiles = 10;
// The pool's cap: 14,000 buffers (57 MB), so that a whole rebuild stays within 64 MB.
constexpr int kMaxPoolBuffers = 14000;

// Node block fields (offsets inside a node).
namespace node_field {
constexpr int is_branch = 0;
constexpr int parent = 2;  // next free node in a free node
constexpr int prev = 6;
constexpr int next = 10;
constexpr int count = 14;
constexpr int lead = 16;
}  // namespace node_field

struct IndexHeader {
  std::int32_t root = 0;
  std::int16_t key_length = 0;
  std::int16_t max_entries = 0;
  std::int32_t free_head = 0;
  std::int32_t next_node = 1;
  std::int16_t open_flag = 0;
  std::int32_t first_leaf = 0;
  std::int32_t last_leaf = 0;
};
void decode_index_header(const std::uint8_t* bytes, IndexHeader& header);
void encode_index_header(const IndexHeader& header, std::uint8_t* bytes);
// Why a header read from a file cannot describe an index tree (key_length outside 1 to 155,
// max_entries not the key length's, next_node below 1, a node field outside 0 to
// next_node - 1, a tree without its leaves or leaves without a tree), or nullptr when it can.
const char* ix_header_problem(const IndexHeader& header);

struct IndexSlot {
  int fd = -1;  // -1 when the slot is free
  IndexHeader header;
  std::int32_t cur_node = 0;  // leaf of the current position; 0 = none
  std::int16_t cur_slot = 0;  // 1..count for stored entries, 0 for the leaf's lead entry
  bool read_only = false;     // opened by ix_open_read_only: closing it writes nothing
  bool changed = false;       // a node of the file was written or changed since its open
};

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

extern IndexSlot ix_slots[kMaxIndexFiles];
extern int ix_current;  // handle of the operation's index
extern std::uint8_t work_node[kWorkNodeSize];
extern PoolBuffer ix_pool[kMaxPoolBuffers];
extern int pool_size;
extern int pool_released;
extern std::uint64_t pool_choices;  // victim choices since the pool was allocated

// The operation's index.
inline IndexSlot& ix_slot() {
  return ix_slots[ix_current];
}
inline IndexHeader& ix_header() {
  return ix_slots[ix_current].header;
}
// True when handle is 0-9 and names an open slot.
bool ix_valid_handle(int handle);

// Public operations.
void ix_create(const char* path, int key_length);
int ix_open(const char* path);
// Opens an index file for reading only, whatever its open flag (for tools that inspect a
// history): nothing is written to it, neither at open nor at close.
int ix_open_read_only(const char* path);
int ix_close(int handle);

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
std::int32_t ix_alloc_node();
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
// The victim: the buffer with the greatest age, the lowest-numbered one among equal ages,
// after every buffer has aged by one; written back first when dirty.
int ix_pick_victim();
void ix_flush_buffer(int buffer);
// Victim choices since the buffer was last used.
std::uint64_t ix_buffer_age(int buffer);

// Back to the program's initial state: all slots free, pool released, pool_size 5.
// Open descriptors are closed without writing anything.
void ix_reset();
