// The key sorter: runs sorted in memory, spooled to an unnamed temporary file, merged.
#include "engine/bulk/key_sorter.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "engine/bulk/new_array.h"
#include "engine/records/file_io.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_lookup.h"
#include "errors/errors.h"

namespace {

constexpr std::size_t kSpoolBuffer = 1 << 16;
constexpr std::uint8_t kFlippedZero = 0x80;  // a zero byte with its top bit flipped
constexpr std::size_t kAhead = 8;            // keys asked for ahead of a pass in sorted order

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

// Copies n bytes flipping their top bits (a flip undoes itself).
void copy_flipped(std::uint8_t* to, const std::uint8_t* from, int n) {
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::memcpy(&x, from + i, 8);
    x ^= 0x8080808080808080ull;
    std::memcpy(to + i, &x, 8);
  }
  for (; i < n; ++i) to[i] = static_cast<std::uint8_t>(from[i] ^ kFlippedZero);
}

}  // namespace

class KeySorter::Spool {
 public:
  explicit Spool(const std::string& directory)
      : fd_(open_unnamed_file(directory)), buffer_(new_array<std::uint8_t>(kSpoolBuffer)) {
    if (fd_ < 0) fatal_error(ERR_DISK_IO);
  }
  ~Spool() { fio::close_file_in_background(fd_); }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends n bytes; false once a write has failed (nothing is written after that).
  bool put(const void* bytes, std::size_t n) {
    if (used_ + n > kSpoolBuffer && !flush()) return false;
    if (n > kSpoolBuffer) return write(bytes, n);
    std::memcpy(buffer_.get() + used_, bytes, n);
    used_ += n;
    return true;
  }
  bool flush() {
    const bool written = write(buffer_.get(), used_);
    used_ = 0;
    return written;
  }
  // Bytes written so far, the buffered ones included.
  std::uint64_t size() const { return size_ + used_; }
  int fd() const { return fd_; }

 private:
  bool write(const void* bytes, std::size_t n) {
    if (n == 0 || !ok_) return ok_;
    ok_ = fio::write_at(fd_, bytes, n, static_cast<off_t>(size_));
    size_ += n;
    return ok_;
  }

  int fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t size_ = 0;
  bool ok_ = true;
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
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kSpoolBuffer - have_, end_ - next_));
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

// Keys in key order, each with a 4-byte tag, encoded as: the count of the bytes it shares
// with the key before, the count of the rest, the tag, and the rest. Sorted keys share much.
class KeySorter::KeyEncoder {
 public:
  static constexpr std::size_t kLongest = 6 + kMaxKeyLength;
  // Encodes the next key at out; returns the bytes written (at most kLongest).
  std::size_t encode(const std::uint8_t* bytes, int length, std::uint32_t tag, std::uint8_t* out) {
    const int shared = ix_shared_prefix(bytes, last_, std::min(length, length_));
    const auto rest = static_cast<std::size_t>(length - shared);
    out[0] = static_cast<std::uint8_t>(shared);
    out[1] = static_cast<std::uint8_t>(rest);
    std::memcpy(out + 2, &tag, 4);
    std::memcpy(out + 6, bytes + shared, rest);
    std::memcpy(last_ + shared, bytes + shared, rest);
    length_ = length;
    return 6 + rest;
  }

 private:
  std::uint8_t last_[kMaxKeyLength];
  int length_ = 0;
};

// Reads the keys a KeyEncoder wrote on a stretch of a spool. A key that cannot be what was
// written (the spool came back changed) is fatal ERR_DISK_IO.
class KeySorter::KeyReader {
 public:
  KeyReader(const Spool& spool, std::uint64_t begin, std::uint64_t end)
      : reader_(spool, begin, end) {}
  // Moves to the next key; false at the end of the stretch.
  bool next() {
    if (reader_.at_end()) return false;
    const std::uint8_t* head = reader_.peek(6);
    const int shared = head[0];
    const int rest = head[1];
    if (shared > length_ || shared + rest > kMaxKeyLength) fatal_error(ERR_DISK_IO);
    std::memcpy(&tag_, head + 2, 4);
    std::memcpy(key_ + shared, reader_.peek(6 + static_cast<std::size_t>(rest)) + 6,
                static_cast<std::size_t>(rest));
    reader_.skip(6 + static_cast<std::size_t>(rest));
    length_ = shared + rest;
    return true;
  }
  const std::uint8_t* key() const { return key_; }
  int length() const { return length_; }
  std::uint32_t tag() const { return tag_; }

 private:
  SpoolReader reader_;
  std::uint8_t key_[kMaxKeyLength];
  int length_ = 0;
  std::uint32_t tag_ = 0;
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
// The eight bytes of a key from offset on, padded with flipped zeros, as a number whose
// order is theirs.
std::uint64_t chunk_at(StoredKey key, int offset) {
  std::uint64_t chunk = 0;
  if (offset + 8 <= key.length) {
    std::memcpy(&chunk, key.bytes + offset, 8);
    return std::endian::native == std::endian::little ? __builtin_bswap64(chunk) : chunk;
  }
  for (int i = offset; i < offset + 8; ++i) {
    chunk = chunk << 8 | (i < key.length ? key.bytes[i] : kFlippedZero);
  }
  return chunk;
}

}  // namespace

KeySorter::KeySorter(const char* directory, int key_length, std::size_t run_bytes)
    : directory_(directory),
      key_length_(key_length),
      arena_size_(run_bytes / 8 * 3),
      item_capacity_(run_bytes / 8 / sizeof(Item)),
      runs_(std::make_unique<Spool>(directory_)) {
  for (Half& half : halves_) {
    half.arena = new_array<std::uint8_t>(arena_size_);
    half.items = new_array<Item>(item_capacity_);
  }
}

KeySorter::~KeySorter() = default;

void KeySorter::add(const std::uint8_t* key) {
  int length = key_length_;
  for (std::uint64_t word; length >= 8; length -= 8) {
    std::memcpy(&word, key + length - 8, 8);
    if (word != 0) break;
  }
  while (length > 0 && key[length - 1] == 0) --length;
  Half* half = &halves_[filling_];
  if (half->arena_used + 1 + static_cast<std::size_t>(length) > arena_size_ >> run_shift_ ||
      half->item_count == item_capacity_ >> run_shift_) {
    spill_run();
    half = &halves_[filling_];
  }
  std::uint8_t* at = half->arena.get() + half->arena_used;
  at[0] = static_cast<std::uint8_t>(length);
  copy_flipped(at + 1, key, length);
  half->items[half->item_count++] = {chunk_at(stored_key(at), 0),
                                     static_cast<std::uint32_t>(half->arena_used), added_++};
  half->arena_used += 1 + static_cast<std::size_t>(length);
}

// Sorts items by their chunks from offset on: by the chunk they hold, then each group of
// equal chunks by the next chunk, until the keys differ or end.
void KeySorter::sort_items(const Half& half, Item* first, Item* last, int offset) const {
  std::sort(first, last, [](const Item& a, const Item& b) { return a.chunk < b.chunk; });
  const int next = offset + 8;
  if (next >= key_length_) return;
  const std::uint8_t* arena = half.arena.get();
  for (Item* group = first; group != last;) {
    Item* end = group + 1;
    while (end != last && end->chunk == group->chunk) ++end;
    if (end - group > 1) {
      bool longer = false;
      for (Item* item = group; item != end; ++item) {
        if (static_cast<std::size_t>(end - item) > kAhead)
          __builtin_prefetch(arena + item[kAhead].offset + 1 + next);
        const StoredKey key = stored_key(arena + item->offset);
        item->chunk = chunk_at(key, next);
        longer = longer || key.length > next;
      }
      if (longer) sort_items(half, group, end, next);
    }
    group = end;
  }
}

// The background routine: sorts the run of the half being sorted and appends it to the
// runs file, which nothing else writes meanwhile (nor changes which half that is). A failed
// write is left for the main thread to report.
void KeySorter::sort_run_in_background(void* sorter) {
  KeySorter& s = *static_cast<KeySorter*>(sorter);
  Half& h = s.halves_[s.sorted_];
  s.sort_items(h, h.items.get(), h.items.get() + h.item_count, 0);
  KeyEncoder encoder;
  std::uint8_t encoded[KeyEncoder::kLongest];
  h.written = true;
  for (std::size_t i = 0; i < h.item_count && h.written; ++i) {
    // The keys are read in sorted order, all over the arena: ask for them ahead.
    if (i + kAhead < h.item_count) __builtin_prefetch(h.arena.get() + h.items[i + kAhead].offset);
    const StoredKey key = stored_key(h.arena.get() + h.items[i].offset);
    h.written =
        s.runs_->put(encoded, encoder.encode(key.bytes, key.length, h.items[i].ordinal, encoded));
  }
  h.run_end = s.runs_->size();
}

// Waits for the run being sorted and written; its half is then empty.
void KeySorter::write_sorted_run() {
  if (const std::int16_t code = sorter_thread_.wait()) fatal_error(code);
  if (sorted_ < 0) return;
  Half& half = halves_[sorted_];
  if (!half.written) fatal_error(ERR_DISK_IO);
  run_ends_.push_back(half.run_end);
  half.item_count = 0;
  half.arena_used = 0;
  sorted_ = -1;
}

// The filling half's run is sorted in the background (after the run before has been
// written), and the other half takes the keys that follow.
void KeySorter::spill_run() {
  if (halves_[filling_].item_count == 0) return;
  write_sorted_run();
  sorted_ = filling_;
  sorter_thread_.start(sort_run_in_background, this);
  filling_ ^= 1;
  if (run_shift_ > 0) --run_shift_;
}

void KeySorter::end_adding() {
  spill_run();
}

std::unique_ptr<std::uint32_t[]> KeySorter::rank() {
  spill_run();
  write_sorted_run();
  if (!runs_->flush()) fatal_error(ERR_DISK_IO);
  for (Half& half : halves_) half = Half{};
  auto ranks = new_array<std::uint32_t>(added_);
  distinct_ = std::make_unique<Spool>(directory_);

  std::vector<KeyReader> runs;
  std::uint64_t begin = 0;
  for (std::uint64_t end : run_ends_) {
    runs.emplace_back(*runs_, begin, end);
    begin = end;
  }
  // A heap of the runs not yet ended, smallest key on top.
  auto later = [&runs](std::size_t a, std::size_t b) {
    return compare_trimmed(runs[a].key(), runs[a].length(), runs[b].key(), runs[b].length()) > 0;
  };
  std::vector<std::size_t> heap;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (runs[r].next()) heap.push_back(r);
  }
  std::make_heap(heap.begin(), heap.end(), later);

  KeyEncoder distinct;
  std::uint8_t encoded[KeyEncoder::kLongest];
  std::uint8_t last[kMaxKeyLength];
  int last_length = -1;  // none yet
  std::uint32_t rank = 0;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    KeyReader& run = runs[heap.back()];
    if (last_length < 0 || compare_trimmed(run.key(), run.length(), last, last_length) != 0) {
      if (last_length >= 0) ++rank;
      last_length = run.length();
      std::memcpy(last, run.key(), static_cast<std::size_t>(last_length));
      if (!distinct_->put(encoded, distinct.encode(last, last_length, rank, encoded))) {
        fatal_error(ERR_DISK_IO);
      }
    }
    if (run.tag() >= added_) fatal_error(ERR_DISK_IO);  // the spool came back changed
    ranks[run.tag()] = rank;
    if (run.next()) {
      std::push_heap(heap.begin(), heap.end(), later);
    } else {
      heap.pop_back();
    }
  }
  runs.clear();
  runs_.reset();
  if (!distinct_->flush()) fatal_error(ERR_DISK_IO);
  distinct_reader_ = std::make_unique<KeyReader>(*distinct_, 0, distinct_->size());
  return ranks;
}

bool KeySorter::next_distinct(std::uint8_t* key) {
  if (!distinct_reader_ || !distinct_reader_->next()) return false;
  const int length = distinct_reader_->length();
  copy_flipped(key, distinct_reader_->key(), length);
  std::memset(key + length, 0, static_cast<std::size_t>(key_length_ - length));
  return true;
}
