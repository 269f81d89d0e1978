// Index files: creation, opening and closing, the header block, and node I/O through the
// write-back node pool shared by all open index files.
#include "engine/index_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/file_io.h"
#include "engine/index_node.h"
#include "errors/errors.h"
#include "platform/platform.h"

IndexSlot ix_slots[kMaxIndexFiles];
int ix_current = 0;
std::uint8_t work_node[kWorkNodeSize];
PoolBuffer ix_pool[kMaxPoolBuffers];
int pool_size = 5;
int pool_released = 1;

namespace {

constexpr int kInitialPoolSize = 5;

// The memory behind ix_pool[i].data while the pool is allocated.
std::unique_ptr<std::uint8_t[]> pool_memory[kMaxPoolBuffers];

off_t node_offset(std::int32_t node) {
  return static_cast<off_t>(node) * kNodeSize;
}

// Writes the slot's header into the first 26 bytes of block 0.
void write_header(const IndexSlot& slot) {
  std::uint8_t bytes[kIndexHeaderSize];
  encode_index_header(slot.header, bytes);
  if (!fio::write_at(slot.fd, bytes, sizeof bytes, 0)) fatal_error(ERR_DISK_IO);
}

void release_pool() {
  for (int i = 0; i < kMaxPoolBuffers; ++i) {
    pool_memory[i].reset();
    ix_pool[i] = PoolBuffer{};
  }
  pool_released = 1;
}

// The buffer holding the operation's node n, or -1.
int find_buffer(std::int32_t n) {
  const int owner = ix_slot().fd + 1;
  for (int i = 0; i < pool_size; ++i) {
    if (ix_pool[i].owner == owner && ix_pool[i].node == n) return i;
  }
  return -1;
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
  ix_pool[b].owner = ix_slot().fd + 1;
  ix_pool[b].node = n;
  return b;
}

// True when the fields a reader relies on are within what a node can hold.
bool node_usable(const std::uint8_t* n) {
  std::int16_t is_branch = node_is_branch(n);
  std::int16_t count = node_count(n);
  return (is_branch == 0 || is_branch == 1) && count >= 0 && count <= ix_header().max_entries;
}

}  // namespace

void decode_index_header(const std::uint8_t* bytes, IndexHeader& header) {
  header.root = fio::get32(bytes + 0);
  header.key_length = fio::get16(bytes + 4);
  header.max_entries = fio::get16(bytes + 6);
  header.free_head = fio::get32(bytes + 8);
  header.next_node = fio::get32(bytes + 12);
  header.open_flag = fio::get16(bytes + 16);
  header.first_leaf = fio::get32(bytes + 18);
  header.last_leaf = fio::get32(bytes + 22);
}

void encode_index_header(const IndexHeader& header, std::uint8_t* bytes) {
  fio::put32(bytes + 0, header.root);
  fio::put16(bytes + 4, header.key_length);
  fio::put16(bytes + 6, header.max_entries);
  fio::put32(bytes + 8, header.free_head);
  fio::put32(bytes + 12, header.next_node);
  fio::put16(bytes + 16, header.open_flag);
  fio::put32(bytes + 18, header.first_leaf);
  fio::put32(bytes + 22, header.last_leaf);
}

const char* ix_header_problem(const IndexHeader& h) {
  if (h.key_length < 1 || h.key_length > kMaxKeyLength) return "key_length outside 1 to 155";
  if (h.max_entries != (kNodeSize - kNodeEntriesOffset) / (h.key_length + 4)) {
    return "max_entries is not 4076 / (key_length + 4)";
  }
  if (h.next_node < 1) return "next_node below 1";
  if (h.root < 0 || h.root >= h.next_node) return "root outside 0 to next_node - 1";
  if (h.first_leaf < 0 || h.first_leaf >= h.next_node) {
    return "first_leaf outside 0 to next_node - 1";
  }
  if (h.last_leaf < 0 || h.last_leaf >= h.next_node) return "last_leaf outside 0 to next_node - 1";
  if (h.free_head < 0 || h.free_head >= h.next_node) {
    return "free_head outside 0 to next_node - 1";
  }
  // An empty tree has none of root, first and last leaf; a tree has all three.
  if ((h.root == 0) != (h.first_leaf == 0) || (h.root == 0) != (h.last_leaf == 0)) {
    return "root, first_leaf and last_leaf disagree on whether the tree is empty";
  }
  return nullptr;
}

bool ix_valid_handle(int handle) {
  return handle >= 0 && handle < kMaxIndexFiles && ix_slots[handle].fd != -1;
}

int ix_pool_size_for(std::uint64_t free_bytes, int previous) {
  if (free_bytes <= 49152) return previous;
  std::uint64_t size = ((free_bytes - 32768) >> 12) - 1;  // at least 3 above 49,152
  return static_cast<int>(std::min<std::uint64_t>(size, kMaxPoolBuffers));
}

void ix_allocate_pool(std::uint64_t free_bytes) {
  release_pool();
  pool_size = ix_pool_size_for(free_bytes, pool_size);
  for (int i = 0; i < pool_size; ++i) {
    pool_memory[i] = df_buffer(kNodeSize);
    ix_pool[i].data = pool_memory[i].get();
  }
  pool_released = 0;
}

void ix_size_pool() {
  ix_allocate_pool(platform::free_memory());
}

void ix_create(const char* path, int key_length) {
  std::unique_ptr<std::uint8_t[]> block = df_buffer(kNodeSize);
  IndexHeader header;
  header.key_length = static_cast<std::int16_t>(key_length);
  header.max_entries =
      static_cast<std::int16_t>(static_cast<unsigned>(kNodeSize - kNodeEntriesOffset) /
                                static_cast<unsigned>(key_length + 4));
  header.next_node = 1;
  encode_index_header(header, block.get());

  fio::remove_file(path);
  int fd = fio::open_file(path, O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) fatal_error(ERR_DISK_IO);
  bool written = fio::write_at(fd, block.get(), kNodeSize, 0);
  fio::close_file(fd);
  if (!written) fatal_error(ERR_DISK_IO);
}

int ix_open(const char* path) {
  if (pool_released) ix_size_pool();
  int handle = 0;
  while (handle < kMaxIndexFiles && ix_slots[handle].fd != -1) ++handle;
  if (handle == kMaxIndexFiles) return -1;

  int fd = fio::open_file(path, O_RDWR);
  if (fd < 0) {
    db_error = static_cast<std::int16_t>(errno);
    return -1;
  }
  // Block 0 must be whole: a file shorter than one block was never a closed index file.
  std::uint8_t block[kNodeSize];
  IndexHeader header;
  bool whole = fio::read_at(fd, block, sizeof block, 0) == kNodeSize;
  if (whole) decode_index_header(block, header);
  if (!whole || header.open_flag != 0 || ix_header_problem(header) != nullptr) {
    fio::close_file(fd);
    return -1;
  }

  IndexSlot& slot = ix_slots[handle];
  slot.fd = fd;
  slot.header = header;
  slot.header.open_flag = 1;
  slot.cur_node = 0;
  slot.cur_slot = 0;
  write_header(slot);
  return handle;
}

int ix_close(int handle) {
  if (!ix_valid_handle(handle)) return -1;
  IndexSlot& slot = ix_slots[handle];
  // A close after a fatal error belongs to a program ending in the middle of an operation
  // whose trees may be half changed: nothing is written, so the file keeps its open flag
  // and is refused until the re-indexer rebuilds it.
  const bool ending_after_fatal = fatal_error_raised;
  if (!pool_released) {
    for (int i = 0; i < pool_size && !ending_after_fatal; ++i) {
      if (ix_pool[i].dirty == 1) {
        ix_flush_buffer(i);
        ix_pool[i].dirty = 0;
      }
    }
    release_pool();
  }
  if (!ending_after_fatal) {
    slot.header.open_flag = 0;
    write_header(slot);
  }
  fio::close_file(slot.fd);
  slot = IndexSlot{};
  return 0;
}

void ix_read_node(std::int32_t node, std::uint8_t* destination) {
  check_node_number(node);
  int b = find_buffer(node);
  if (b < 0) {
    b = take_buffer(node);
    ssize_t n = fio::read_at(ix_slot().fd, ix_pool[b].data, kNodeSize, node_offset(node));
    if (n != kNodeSize || !node_usable(ix_pool[b].data)) {
      ix_pool[b].owner = 0;  // the buffer holds no trustworthy node
      ix_pool[b].node = 0;
      fatal_error(n < 0 ? ERR_DISK_IO : ERR_INDEX_CORRUPT);
    }
  }
  std::memcpy(destination, ix_pool[b].data, kNodeSize);
  ix_pool[b].age = 0;
}

void ix_write_node(std::int32_t node, const std::uint8_t* source) {
  check_node_number(node);
  int b = find_buffer(node);
  if (b < 0) b = take_buffer(node);
  std::memcpy(ix_pool[b].data, source, kNodeSize);
  ix_pool[b].dirty = 1;
  ix_pool[b].age = 0;
}

bool ix_peek_node(int handle, std::int32_t node, std::uint8_t* destination) {
  const IndexSlot& slot = ix_slots[handle];
  if (!pool_released) {
    for (int i = 0; i < pool_size; ++i) {
      if (ix_pool[i].owner == slot.fd + 1 && ix_pool[i].node == node) {
        std::memcpy(destination, ix_pool[i].data, kNodeSize);
        return true;
      }
    }
  }
  return fio::read_at(slot.fd, destination, kNodeSize, node_offset(node)) == kNodeSize;
}

int ix_pick_victim() {
  int victim = 0;
  for (int i = 0; i < pool_size; ++i) {
    ++ix_pool[i].age;
    if (ix_pool[i].age > ix_pool[victim].age) victim = i;
  }
  if (ix_pool[victim].dirty == 1) ix_flush_buffer(victim);
  ix_pool[victim].dirty = 0;
  return victim;
}

void ix_flush_buffer(int buffer) {
  const PoolBuffer& b = ix_pool[buffer];
  if (!fio::write_at(b.owner - 1, b.data, kNodeSize, node_offset(b.node))) {
    fatal_error(ERR_DISK_IO);
  }
}

std::int32_t ix_alloc_node() {
  IndexHeader& header = ix_header();
  if (header.free_head == 0) return header.next_node++;
  std::int32_t node = header.free_head;
  std::unique_ptr<std::uint8_t[]> buffer = df_buffer(kNodeSize);
  ix_read_node(node, buffer.get());
  // A node in use on the chain, or a chain that names itself, would hand a node out twice.
  std::int32_t link = node_parent(buffer.get());
  if (node_count(buffer.get()) != 0 || node_is_branch(buffer.get()) != 0 || link == node) {
    fatal_error(ERR_INDEX_CORRUPT);
  }
  header.free_head = link;
  return node;
}

void ix_reset() {
  for (IndexSlot& slot : ix_slots) {
    if (slot.fd != -1) fio::close_file(slot.fd);
    slot = IndexSlot{};
  }
  release_pool();
  pool_size = kInitialPoolSize;
  ix_current = 0;
  std::memset(work_node, 0, sizeof work_node);
}
