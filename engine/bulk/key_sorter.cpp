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
// Every so many keys of a run one is written whole and kept as a sample: where a merge of a
// key range starts reading the run, and what the ranges' bounds are chosen from.
constexpr std::size_t kSampleEvery = 1024;
// The read buffers of a merge's runs share kSpoolBuffer a run between its ranges, down to
// this much each.
constexpr std::size_t kLeastRunBuffer = 1 << 13;
// The read buffer of a DistinctReader's range, which reads on from where it is asked.
constexpr std::size_t kDistinctBuffer = 1 << 14;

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

// Spools and ranges are written by the merge's threads side by side, each its own: a cache
// line each, so that no two threads write the same line.
class alignas(64) KeySorter::Spool {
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
  SpoolReader(const Spool& spool, std::uint64_t begin, std::uint64_t end, std::size_t buffer_size)
      : fd_(spool.fd()),
        next_(begin),
        end_(end),
        size_(buffer_size),
        buffer_(new_array<std::uint8_t>(buffer_size)) {}

  bool at_end() const { return have_ == used_ && next_ == end_; }
  // The next n bytes (at most the buffer's size), read in as needed; a spool that ends short
  // of them is fatal.
  const std::uint8_t* peek(std::size_t n) {
    if (have_ - used_ < n) {
      std::memmove(buffer_.get(), buffer_.get() + used_, have_ - used_);
      have_ -= used_;
      used_ = 0;
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(size_ - have_, end_ - next_));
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
  // Goes on reading at offset begin of the spool, from the buffer when it holds it.
  void seek(std::uint64_t begin) {
    const std::uint64_t held = next_ - have_;  // the offset of the buffer's first byte
    if (begin >= held && begin <= next_) {
      used_ = static_cast<std::size_t>(begin - held);
    } else {
      next_ = begin;
      have_ = used_ = 0;
    }
  }

 private:
  int fd_;
  std::uint64_t next_, end_;
  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t have_ = 0, used_ = 0;
};

// Keys in key order, each with a 4-byte tag, encoded as: the count of the bytes it shares
// with the key before, the count of the rest, the tag, and the rest. Sorted keys share much.
class KeySorter::KeyEncoder {
 public:
  static constexpr std::size_t kLongest = 6 + kMaxKeyLength;
  // The bytes a key shares with the last one encoded, and that one's length (none and 0
  // after a restart).
  int shared(const std::uint8_t* bytes, int length) const {
    return ix_shared_prefix(bytes, last_, std::min(length, length_));
  }
  int length() const { return length_; }
  // Encodes the next key at out, which shares so many bytes with the last (shared); returns
  // the bytes written (at most kLongest).
  std::size_t encode(const std::uint8_t* bytes, int length, std::uint32_t tag, std::uint8_t* out,
                     int shared) {
    const auto rest = static_cast<std::size_t>(length - shared);
    out[0] = static_cast<std::uint8_t>(shared);
    out[1] = static_cast<std::uint8_t>(rest);
    std::memcpy(out + 2, &tag, 4);
    std::memcpy(out + 6, bytes + shared, rest);
    std::memcpy(last_ + shared, bytes + shared, rest);
    length_ = length;
    return 6 + rest;
  }
  std::size_t encode(const std::uint8_t* bytes, int length, std::uint32_t tag, std::uint8_t* out) {
    return encode(bytes, length, tag, out, shared(bytes, length));
  }
  // The next key is encoded whole, so that reading can start at it.
  void restart() { length_ = 0; }

 private:
  std::uint8_t last_[kMaxKeyLength];
  int length_ = 0;
};

// Reads the keys a KeyEncoder wrote on a stretch of a spool. A key that cannot be what was
// written (the spool came back changed) is fatal ERR_DISK_IO.
class KeySorter::KeyReader {
 public:
  // Reads [begin, end) of the spool, which starts with a key written whole.
  KeyReader(const Spool& spool, std::uint64_t begin, std::uint64_t end,
            std::size_t buffer_size = kSpoolBuffer)
      : reader_(spool, begin, end, buffer_size) {}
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
  // Goes on reading at offset begin, where a key written whole starts.
  void seek(std::uint64_t begin) {
    reader_.seek(begin);
    length_ = 0;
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

namespace {

// The least memory of a part: room for the longest key and a few more.
constexpr std::size_t kLeastPart = 1024;

// Sorters that the run memory holds parts for, one more part taking keys.
int sorters_for(std::size_t run_bytes, int sorters) {
  const auto most = static_cast<int>(std::max<std::size_t>(run_bytes / kLeastPart, 2) - 1);
  return std::clamp(sorters, 1, most);
}

}  // namespace

KeySorter::KeySorter(const char* directory, int key_length, std::size_t run_bytes, int sorters)
    : directory_(directory),
      key_length_(key_length),
      parts_(static_cast<std::size_t>(sorters_for(run_bytes, sorters) + 1)) {
  const std::size_t part_bytes = std::max(run_bytes / parts_.size(), kLeastPart);
  arena_size_ = part_bytes / 4 * 3;
  item_capacity_ = part_bytes / 4 / sizeof(Item);
  for (Part& part : parts_) {
    part.arena = new_array<std::uint8_t>(arena_size_);
    part.items = new_array<Item>(item_capacity_);
  }
  for (std::size_t l = 1; l < parts_.size(); ++l) {
    lanes_.push_back(std::make_unique<Lane>());
    lanes_.back()->sorter = this;
    lanes_.back()->part = static_cast<int>(l);
    lanes_.back()->runs = std::make_unique<Spool>(directory_);
  }
}

KeySorter::~KeySorter() = default;

std::size_t KeySorter::memory_for(std::size_t keys, int key_length, int sorters) {
  // A part's arena is three quarters of it, its items a quarter; a key takes its bytes and
  // one of length in the arena.
  const std::size_t arena = keys * (1 + static_cast<std::size_t>(key_length)) / 3 * 4;
  const std::size_t items = keys * sizeof(Item) * 4;
  const std::size_t part = std::max({arena, items, kLeastPart}) + 64;
  return part * static_cast<std::size_t>(std::max(sorters, 1) + 1);
}

void KeySorter::add(const std::uint8_t* key) {
  int length = key_length_;
  for (std::uint64_t word; length >= 8; length -= 8) {
    std::memcpy(&word, key + length - 8, 8);
    if (word != 0) break;
  }
  while (length > 0 && key[length - 1] == 0) --length;
  Part* part = &parts_[static_cast<std::size_t>(filling_)];
  if (part->arena_used + 1 + static_cast<std::size_t>(length) > arena_size_ >> run_shift_ ||
      part->item_count >= item_capacity_ >> run_shift_) {
    spill_run();
    part = &parts_[static_cast<std::size_t>(filling_)];
  }
  std::uint8_t* at = part->arena.get() + part->arena_used;
  at[0] = static_cast<std::uint8_t>(length);
  copy_flipped(at + 1, key, length);
  part->items[part->item_count++] = {chunk_at(stored_key(at), 0),
                                     static_cast<std::uint32_t>(part->arena_used), added_++};
  part->arena_used += 1 + static_cast<std::size_t>(length);
}

// Sorts items by their chunks from offset on: by the chunk they hold, then each group of
// equal chunks by the next chunk, until the keys differ or end.
void KeySorter::sort_items(const Part& part, Item* first, Item* last, int offset) const {
  std::sort(first, last, [](const Item& a, const Item& b) { return a.chunk < b.chunk; });
  const int next = offset + 8;
  if (next >= key_length_) return;
  const std::uint8_t* arena = part.arena.get();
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
      if (longer) sort_items(part, group, end, next);
    }
    group = end;
  }
}

// A sorter's routine: sorts the run of its part and appends it to its runs file, which
// nothing else writes meanwhile (nor changes which part it holds). A failed write is left
// for the owner to report.
void KeySorter::sort_run_in_background(void* lane) {
  Lane& l = *static_cast<Lane*>(lane);
  const KeySorter& s = *l.sorter;
  Part& h = l.sorter->parts_[static_cast<std::size_t>(l.part)];
  s.sort_items(h, h.items.get(), h.items.get() + h.item_count, 0);
  KeyEncoder encoder;
  std::uint8_t encoded[KeyEncoder::kLongest];
  h.written = true;
  h.samples.clear();
  for (std::size_t i = 0; i < h.item_count && h.written; ++i) {
    // The keys are read in sorted order, all over the arena: ask for them ahead.
    if (i + kAhead < h.item_count) __builtin_prefetch(h.arena.get() + h.items[i + kAhead].offset);
    const StoredKey key = stored_key(h.arena.get() + h.items[i].offset);
    if (i % kSampleEvery == 0) {
      encoder.restart();
      h.samples.push_back({l.runs->size(), static_cast<std::uint32_t>(i),
                           std::string(reinterpret_cast<const char*>(key.bytes),
                                       static_cast<std::size_t>(key.length))});
    }
    h.written =
        l.runs->put(encoded, encoder.encode(key.bytes, key.length, h.items[i].ordinal, encoded));
  }
  h.run_end = l.runs->size();
}

// Waits for the sorter; the run it had, if any, is then written and its part empty, which
// it gives back.
int KeySorter::collect_run(Lane& lane) {
  if (const std::int16_t code = lane.worker.wait()) fatal_error(code);
  if (!lane.sorting) return lane.part;
  Part& part = parts_[static_cast<std::size_t>(lane.part)];
  if (!part.written) fatal_error(ERR_DISK_IO);
  runs_written_.push_back({lane.runs.get(), lane.runs_end, part.run_end, std::move(part.samples)});
  lane.runs_end = part.run_end;
  part.item_count = 0;
  part.arena_used = 0;
  lane.sorting = false;
  return lane.part;
}

// The filling part's run goes to the next sorter in turn, once that sorter's run before is
// written, and the part it gives back takes the keys that follow.
void KeySorter::spill_run() {
  if (parts_[static_cast<std::size_t>(filling_)].item_count == 0) return;
  Lane& lane = *lanes_[next_lane_];
  next_lane_ = (next_lane_ + 1) % lanes_.size();
  const int empty = collect_run(lane);
  lane.part = filling_;
  lane.sorting = true;
  lane.worker.start(sort_run_in_background, &lane);
  filling_ = empty;
  if (run_shift_ > 0) --run_shift_;
}

void KeySorter::end_adding() {
  spill_run();
}

// A key range of the merge: the keys from lower on and below upper (a null bound: no bound).
// Its distinct keys go to a file of its own, ranked from the count of the keys below the
// range on, so that no two ranges share a rank; rank() closes the gaps once all are merged.
// Aligned as a spool is.
struct alignas(64) KeySorter::Range {
  const KeySorter* sorter;
  std::uint32_t* ranks;
  const Sample* lower;
  const Sample* upper;
  std::size_t buffer_size;  // a run's read buffer
  std::unique_ptr<Spool> distinct;
  std::vector<std::uint64_t> restarts;  // where the distinct keys written whole start
  std::uint32_t first_rank = 0;
  std::uint32_t distinct_count = 0;
};

namespace {

bool below(const std::uint8_t* key, int length, const KeySorter::Sample& bound) {
  return compare_trimmed(key, length, reinterpret_cast<const std::uint8_t*>(bound.key.data()),
                         static_cast<int>(bound.key.size())) < 0;
}
bool sample_below(const KeySorter::Sample& a, const KeySorter::Sample& b) {
  return below(reinterpret_cast<const std::uint8_t*>(a.key.data()), static_cast<int>(a.key.size()),
               b);
}

// The ranges ranked their keys from the count of the keys below them on: each rank moves
// down by what its range lies above the count of the distinct keys below it.
void close_rank_gaps(const std::vector<KeySorter::Range>& ranges, std::uint32_t* ranks,
                     std::uint32_t count) {
  std::vector<std::uint32_t> firsts, shifts;
  std::uint32_t distinct_below = 0;
  for (const KeySorter::Range& range : ranges) {
    if (range.distinct_count == 0) continue;
    firsts.push_back(range.first_rank);
    shifts.push_back(range.first_rank - distinct_below);
    distinct_below += range.distinct_count;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t shift = 0;
    for (std::size_t r = 0; r < firsts.size(); ++r)
      shift = ranks[i] >= firsts[r] ? shifts[r] : shift;
    ranks[i] -= shift;
  }
}

}  // namespace

// Bounds between ranges of about as many keys each, chosen from the samples of all runs.
std::vector<const KeySorter::Sample*> KeySorter::range_bounds(int ranges) const {
  std::vector<const Sample*> samples;
  for (const Run& run : runs_written_) {
    for (const Sample& sample : run.samples) samples.push_back(&sample);
  }
  std::vector<const Sample*> bounds;
  if (ranges < 2 || samples.size() < 2) return bounds;
  std::sort(samples.begin(), samples.end(),
            [](const Sample* a, const Sample* b) { return sample_below(*a, *b); });
  for (std::size_t r = 1; r < static_cast<std::size_t>(ranges); ++r) {
    const Sample* bound = samples[r * samples.size() / static_cast<std::size_t>(ranges)];
    if (bounds.empty() ? sample_below(*samples.front(), *bound)
                       : sample_below(*bounds.back(), *bound)) {
      bounds.push_back(bound);
    }
  }
  return bounds;
}

namespace {

// A tree of losers over n sources: winner() is the source that wins every match (less
// tells whether one source comes before another), and once the winner has moved on, replay
// plays its matches again, one a level, each node keeping the loser. A merge of k runs so
// compares log2(k) times a key, where a heap compares up to three times as often.
template <typename Less>
class LoserTree {
 public:
  LoserTree(std::size_t n, Less less) : n_(n), less_(less), nodes_(std::max<std::size_t>(n, 1)) {
    nodes_[0] = n <= 1 ? 0 : play(1);
  }
  std::size_t winner() const { return nodes_[0]; }
  void replay() {
    std::size_t winner = nodes_[0];
    for (std::size_t node = (winner + n_) / 2; node > 0; node /= 2) {
      if (less_(nodes_[node], winner)) std::swap(nodes_[node], winner);
    }
    nodes_[0] = winner;
  }

 private:
  // Plays the matches below node (the sources are the nodes n to 2n - 1): returns their
  // winner, each node left with its loser.
  std::size_t play(std::size_t node) {
    if (node >= n_) return node - n_;
    const std::size_t a = play(2 * node);
    const std::size_t b = play(2 * node + 1);
    const bool b_first = less_(b, a);
    nodes_[node] = b_first ? a : b;
    return b_first ? b : a;
  }

  std::size_t n_;
  Less less_;
  std::vector<std::size_t> nodes_;
};

}  // namespace

// Merges the keys of the range from every run: each run is read from its last sample below
// the range on, the keys below it passed over and counted.
void KeySorter::merge_range(Range& range) const {
  std::vector<KeyReader> runs;
  runs.reserve(runs_written_.size());
  // Where each run is read, and from where on a key of it may lie at or above the range's
  // upper bound: before the last sample below the bound, every key is below it.
  struct Place {
    std::uint64_t position;
    std::uint64_t check_from;
    bool ended;
  };
  std::vector<Place> places;
  std::uint64_t keys_below = 0;
  auto in_range = [&range](const KeyReader& run) {
    return range.upper == nullptr || below(run.key(), run.length(), *range.upper);
  };
  for (const Run& run : runs_written_) {
    if (run.samples.empty()) fatal_error(ERR_INCONSISTENT);
    auto from = run.samples.begin();
    if (range.lower != nullptr) {
      from = std::partition_point(run.samples.begin(), run.samples.end(),
                                  [&](const Sample& s) { return sample_below(s, *range.lower); });
      if (from != run.samples.begin()) --from;
    }
    std::uint64_t check_from = UINT64_MAX;
    if (range.upper != nullptr) {
      const auto to =
          std::partition_point(run.samples.begin(), run.samples.end(),
                               [&](const Sample& s) { return sample_below(s, *range.upper); });
      check_from = to == run.samples.begin() ? 0 : (to - 1)->position;
    }
    KeyReader& reader = runs.emplace_back(*run.file, from->offset, run.end, range.buffer_size);
    std::uint64_t position = from->position;
    bool more = reader.next();
    while (more && range.lower != nullptr && below(reader.key(), reader.length(), *range.lower)) {
      ++position;
      more = reader.next();
    }
    keys_below += position;
    places.push_back({position, check_from, !more || !in_range(reader)});
  }
  // An ended run comes after every other.
  auto first = [&runs, &places](std::size_t a, std::size_t b) {
    if (places[a].ended) return false;
    if (places[b].ended) return true;
    return compare_trimmed(runs[a].key(), runs[a].length(), runs[b].key(), runs[b].length()) < 0;
  };

  range.first_rank = static_cast<std::uint32_t>(keys_below);
  KeyEncoder distinct;
  std::uint8_t encoded[KeyEncoder::kLongest];
  bool merged = false;  // whether a key has been
  std::uint32_t rank = range.first_rank;
  if (runs.empty()) return;
  LoserTree tree(runs.size(), first);
  while (!places[tree.winner()].ended) {
    KeyReader& run = runs[tree.winner()];
    Place& place = places[tree.winner()];
    // Keys are held trimmed: a key is the last one again where it has all of its bytes.
    const int length = run.length();
    int shared = distinct.shared(run.key(), length);
    if (!merged || shared != length || length != distinct.length()) {
      if (merged) ++rank;
      merged = true;
      if (range.distinct_count++ % kRestartEvery == 0) {
        distinct.restart();
        shared = 0;
        range.restarts.push_back(range.distinct->size());
      }
      if (!range.distinct->put(encoded,
                               distinct.encode(run.key(), length, rank, encoded, shared))) {
        fatal_error(ERR_DISK_IO);
      }
    }
    if (run.tag() >= added_) fatal_error(ERR_DISK_IO);  // the spool came back changed
    range.ranks[run.tag()] = rank;
    ++place.position;
    place.ended = !run.next() || (place.position >= place.check_from && !in_range(run));
    tree.replay();
  }
  if (!range.distinct->flush()) fatal_error(ERR_DISK_IO);
}

PagedArray<std::uint32_t> KeySorter::rank(int threads) {
  spill_run();
  for (auto& lane : lanes_) {
    collect_run(*lane);
    if (!lane->runs->flush()) fatal_error(ERR_DISK_IO);
  }
  parts_.clear();
  PagedArray<std::uint32_t> ranks(added_);

  const std::vector<const Sample*> bounds = range_bounds(threads);
  std::vector<Range> ranges(bounds.size() + 1);
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    ranges[r].sorter = this;
    ranges[r].ranks = ranks.get();
    ranges[r].lower = r == 0 ? nullptr : bounds[r - 1];
    ranges[r].upper = r == bounds.size() ? nullptr : bounds[r];
    ranges[r].buffer_size = std::max(kSpoolBuffer / ranges.size(), kLeastRunBuffer);
    ranges[r].distinct = std::make_unique<Spool>(directory_);
  }
  if (ranges.size() == 1) {
    merge_range(ranges[0]);
  } else {
    std::vector<std::unique_ptr<platform::Worker>> workers;
    for (Range& range : ranges) {
      workers.push_back(std::make_unique<platform::Worker>());
      workers.back()->start(
          [](void* r) {
            Range& one = *static_cast<Range*>(r);
            one.sorter->merge_range(one);
          },
          &range);
    }
    if (const std::int16_t failed = platform::wait_for_all(workers)) fatal_error(failed);
    close_rank_gaps(ranges, ranks.get(), added_);
  }
  runs_written_.clear();
  lanes_.clear();
  std::uint32_t first = 0;
  for (Range& range : ranges) {
    if (range.distinct_count == 0) continue;
    Distinct& distinct = distinct_.emplace_back();
    distinct.spool = std::move(range.distinct);
    distinct.restarts = std::move(range.restarts);
    distinct.first = first;
    distinct.count = range.distinct_count;
    first += range.distinct_count;
  }
  return ranks;
}

// A key range's reader, made when the range is first read, and the rank of the key it holds
// (one below the range's first before the first key).
struct KeySorter::DistinctReader::Range {
  std::unique_ptr<KeyReader> reader;
  std::int64_t read_rank = -1;
};

KeySorter::DistinctReader::DistinctReader(const KeySorter& sorter)
    : sorter_(&sorter), ranges_(sorter.distinct_.size()) {}

KeySorter::DistinctReader::~DistinctReader() = default;
KeySorter::DistinctReader::DistinctReader(DistinctReader&&) noexcept = default;

void KeySorter::DistinctReader::key(std::uint32_t rank, std::uint8_t* key) {
  const std::vector<Distinct>& distinct = sorter_->distinct_;
  auto holds = [rank](const Distinct& d) { return rank >= d.first && rank - d.first < d.count; };
  if (last_ >= distinct.size() || !holds(distinct[last_])) {
    auto holding = std::upper_bound(distinct.begin(), distinct.end(), rank,
                                    [](std::uint32_t r, const Distinct& d) { return r < d.first; });
    if (holding == distinct.begin() || !holds(*(holding - 1))) fatal_error(ERR_INCONSISTENT);
    last_ = static_cast<std::size_t>(holding - 1 - distinct.begin());
  }
  const Distinct& keys = distinct[last_];
  Range& range = ranges_[last_];
  if (range.reader == nullptr) {
    range.reader = std::make_unique<KeyReader>(*keys.spool, 0, keys.spool->size(), kDistinctBuffer);
    range.read_rank = std::int64_t{keys.first} - 1;
  }
  KeyReader& reader = *range.reader;
  const std::uint32_t block = (rank - keys.first) / kRestartEvery;
  const std::int64_t block_first = keys.first + std::int64_t{block} * kRestartEvery;
  if (range.read_rank < block_first - 1 || range.read_rank > rank) {
    reader.seek(keys.restarts[block]);
    range.read_rank = block_first - 1;
  }
  for (; range.read_rank < rank; ++range.read_rank) {
    if (!reader.next()) fatal_error(ERR_DISK_IO);  // the spool came back short
  }
  const int length = reader.length();
  copy_flipped(key, reader.key(), length);
  std::memset(key + length, 0, static_cast<std::size_t>(sorter_->key_length_ - length));
}
