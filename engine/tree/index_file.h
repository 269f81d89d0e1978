// engine/tree: index trees (ix_), on the record layer; used by the table layer and the bulk
// build.
//   index_file.h    header, open files and their positions, the working node, allocation
//   node_pool.h     the write-back node pool and node I/O through it
//   index_node.h    field access inside a node image
//   index_lookup.h  key order, search and the read-only walks
//   index_insert.h  insertion, with the node moves that deletion shares
//   index_delete.h  deletion
//   index_check.h   the structural check, for tests and the history tool
//   tree_rules.h    the numbered rules of an index tree, which all of the above keep
//
// Index files: the header block, node blocks, the table of open index files with their
// current positions, the working node, and node allocation. Node I/O goes through the node
// pool (node_pool.h).
#pragma once

#include <cstdint>
#include <string>

#include "engine/records/record_file.h"

constexpr int kNodeSize = 4096;
constexpr int kMaxKeyLength = 155;
constexpr int kWorkNodeSize = kNodeSize + kMaxKeyLength;  // room for one entry too many
constexpr int kIndexHeaderSize = 26;
constexpr int kNodeEntriesOffset = 20;
constexpr int kMaxIndexFiles = 10;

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
  // For a new index opened by ix_open_replacement: the file it replaces (its link target
  // when it is a symbolic link) and the temporary name it is written under; else empty.
  std::string replaces;
  std::string temporary;
};

extern IndexSlot ix_slots[kMaxIndexFiles];
extern int ix_current;  // handle of the operation's index
extern std::uint8_t work_node[kWorkNodeSize];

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
// ix_open sets the open flag on the disk (synced) before any node can be written, and
// ix_close puts every node on the disk before the header with the flag cleared, which it
// syncs too: a file found with its flag clear holds the tree its header describes.
int ix_close(int handle);

// A new, empty index for keys of key_length bytes that is to replace the file at path (the
// file a symbolic link there points to): it is written under path's name with
// kReplacementSuffix appended, beside the replaced file, and opened. ix_close syncs it and
// renames it over the replaced file, then syncs that directory; until then the old file
// stays as it was. The handle, or -1 when no slot is free; creating the file is fatal code 8.
constexpr char kReplacementSuffix[] = ".new";
int ix_open_replacement(const char* path, int key_length);
// The file that a new index replacing path goes to: path, or the file a symbolic link there
// leads to; "" when it is a link that leads nowhere.
std::string ix_replaced_file(const char* path);
// Ends every replacement still open without putting it in place: its temporary file is
// closed and removed, the old file left as it is (a rebuild that stops early). While a
// Worker runs (a bulk build the end of the process will stop), the file is only removed.
void ix_discard_replacements();

std::int32_t ix_alloc_node();

// Back to the program's initial state: all slots free, pool released, pool_size 5.
// Open descriptors are closed without writing anything.
void ix_reset();
