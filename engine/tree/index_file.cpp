// Index files: creation, opening and closing, the header block, and node allocation.
#include "engine/tree/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/records/file_io.h"
#include "engine/tree/index_node.h"
#include "engine/tree/node_pool.h"
#include "errors/errors.h"
#include "platform/platform.h"

IndexSlot ix_slots[kMaxIndexFiles];
int ix_current = 0;
std::uint8_t work_node[kWorkNodeSize];

namespace {

// The entries of key_length + 4 bytes that a node holds after its fields.
std::int16_t max_entries_for(int key_length) {
  return static_cast<std::int16_t>(static_cast<unsigned>(kNodeSize - kNodeEntriesOffset) /
                                   static_cast<unsigned>(key_length + 4));
}

// Writes the slot's header into the first 26 bytes of block 0.
void write_header(const IndexSlot& slot) {
  std::uint8_t bytes[kIndexHeaderSize];
  encode_index_header(slot.header, bytes);
  if (!fio::write_at(slot.fd, bytes, sizeof bytes, 0)) fatal_error(ERR_DISK_IO);
}

// Puts what was written to the slot's file on the disk.
void sync_file(const IndexSlot& slot) {
  if (!fio::sync_data(slot.fd)) fatal_error(ERR_DISK_IO);
}

// The header of a new, empty index for keys of key_length bytes.
IndexHeader empty_header(int key_length) {
  IndexHeader header;
  header.key_length = static_cast<std::int16_t>(key_length);
  header.max_entries = max_entries_for(key_length);
  header.next_node = 1;
  return header;
}

// Writes block 0 of a new index file: the header, zeros after it.
bool write_header_block(int fd, const IndexHeader& header) {
  std::unique_ptr<std::uint8_t[]> block = df_buffer(kNodeSize);
  encode_index_header(header, block.get());
  return fio::write_at(fd, block.get(), kNodeSize, 0);
}

// Closes a replacement's file and removes it; the slot becomes free.
void discard_replacement(IndexSlot& slot) {
  ix_forget_buffers(slot.fd + 1);
  fio::close_file(slot.fd);
  fio::remove_file(slot.temporary.c_str());
  slot = IndexSlot{};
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
  if (h.max_entries != max_entries_for(h.key_length)) {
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

void ix_create(const char* path, int key_length) {
  fio::remove_file_in_background(path);
  int fd = fio::open_file(path, O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) fatal_error(ERR_DISK_IO);
  bool written = write_header_block(fd, empty_header(key_length));
  fio::close_file(fd);
  if (!written) fatal_error(ERR_DISK_IO);
}

namespace {

// The lowest free slot, kMaxIndexFiles when all are in use.
int free_slot() {
  int handle = 0;
  while (handle < kMaxIndexFiles && ix_slots[handle].fd != -1) ++handle;
  return handle;
}

int open_index(const char* path, bool read_only) {
  if (pool_released) ix_size_pool();
  const int handle = free_slot();
  if (handle == kMaxIndexFiles) return -1;

  int fd = fio::open_regular_file(path, read_only ? O_RDONLY : O_RDWR);
  if (fd < 0) {
    db_error = static_cast<std::int16_t>(errno);
    return -1;
  }
  // Block 0 must be whole: a file shorter than one block was never a closed index file.
  std::uint8_t block[kNodeSize];
  IndexHeader header;
  bool whole = fio::read_at(fd, block, sizeof block, 0) == kNodeSize;
  if (whole) decode_index_header(block, header);
  if (!whole || (header.open_flag != 0 && !read_only) || ix_header_problem(header) != nullptr) {
    fio::close_file(fd);
    return -1;
  }

  IndexSlot& slot = ix_slots[handle];
  slot.fd = fd;
  slot.header = header;
  slot.cur_node = 0;
  slot.cur_slot = 0;
  slot.read_only = read_only;
  if (!read_only) {
    slot.header.open_flag = 1;
    write_header(slot);
    sync_file(slot);  // before any node of the file can be written
  }
  return handle;
}

// Puts a replacement in place of the file it replaces: its header with the flag cleared
// after the nodes, the whole file on the disk (where a bulk build's background sync, waited
// for by the close, has put the nodes, the header alone), then the rename and the
// directory's sync.
void put_in_place(IndexSlot& slot) {
  slot.header.open_flag = 0;
  write_header(slot);
  sync_file(slot);
  // The old file's last close frees its blocks: on a background thread, not in the rename.
  const int old = fio::open_file(slot.replaces.c_str(), O_RDONLY | O_NONBLOCK);
  const bool replaced = fio::replace_file(slot.temporary.c_str(), slot.replaces.c_str());
  if (old >= 0) fio::close_file_in_background(old);
  if (!replaced) fatal_error(ERR_DISK_IO);
}

}  // namespace

std::string ix_replaced_file(const char* path) {
  struct stat link;
  if (lstat(path, &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  char* target = realpath(path, nullptr);
  if (target == nullptr) return "";
  std::string resolved(target);
  std::free(target);
  return resolved;
}

int ix_open_replacement(const char* path, int key_length) {
  if (pool_released) ix_size_pool();
  const int handle = free_slot();
  if (handle == kMaxIndexFiles) return -1;
  std::string replaced = ix_replaced_file(path);
  if (replaced.empty()) fatal_error(ERR_DISK_IO);
  std::string temporary = replaced + kReplacementSuffix;
  const int fd = fio::open_file(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) fatal_error(ERR_DISK_IO);
  IndexSlot& slot = ix_slots[handle];
  slot.fd = fd;
  slot.header = empty_header(key_length);
  slot.header.open_flag = 1;  // as any open index; the file is not in place before its close
  slot.replaces = std::move(replaced);
  slot.temporary = std::move(temporary);
  if (!write_header_block(fd, slot.header)) fatal_error(ERR_DISK_IO);
  return handle;
}

void ix_discard_replacements() {
  // A bulk build may still be writing a replacement when the program ends early: its file
  // is only removed then, its descriptor and slot left to the build, which the end of the
  // process stops (a closed descriptor could be taken by another file meanwhile).
  const bool busy = platform::workers_running();
  for (IndexSlot& slot : ix_slots) {
    if (slot.fd == -1 || slot.replaces.empty()) continue;
    if (busy) {
      fio::remove_file(slot.temporary.c_str());
    } else {
      discard_replacement(slot);
    }
  }
}

int ix_open(const char* path) {
  return open_index(path, false);
}

int ix_open_read_only(const char* path) {
  return open_index(path, true);
}

int ix_close(int handle) {
  if (!ix_valid_handle(handle)) return -1;
  IndexSlot& slot = ix_slots[handle];
  // A sync started in the background (a bulk build's nodes) has ended before anything else.
  if (!fio::wait_for_sync(slot.fd) && !fatal_error_raised) fatal_error(ERR_DISK_IO);
  // A close after a fatal error belongs to a program ending in the middle of an operation
  // whose trees may be half changed: no node is written back (every dirty node belongs to
  // a changed file), and a file changed since its open keeps its open flag, so that it is
  // refused until the re-indexer rebuilds it. A file left unchanged is closed as usual.
  if (!pool_released) {
    if (!fatal_error_raised) ix_write_back_pool();
    ix_release_pool();
  }
  if (!slot.replaces.empty()) {
    // A replacement is put in place only whole; after a fatal error the old file stays.
    if (fatal_error_raised) {
      discard_replacement(slot);
      return 0;
    }
    put_in_place(slot);
  } else if (!(fatal_error_raised && slot.changed) && !slot.read_only) {
    // The nodes on the disk first, then the header that says they are whole.
    if (slot.changed) sync_file(slot);
    slot.header.open_flag = 0;
    write_header(slot);
    sync_file(slot);
  }
  fio::close_file(slot.fd);
  slot = IndexSlot{};
  return 0;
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
    if (slot.fd != -1) {
      fio::wait_for_sync(slot.fd);
      fio::close_file(slot.fd);
    }
    slot = IndexSlot{};
  }
  ix_reset_pool();
  ix_current = 0;
  std::memset(work_node, 0, sizeof work_node);
}
