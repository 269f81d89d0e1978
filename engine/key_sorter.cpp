// The key sorter: runs sorted in memory, spooled to an unnamed temporary file, merged.
#include "engine/key_sorter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "engine/file_io.h"
#include "engine/index_file.h"
#include "engine/new_array.h"
#include "errors/errors.h"

namespace {

constexpr std::size_t kSpoolBuffer = 1 << 16;
constexpr std::uint8_t kFlippedZero = 0x80;  // a zero byte with its top bit flipped

// An unnamed file in directory, gone when closed (or when the program ends in any way);
// where the file system cannot make one, a named one removed at once.
int open_unnamed_file(const std::string& directory) {
  int fd = fio::open_file(directory.c_str(), O_TMPFILE | O_RDWR, 0600);
  if (fd >= 0) return fd;
  std::string name = directory + "/qvXXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) unlink(name.c_str());
  return fd;
}

// Compares two flipped, trimmed keys as the full keys compare: the shorter one goes on
// with flipped zero bytes.
int compare_trimmed(const std::uint8_t* a, int a_length, const std::uint8_t* b, int b_length) {
  const int common = std::min(a_length, b_length);
  const int c = std::memcmp(a, b, static_cast<std::size_t>(common));
  if (c != 0 || a_length == b_length) return c;
  const bool a_longer = a_length > b_length;
  const std::uint8_t* rest = a_longer ? a : b;
  for (int i = common; i < std::max(a_length, b_length); ++i) {
    if (rest[i] != kFlippedZero) return (rest[i] < kFlippedZero) == a_longer ? -1 : 1;
  }
  return 0;
}

}  // namespace

class KeySorter::Spool {
 public:
  explicit Spool(const std::string& directory)
      : fd_(open_unnamed_file(directory)), buffer_(new_array<std::uint8_t>(kSpoolBuffer)) {
    if (fd_ < 0) fatal_error(ERR_DISK_IO);
  }
  ~Spool() { fio::close_file(fd_); }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  void put(const void* bytes, std::size_t n) {
    if (used_ + n > kSpoolBuffer) flush();
    std::memcpy(buffer_.get() + used_, bytes, n);
    used_ += n;
  }
  void flush() {
    if (used_ == 0) return;
    if (!fio::write_at(fd_, buffer_.get(), used_, static_cast<off_t>(size_))) {
      fatal_error(ERR_DISK_IO);
    }
    size_ += used_;
    used_ = 0;
  }
  // Bytes written so far, the buffered ones included.
  std::uint64_t size() const { return size_ + used_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t size_ = 0;
};

class KeySorter::SpoolReader {
 public:
  SpoolReader(const Spool& spool, std::uint64_t begin, std::uint64_t end)
      : fd_(spool.fd()), next_(begin), end_(end), buffer_(new_array<std::uint8_t>(kSpoolBuffer)) {}

  bool at_end() const { return have_ == used_ && next_ == end_; }
  // The next n bytes (at most kSpoolBuffer), read in as needed; a spool that ends short of
  // them is fatal.
  const std::uint8_t* peek(std::size_t n) {
    if (have_ - used_ < n) {
      std::memmove(buffer_.get(), buffer_.get() + used_, have_ - used_);
      have_ -= used_;
      used_ = 0;
      const std::size_t want = static_cast<std::size_t>(
          std::min<std::uint64_t>(kSpoolBuffer - have_, end_ - next_));
      if (fio::read_at(fd_, buffer_.get() + have_, want, static_cast<off_t>(next_)) !=
          static_cast<ssize_t>(want)) {
        fatal_error(ERR_DISK_IO);
      }
      next_ += want;
      have_ += want;
      if (have_ < n) fatal_error(ERR_DISK_IO);
    }
    return buffer_.get() + used_;
  }
  void skip(std::size_t n) { used_ += n; }

 private:
  int fd_;
  std::uint64_t next_, end_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t have_ = 0, used_ = 0;
};

// A key of the run in memory: where its length and bytes are, and eight of its flipped
// bytes (padded with flipped zeros) as a number, to sort by.
struct KeySorter::Item {
  std::uint64_t chunk;
  std::uint32_t offset;
  std::uint32_t ordinal;
};

namespace {

// A stored key: its length byte, then its flipped bytes.
struct StoredKey {
  const std::uint8_t* bytes;
  int length;
};
StoredKey stored_key(const std::uint8_t* at) {
  return {at + 1, at[0]};
}
int compare_stored(StoredKey a, StoredKey b) {
  return compare_trimmed(a.bytes, a.length, b.bytes, b.length);
}
// The eight bytes of a key from offset on, padded with flipped zeros, as a number whose
// order is theirs.
std::uint64_t chunk_at(StoredKey key, int offset) {
  std::uint64_t chunk = 0;
  for (int i = offset; i < offset + 8; ++i) {
    chunk = chunk << 8 | (i < key.length ? key.bytes[i] : kFlippedZero);
  }
  return chunk;
}

}  // namespace

KeySorter::KeySorter(const char* directory, int key_length, std::size_t run_bytes)
    : directory_(directory),
      key_length_(key_length),
      arena_size_(run_bytes / 3 * 2),
      item_capacity_(run_bytes / 3 / sizeof(Item)),
      arena_(new_array<std::uint8_t>(arena_size_)),
      items_(new_array<Item>(item_capacity_)),
      runs_(std::make_unique<Spool>(directory_)) {}

KeySorter::~KeySorter() = default;

void KeySorter::add(const std::uint8_t* key) {
  int length = key_length_;
  while (length > 0 && key[length - 1] == 0) --length;
  if (arena_used_ + 1 + static_cast<std::size_t>(length) > arena_size_ ||
      item_count_ == item_capacity_) {
    spill_run();
  }
  std::uint8_t* at = arena_.get() + arena_used_;
  at[0] = static_cast<std::uint8_t>(length);
  for (int i = 0; i < length; ++i) at[1 + i] = static_cast<std::uint8_t>(key[i] ^ kFlippedZero);
  items_[item_count_++] = {chunk_at(stored_key(at), 0), static_cast<std::uint32_t>(arena_used_),
                           added_++};
  arena_used_ += 1 + static_cast<std::size_t>(length);
}

// Sorts items by their chunks from offset on: by the chunk they hold, then each group of
// equal chunks by the next chunk, until the keys differ or end.
void KeySorter::sort_items(Item* first, Item* last, int offset) {
  std::sort(first, last, [](const Item& a, const Item& b) { return a.chunk < b.chunk; });
  const int next = offset + 8;
  if (next >= key_length_) return;
  const std::uint8_t* arena = arena_.get();
  for (Item* group = first; group != last;) {
    Item* end = group + 1;
    while (end != last && end->chunk == group->chunk) ++end;
    if (end - group > 1) {
      bool longer = false;
      for (Item* item = group; item != end; ++item) {
        const StoredKey key = stored_key(arena + item->offset);
        item->chunk = chunk_at(key, next);
        longer = longer || key.length > next;
      }
      if (longer) sort_items(group, end, next);
    }
    group = end;
  }
}

// Sorts the run in memory and appends it to the runs file: per key its length byte, its
// ordinal (4 bytes) and its flipped bytes.
void KeySorter::spill_run() {
  if (item_count_ == 0) return;
  const std::uint8_t* arena = arena_.get();
  sort_items(items_.get(), items_.get() + item_count_, 0);
  for (std::size_t i = 0; i < item_count_; ++i) {
    const std::uint8_t* at = arena + items_[i].offset;
    runs_->put(at, 1);
    runs_->put(&items_[i].ordinal, 4);
    runs_->put(at + 1, at[0]);
  }
  run_ends_.push_back(runs_->size());
  item_count_ = 0;
  arena_used_ = 0;
}

void KeySorter::spill() {
  if (!arena_) return;
  spill_run();
  runs_->flush();
  arena_.reset();
  items_.reset();
}

std::unique_ptr<std::uint32_t[]> KeySorter::rank() {
  spill();
  auto ranks = new_array<std::uint32_t>(added_);
  distinct_ = std::make_unique<Spool>(directory_);

  // Each run's reader and its head: the length byte, ordinal and bytes of its next key,
  // kept in the reader's buffer until the run moves on.
  struct Run {
    std::unique_ptr<SpoolReader> reader;
    const std::uint8_t* head = nullptr;
    StoredKey key{};
    bool advance() {
      if (reader->at_end()) return false;
      const std::size_t length = reader->peek(1)[0];
      head = reader->peek(5 + length);
      key = {head + 5, head[0]};
      reader->skip(5 + length);
      return true;
    }
  };
  std::vector<Run> runs(run_ends_.size());
  std::uint64_t begin = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    runs[r].reader = std::make_unique<SpoolReader>(*runs_, begin, run_ends_[r]);
    begin = run_ends_[r];
  }
  // A heap of the runs not yet ended, smallest head key on top.
  auto later = [&runs](std::size_t a, std::size_t b) {
    return compare_stored(runs[a].key, runs[b].key) > 0;
  };
  std::vector<std::size_t> heap;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (runs[r].advance()) heap.push_back(r);
  }
  std::make_heap(heap.begin(), heap.end(), later);

  std::uint8_t last[1 + kMaxKeyLength];
  std::uint32_t rank = 0;
  bool first = true;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    Run& run = runs[heap.back()];
    if (first || compare_stored(run.key, stored_key(last)) != 0) {
      if (!first) ++rank;
      first = false;
      last[0] = run.head[0];
      std::memcpy(last + 1, run.key.bytes, static_cast<std::size_t>(run.key.length));
      distinct_->put(last, 1 + static_cast<std::size_t>(run.key.length));
    }
    std::uint32_t ordinal;
    std::memcpy(&ordinal, run.head + 1, 4);
    if (ordinal >= added_) fatal_error(ERR_DISK_IO);  // the spool came back changed
    ranks[ordinal] = rank;
    if (run.advance()) {
      std::push_heap(heap.begin(), heap.end(), later);
    } else {
      heap.pop_back();
    }
  }
  runs.clear();
  runs_.reset();
  distinct_->flush();
  distinct_reader_ = std::make_unique<SpoolReader>(*distinct_, 0, distinct_->size());
  return ranks;
}

bool KeySorter::next_distinct(std::uint8_t* key) {
  if (!distinct_reader_ || distinct_reader_->at_end()) return false;
  const int length = distinct_reader_->peek(1)[0];
  const std::uint8_t* bytes = distinct_reader_->peek(1 + static_cast<std::size_t>(length)) + 1;
  for (int i = 0; i < length; ++i) key[i] = static_cast<std::uint8_t>(bytes[i] ^ kFlippedZero);
  std::memset(key + length, 0, static_cast<std::size_t>(key_length_ - length));
  distinct_reader_->skip(1 + static_cast<std::size_t>(length));
  return true;
}
