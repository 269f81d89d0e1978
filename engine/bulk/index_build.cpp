// Bulk index build: the insertion steps run on a model of the tree whose entries are key
// ranks, then every node written once, in windows of consecutive node numbers (in key order
// where no window fits).
#include "engine/bulk/index_build.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/bulk/new_array.h"
#include "engine/records/file_io.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_node.h"
#include "errors/errors.h"
#include "platform/platform.h"

namespace {

struct Entry {
  std::uint32_t rank;
  std::int32_t link;  // record address in a leaf, child node in a branch
};

struct NodeFields {
  std::int32_t parent = 0, prev = 0, next = 0, lead = 0;
  std::int16_t count = 0, is_branch = 0;
};

}  // namespace

// The tree as ix_insert shapes it, node numbers and neighbour links included. Each step
// below is the step of the same name in insertion and lookup (engine/tree/index_insert.cpp,
// index_lookup.cpp), on ranks instead of key bytes, keeping the same rules of tree_rules.h;
// a change to one is a change to the other, and the byte comparison of a bulk build with
// insertion one by one (tests/engine/index_build_test.cpp) keeps them equal. A model that
// breaks those rules cannot arise; should it, that is the builder's own fault, fatal
// ERR_INCONSISTENT, never ERR_INDEX_CORRUPT, which stands for a damaged file.
class TreeModel {
 public:
  // The memory of a model of at most so many nodes.
  static std::size_t memory_bound(std::size_t nodes, int max_entries) {
    // The blocks of node numbers 0 to nodes, the last one part used.
    return (nodes + kBlockNodes) * node_bytes(max_entries);
  }

  // memory (when given) is told before each block of nodes is taken.
  TreeModel(int max_entries, InsertMemory* memory)
      : max_(max_entries), node_bytes_(node_bytes(max_entries)), memory_(memory) {}
  // A node's fields and then room for max_entries + 1 entries, side by side, so that a
  // visit to a node touches one stretch of memory.
  static std::size_t node_bytes(int max_entries) {
    return kFieldBytes + (static_cast<std::size_t>(max_entries) + 1) * sizeof(Entry);
  }

  // 0, or -1 when unique and the rank is present.
  int insert(std::uint32_t rank, std::int32_t address, bool unique);

  std::int32_t root() const { return root_; }
  std::int32_t last_leaf() const { return last_leaf_; }
  std::int32_t first_leaf() const { return first_leaf_; }
  std::int32_t next_node() const { return next_node_; }
  std::size_t memory() const { return blocks_.size() * kBlockNodes * node_bytes_; }
  const NodeFields& fields(std::int32_t n) const { return *reinterpret_cast<NodeFields*>(at(n)); }
  const Entry* entries(std::int32_t n) const {
    return reinterpret_cast<Entry*>(at(n) + kFieldBytes);
  }

 private:
  static constexpr std::size_t kFieldBytes = (sizeof(NodeFields) + 7) / 8 * 8;
  // Nodes are held in blocks of 1024, taken as the tree grows, so that the model holds the
  // memory of the nodes it has and no block is large.
  static constexpr int kBlockShift = 10;
  static constexpr std::size_t kBlockNodes = std::size_t{1} << kBlockShift;
  static constexpr std::int32_t kBlockMask = (1 << kBlockShift) - 1;
  std::byte* at(std::int32_t n) const {
    return blocks_[static_cast<std::size_t>(n >> kBlockShift)].get() +
           static_cast<std::size_t>(n & kBlockMask) * node_bytes_;
  }
  NodeFields& f(std::int32_t n) { return *reinterpret_cast<NodeFields*>(at(n)); }
  Entry* e(std::int32_t n) { return reinterpret_cast<Entry*>(at(n) + kFieldBytes); }

  std::int32_t alloc();
  bool search(std::int32_t& n, std::uint32_t rank, int& entry);
  std::uint32_t rank_at(std::int32_t n, int entry);
  std::int32_t leftmost_leaf(std::int32_t n);
  std::int32_t rightmost_leaf(std::int32_t n);
  int link_position(std::int32_t branch, std::int32_t child);
  void climb(std::int32_t& n, int& entry);
  std::int32_t cursor_address(std::int32_t n, int entry);
  std::int32_t cursor_prev(std::int32_t& n, int& entry);
  void cursor_next(std::int32_t& n, int& entry);
  void set_parents(std::int32_t lead, const Entry* links, int count, std::int32_t parent);
  bool balance_overflow(std::int32_t n);
  void balance(std::int32_t left, std::int32_t right);
  void balance_to_left(std::int32_t left, std::int32_t right, Entry& separator, int a);
  void balance_to_right(std::int32_t left, std::int32_t right, Entry& separator, int a);

  int max_;
  std::size_t node_bytes_;
  InsertMemory* memory_;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::int32_t root_ = 0, first_leaf_ = 0, last_leaf_ = 0, next_node_ = 1;
};

// Nodes are numbered as the index file numbers them.
std::int32_t TreeModel::alloc() {
  if (static_cast<std::size_t>(next_node_ >> kBlockShift) == blocks_.size()) {
    const std::size_t bytes = kBlockNodes * node_bytes_;
    if (memory_ != nullptr) memory_->model_growing(bytes);
    blocks_.push_back(new_array<std::byte>(bytes));
  }
  f(next_node_) = NodeFields{};
  return next_node_++;
}

std::uint32_t TreeModel::rank_at(std::int32_t n, int entry) {
  if (entry < 0 || entry >= f(n).count) fatal_error(ERR_INCONSISTENT);
  return e(n)[entry].rank;
}

std::int32_t TreeModel::leftmost_leaf(std::int32_t n) {
  while (f(n).is_branch != 0) n = f(n).lead;
  return n;
}

std::int32_t TreeModel::rightmost_leaf(std::int32_t n) {
  while (f(n).is_branch != 0) n = e(n)[f(n).count - 1].link;
  return n;
}

int TreeModel::link_position(std::int32_t branch, std::int32_t child) {
  if (f(branch).lead == child) return 0;
  for (int i = 0; i < f(branch).count; ++i) {
    if (e(branch)[i].link == child) return i + 1;
  }
  fatal_error(ERR_INCONSISTENT);
}

void TreeModel::climb(std::int32_t& n, int& entry) {
  const std::int32_t child = n;
  n = f(n).parent;
  entry = link_position(n, child);
}

std::int32_t TreeModel::cursor_address(std::int32_t n, int entry) {
  if (f(n).is_branch == 0) return entry < f(n).count ? e(n)[entry].link : 0;
  return f(leftmost_leaf(e(n)[entry].link)).lead;
}

std::int32_t TreeModel::cursor_prev(std::int32_t& n, int& entry) {
  if (f(n).is_branch != 0) {
    n = rightmost_leaf(entry == 0 ? f(n).lead : e(n)[entry - 1].link);
    entry = f(n).count - 1;
    return e(n)[entry].link;
  }
  while (entry == 0) {
    if (f(n).parent == 0 || f(n).prev == 0) return 0;
    climb(n, entry);
  }
  --entry;
  return cursor_address(n, entry);
}

void TreeModel::cursor_next(std::int32_t& n, int& entry) {
  if (f(n).is_branch != 0) {
    n = leftmost_leaf(e(n)[entry].link);
    entry = 0;
    return;
  }
  ++entry;
  while (entry >= f(n).count) {
    if (f(n).parent == 0 || f(n).next == 0) return;
    climb(n, entry);
  }
}

namespace {

// The first of count entries whose rank is not below rank: the entries below it, counted
// over the whole node. The count has no branch to mispredict and its loads do not wait on one
// another, so the node's cache lines are fetched together; a binary search would fetch them
// one after another, and a node is seldom in the cache.
const Entry* first_not_below(const Entry* first, int count, std::uint32_t rank) {
  int below = 0;
  for (int i = 0; i < count; ++i) below += first[i].rank < rank ? 1 : 0;
  return first + below;
}

}  // namespace

// The descent to the first entry not below the rank; when it is equal, the cursor goes
// back to the first equal entry in index order.
bool TreeModel::search(std::int32_t& n, std::uint32_t rank, int& entry) {
  bool found = false;
  for (;;) {
    const Entry* first = e(n);
    const Entry* at = first_not_below(first, f(n).count, rank);
    entry = static_cast<int>(at - first);
    found = entry < f(n).count && at->rank == rank;
    if (found || f(n).is_branch == 0) break;
    n = entry == 0 ? f(n).lead : e(n)[entry - 1].link;
  }
  if (!found) return false;
  while (rank_at(n, entry) == rank) {
    if (cursor_prev(n, entry) == 0) break;
  }
  if (rank_at(n, entry) != rank) cursor_next(n, entry);
  return true;
}

void TreeModel::set_parents(std::int32_t lead, const Entry* links, int count, std::int32_t parent) {
  if (lead != 0) f(lead).parent = parent;
  for (int i = 0; i < count; ++i) f(links[i].link).parent = parent;
}

void TreeModel::balance_to_left(std::int32_t left, std::int32_t right, Entry& separator, int a) {
  const int L = f(left).count;
  const int R = f(right).count;
  const int m = a - L;
  const int b = L + R - a;
  Entry* le = e(left);
  Entry* re = e(right);
  le[L] = {separator.rank, f(right).lead};
  std::copy(re, re + m - 1, le + L + 1);
  if (f(left).is_branch != 0) set_parents(0, le + L, m, left);
  separator.rank = re[m - 1].rank;
  f(right).lead = re[m - 1].link;
  std::copy(re + m, re + m + b, re);
}

void TreeModel::balance_to_right(std::int32_t left, std::int32_t right, Entry& separator, int a) {
  const int L = f(left).count;
  const int R = f(right).count;
  const int m = L - a;
  Entry* le = e(left);
  Entry* re = e(right);
  std::copy_backward(re, re + R, re + R + m);
  re[m - 1] = {separator.rank, f(right).lead};
  separator.rank = le[a].rank;
  f(right).lead = le[a].link;
  std::copy(le + a + 1, le + a + m, re);
  if (f(right).is_branch != 0) set_parents(f(right).lead, re, m - 1, right);
}

void TreeModel::balance(std::int32_t left, std::int32_t right) {
  const int L = f(left).count;
  const int R = f(right).count;
  const int a = (L + R) / 2;
  if (L == a) return;
  const std::int32_t parent = f(left).parent;
  Entry& separator = e(parent)[link_position(parent, left)];
  if (L < R) {
    balance_to_left(left, right, separator, a);
  } else {
    balance_to_right(left, right, separator, a);
  }
  f(left).count = static_cast<std::int16_t>(a);
  f(right).count = static_cast<std::int16_t>(L + R - a);
}

bool TreeModel::balance_overflow(std::int32_t n) {
  const std::int32_t prev = f(n).prev;
  if (prev != 0 && f(prev).count < max_ && f(prev).parent == f(n).parent) {
    balance(prev, n);
    return true;
  }
  const std::int32_t next = f(n).next;
  if (next != 0 && f(next).count < max_ && f(next).parent == f(n).parent) {
    balance(n, next);
    return true;
  }
  return false;
}

int TreeModel::insert(std::uint32_t rank, std::int32_t address, bool unique) {
  const int keep = (max_ + 1) / 2;
  Entry pending{rank, address};
  std::int32_t new_node = 0;
  std::int32_t left_node = 0;
  bool grown = false;

  std::int32_t n = root_;
  int place = 0;
  if (n != 0 && search(n, rank, place)) {
    if (unique) return -1;
    if (f(n).is_branch != 0) {
      n = leftmost_leaf(e(n)[place].link);
      place = 0;
    }
  }

  while (n != 0) {
    grown = true;
    Entry* entries = e(n);
    std::copy_backward(entries + place, entries + f(n).count, entries + f(n).count + 1);
    entries[place] = pending;
    if (++f(n).count <= max_) return 0;
    if (balance_overflow(n)) return 0;

    // Split: the first keep entries stay, the middle one climbs, the rest go right.
    const std::int32_t right = alloc();
    NodeFields& l = f(n);
    NodeFields& r = f(right);
    Entry* le = e(n);
    l.count = static_cast<std::int16_t>(keep);
    r.lead = le[keep].link;
    r.count = static_cast<std::int16_t>(max_ - keep);
    std::copy(le + keep + 1, le + max_ + 1, e(right));
    r.next = l.next;
    r.prev = n;
    r.is_branch = l.is_branch;
    l.next = right;
    pending = {le[keep].rank, right};
    if (last_leaf_ == n) last_leaf_ = right;

    left_node = n;
    n = l.parent;
    if (n != 0) {
      f(right).parent = n;
    } else {
      new_node = alloc();
      f(left_node).parent = new_node;
      f(right).parent = new_node;
    }
    if (f(right).next != 0) f(f(right).next).prev = right;
    if (f(right).is_branch != 0) set_parents(f(right).lead, e(right), f(right).count, right);
    if (n != 0) place = link_position(n, left_node);
  }

  if (new_node == 0) new_node = alloc();
  NodeFields& root = f(new_node);
  root = NodeFields{};
  root.is_branch = grown ? 1 : 0;
  root.count = 1;
  root.lead = left_node;
  e(new_node)[0] = pending;
  root_ = new_node;
  if (!grown) first_leaf_ = last_leaf_ = new_node;
  return 0;
}

namespace {

// The nodes of a window of consecutive node numbers, filled in one pass through the model
// and written in one call, for an index of so many nodes.
std::size_t window_nodes(std::size_t nodes, std::size_t window_bytes) {
  return std::clamp<std::size_t>(std::min(nodes, window_bytes / kNodeSize), 1, nodes);
}

// Writes the nodes of a model through the index's descriptor, batching runs of
// consecutive node numbers into one write.
class NodeWriter {
 public:
  explicit NodeWriter(int fd) : fd_(fd), buffer_(new_array<std::uint8_t>(kBatch * kNodeSize)) {}

  std::uint8_t* image(std::int32_t node) {
    if (count_ == kBatch || (count_ > 0 && node != first_ + count_)) flush();
    if (count_ == 0) first_ = node;
    std::uint8_t* at = buffer_.get() + static_cast<std::size_t>(count_++) * kNodeSize;
    std::memset(at, 0, kNodeSize);
    return at;
  }
  void write(std::int32_t node, const std::uint8_t* image_bytes) {
    std::memcpy(image(node), image_bytes, kNodeSize);
  }
  void flush() {
    if (count_ == 0) return;
    if (!fio::write_at(fd_, buffer_.get(), static_cast<std::size_t>(count_) * kNodeSize,
                       static_cast<off_t>(first_) * kNodeSize)) {
      fatal_error(ERR_DISK_IO);
    }
    count_ = 0;
  }

 private:
  static constexpr int kBatch = 64;
  int fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::int32_t first_ = 0;
  int count_ = 0;
};

// Writes the nodes of a model, their keys read by rank from the sorted distinct keys, in one
// of two ways. Windowed: in the order of their numbers, a window of them at a time, each node
// filled straight from its model node and the window written in one call, its writeback
// started at once so that the disk works while the next window fills. In key order, for an
// index whose model leaves no room for a window within its memory bound: in one pass through
// the model, the node numbers scattered over the file, each run of consecutive numbers in one
// write (a write for each node costs several times as much as writing the same nodes in file
// order, on the disk too).
class TreeWriter {
 public:
  // fillers: the threads that fill a window side by side.
  TreeWriter(const TreeModel& model, const KeySorter& sorter, int key_length, int fd, int fillers)
      : model_(model), sorter_(sorter), kl_(key_length), fillers_(fillers), nodes_(fd), fd_(fd) {}

  void write_windows(std::size_t window_bytes) {
    const std::int32_t end = model_.next_node();
    if (end <= 1) return;
    const auto window =
        static_cast<std::int32_t>(window_nodes(static_cast<std::size_t>(end - 1), window_bytes));
    const auto images = new_array<std::uint8_t>(static_cast<std::size_t>(window) * kNodeSize);
    // A window's nodes are filled in the order of their first keys, so that the keys are
    // read on from one node to the next where the nodes lie close in key order; the order is
    // shared out in stretches, the first filled here and each other on a Worker.
    std::vector<std::pair<std::uint32_t, std::int32_t>> order(static_cast<std::size_t>(window));
    std::vector<Stretch> stretches;
    for (int j = 0; j < fillers_; ++j) {
      stretches.push_back({this, KeySorter::DistinctReader(sorter_), order.data(), images.get()});
    }
    std::vector<std::unique_ptr<platform::Worker>> helpers;
    for (int j = 1; j < fillers_; ++j) helpers.push_back(std::make_unique<platform::Worker>());
    for (std::int32_t first = 1; first < end; first += window) {
      const std::int32_t count = std::min(end - first, window);
      const auto bytes = static_cast<std::size_t>(count) * kNodeSize;
      std::memset(images.get(), 0, bytes);
      for (std::int32_t n = 0; n < count; ++n) {
        order[static_cast<std::size_t>(n)] = {first_rank(first + n), first + n};
      }
      std::sort(order.begin(), order.begin() + count);
      for (int j = 0; j < fillers_; ++j) {
        Stretch& stretch = stretches[static_cast<std::size_t>(j)];
        stretch.first = first;
        stretch.begin = static_cast<std::int32_t>(std::int64_t{count} * j / fillers_);
        stretch.end = static_cast<std::int32_t>(std::int64_t{count} * (j + 1) / fillers_);
        if (j > 0) helpers[static_cast<std::size_t>(j - 1)]->start(fill_stretch, &stretch);
      }
      fill_stretch(&stretches[0]);
      if (const std::int16_t failed = platform::wait_for_all(helpers)) fatal_error(failed);
      if (!fio::write_at(fd_, images.get(), bytes, static_cast<off_t>(first) * kNodeSize)) {
        fatal_error(ERR_DISK_IO);
      }
      fio::start_writeback(fd_, static_cast<off_t>(first) * kNodeSize, static_cast<off_t>(bytes));
    }
  }
  void write_in_key_order() {
    KeySorter::DistinctReader reader(sorter_);
    if (model_.root() != 0) emit(reader, model_.root(), 0);
    nodes_.flush();
  }

 private:
  // The nodes order[begin] to order[end - 1] of the window of nodes from first, filled with a
  // reader of their own.
  struct Stretch {
    TreeWriter* writer;
    KeySorter::DistinctReader reader;
    const std::pair<std::uint32_t, std::int32_t>* order;
    std::uint8_t* images;
    std::int32_t first = 0, begin = 0, end = 0;
  };
  static void fill_stretch(void* stretch) {
    auto& s = *static_cast<Stretch*>(stretch);
    for (std::int32_t i = s.begin; i < s.end; ++i) {
      const std::int32_t node = s.order[i].second;
      s.writer->fill(s.reader, node,
                     s.images + static_cast<std::size_t>(node - s.first) * kNodeSize);
    }
  }

  void put_fields(std::uint8_t* image, const NodeFields& fields) const {
    set_node_is_branch(image, fields.is_branch);
    set_node_parent(image, fields.parent);
    set_node_prev(image, fields.prev);
    set_node_next(image, fields.next);
    set_node_count(image, fields.count);
    set_node_lead(image, fields.lead);
  }
  void put_entry(KeySorter::DistinctReader& reader, std::uint8_t* image, int i,
                 const Entry& entry) const {
    reader.key(entry.rank, node_entry(image, i, kl_));
    set_entry_link(image, i, kl_, entry.link);
  }
  std::uint32_t first_rank(std::int32_t node) const {
    return model_.fields(node).count > 0 ? model_.entries(node)[0].rank : 0;
  }
  // Fills the cleared image of a node from the model.
  void fill(KeySorter::DistinctReader& reader, std::int32_t node, std::uint8_t* image) const {
    const NodeFields& fields = model_.fields(node);
    put_fields(image, fields);
    const Entry* entries = model_.entries(node);
    for (int i = 0; i < fields.count; ++i) put_entry(reader, image, i, entries[i]);
  }
  // Writes the nodes of the subtree in key order: a leaf at once, a branch, put together
  // aside, once its last subtree is written; the branch's keys are read between its
  // subtrees', so that every key is read in key order.
  void emit(KeySorter::DistinctReader& reader, std::int32_t node, int depth) {
    if (depth == kMaxTreeDepth) fatal_error(ERR_INCONSISTENT);
    const NodeFields& fields = model_.fields(node);
    if (fields.is_branch == 0) {
      fill(reader, node, nodes_.image(node));
      return;
    }
    std::uint8_t* at = branches_[depth];
    std::memset(at, 0, kNodeSize);
    put_fields(at, fields);
    const Entry* entries = model_.entries(node);
    emit(reader, fields.lead, depth + 1);
    for (int i = 0; i < fields.count; ++i) {
      put_entry(reader, at, i, entries[i]);
      emit(reader, entries[i].link, depth + 1);
    }
    nodes_.write(node, at);
  }

  const TreeModel& model_;
  const KeySorter& sorter_;
  int kl_;
  int fillers_;
  NodeWriter nodes_;                                 // written in key order
  std::uint8_t branches_[kMaxTreeDepth][kNodeSize];  // the open branch of each level
  int fd_;
};

// Nodes that a tree of so many entries inserted into an empty index can need at most:
// every node but the root holds at least max_entries - (max_entries + 1) / 2 entries.
std::size_t ix_node_bound(std::size_t entries, int max_entries) {
  const int least = std::max(max_entries - (max_entries + 1) / 2, 1);
  return entries / static_cast<std::size_t>(least) + 1;
}

// The nodes of a model of so many entries at most, with a node more for the rounding down in
// ix_node_bound.
std::size_t model_node_bound(std::size_t entries, int max_entries) {
  return ix_node_bound(entries, max_entries) + 1;
}

// The memory of the window for an index of so many nodes, or 0 where they need more than
// most_windows windows.
std::size_t window_memory(std::size_t nodes, std::size_t window_bytes, std::size_t most_windows) {
  const std::size_t window = window_nodes(nodes, window_bytes);
  return (nodes + window - 1) / window <= most_windows ? window * kNodeSize : 0;
}

}  // namespace

IndexBuild::IndexBuild(int handle, const char* directory, std::size_t run_bytes, int sorters)
    : handle_(handle),
      key_length_(ix_slots[handle].header.key_length),
      max_entries_(ix_slots[handle].header.max_entries),
      sorter_(directory, key_length_, run_bytes, sorters) {}

IndexBuild::~IndexBuild() = default;

void IndexBuild::add(const std::uint8_t* key) {
  sorter_.add(key);
}

void IndexBuild::end_adding() {
  sorter_.end_adding();
}

std::size_t IndexBuild::memory_bound(std::size_t entries, int max_entries) {
  // While inserting, the model grows by at least a node's bytes for every least entries of a
  // node (ix_node_bound), which is more than their ranks' 4 bytes each, given back as
  // they are taken: the ranks left and the model take no more than the whole model's bound
  // (model_node_bound), and the ranks not given back yet.
  // The ranks are let go before the write takes its window.
  const std::size_t unreleased =
      kReleaseEvery * sizeof(std::uint32_t) + PagedArray<std::uint32_t>::page_size();
  const std::size_t model = model_memory_bound(entries, max_entries);
  // An index whose bound of nodes needs few windows has room for its window in any case.
  const std::size_t window =
      window_memory(model_node_bound(entries, max_entries), kWriteWindowBytes, kReservedWindows);
  return std::max(entries * sizeof(std::uint32_t), model + std::max(unreleased, window));
}

std::size_t IndexBuild::model_memory_bound(std::size_t entries, int max_entries) {
  return TreeModel::memory_bound(model_node_bound(entries, max_entries), max_entries);
}

// Writing in key order takes less than a window.
std::size_t IndexBuild::memory_besides_model(std::size_t entries) {
  return entries * sizeof(std::uint32_t) + PagedArray<std::uint32_t>::page_size() +
         kWriteWindowBytes;
}

std::size_t IndexBuild::write_window(std::size_t window_bytes) const {
  const auto nodes = static_cast<std::size_t>(model_->next_node() - 1);
  if (nodes == 0 || window_bytes == 0) return 0;
  const std::size_t window = window_nodes(nodes, window_bytes) * kNodeSize;
  const bool room = model_->memory() + window <= memory_bound(sorter_.count(), max_entries_);
  return room ? window : 0;
}

std::size_t IndexBuild::memory_after_insert() const {
  return model_->memory() + write_window(kWriteWindowBytes);
}

void IndexBuild::rank(int threads) {
  ranks_ = sorter_.rank(threads);
}

void IndexBuild::mark_repeats(std::vector<bool>& repeats) const {
  const std::uint32_t count = sorter_.count();
  std::vector<bool> seen(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t rank = ranks_[i];
    if (rank >= count) fatal_error(ERR_DISK_IO);  // the spool came back changed
    if (seen[rank]) {
      repeats[i] = true;
    } else {
      seen[rank] = true;
    }
  }
}

void IndexBuild::insert(const RecAddr* addresses, bool unique, const std::vector<bool>* skip,
                        std::vector<bool>* refused, InsertMemory* memory) {
  const std::uint32_t count = sorter_.count();
  model_ = std::make_unique<TreeModel>(max_entries_, memory);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i % kReleaseEvery == 0) {
      const std::size_t released = ranks_.release_front(i);
      if (memory != nullptr && released > 0) memory->ranks_released(released);
    }
    if (skip != nullptr && (*skip)[i]) continue;
    if (model_->insert(ranks_[i], addresses[i], unique) != 0 && refused != nullptr) {
      (*refused)[i] = true;
    }
  }
  ranks_ = {};
}

void IndexBuild::write(std::size_t window_bytes, int fillers) {
  IndexSlot& slot = ix_slots[handle_];
  slot.changed = true;
  const off_t size = static_cast<off_t>(model_->next_node()) * kNodeSize;
  if (!fio::reserve(slot.fd, size)) fatal_error(ERR_DISK_IO);
  auto writer =
      std::make_unique<TreeWriter>(*model_, sorter_, key_length_, slot.fd, std::max(fillers, 1));
  if (write_window(window_bytes) != 0) {
    writer->write_windows(window_bytes);
  } else {
    writer->write_in_key_order();
  }
  // The nodes go to the disk now, beside the other indexes' work and what the build does
  // next, rather than at the close, one index after another: what the close then syncs is
  // the header alone.
  fio::sync_data_in_background(slot.fd);
  slot.header.root = model_->root();
  slot.header.first_leaf = model_->first_leaf();
  slot.header.last_leaf = model_->last_leaf();
  slot.header.next_node = model_->next_node();
  slot.cur_node = 0;
  slot.cur_slot = 0;
  model_.reset();
}
