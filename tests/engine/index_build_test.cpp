// The bulk index build against insertion one by one: the same file bytes and the same
// refusals for many shapes of key streams, with the keys merged in one range and in several
// side by side; the key sorter's ranks keep key order; nothing is left behind, and a failed
// write ends the program.
#include "engine/bulk/index_build.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine/bulk/key_sorter.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_insert.h"
#include "engine/tree/index_lookup.h"
#include "errors/errors.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/quit_double.h"

namespace {

enum class Shape {
  kText,         // text of random length over a few letters: shared prefixes, some repeats
  kFewDistinct,  // thirty keys over and over
  kAscending,
  kDescending,
  kOddBytes,  // zero, high and low bytes anywhere, keys that differ only after a zero
};

struct BuildCase {
  const char* name;
  int key_length;
  bool unique;
  Shape shape;
  int count;
  std::size_t run_bytes;  // small values make many runs
  int skip_every;         // every n-th entry left out (0: none)
};

void PrintTo(const BuildCase& c, std::ostream* out) {
  *out << c.name;
}

std::vector<std::string> make_keys(const BuildCase& c, std::mt19937& rng) {
  const auto kl = static_cast<std::size_t>(c.key_length);
  std::vector<std::string> keys;
  auto number_key = [&](std::uint32_t n) {
    std::string key(kl, '\0');
    const std::string text = std::to_string(1000000 + n);
    std::copy_n(text.begin(), std::min(text.size(), kl), key.begin());
    return key;
  };
  auto text_key = [&](const char* letters, int letter_count) {
    std::string key(kl, '\0');
    const std::size_t length = 1 + rng() % std::min<std::size_t>(kl, 24);
    for (std::size_t i = 0; i < length; ++i) key[i] = letters[rng() % letter_count];
    return key;
  };
  std::vector<std::string> few;
  for (int i = 0; i < 30; ++i) few.push_back(text_key("ABC", 3));
  const char odd[] = {'\0', '\x01', '\x7F', '\x80', '\x9A', '\xFF', 'A'};
  for (int i = 0; i < c.count; ++i) {
    switch (c.shape) {
      case Shape::kText:
        keys.push_back(text_key("ABCD\x8E", 5));
        break;
      case Shape::kFewDistinct:
        keys.push_back(few[rng() % few.size()]);
        break;
      case Shape::kAscending:
        keys.push_back(number_key(static_cast<std::uint32_t>(i)));
        break;
      case Shape::kDescending:
        keys.push_back(number_key(static_cast<std::uint32_t>(c.count - i)));
        break;
      case Shape::kOddBytes:
        keys.push_back(text_key(odd, 7));
        break;
    }
  }
  return keys;
}

const std::uint8_t* bytes(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string file_bytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BulkBuildTest : public EngineTest {
 protected:
  int open_new(const std::string& name, int key_length) {
    ix_create(path(name).c_str(), key_length);
    return ix_open(path(name).c_str());
  }
  // Builds the keys in bulk into an open index, entry i with address i + 1, with threads
  // sorters of runs and up to threads key ranges merged side by side, writing windows of
  // window_bytes where they fit (in key order for 0), each filled by fillers side by side;
  // the model must keep within the index's memory bound.
  void build_in_bulk(int handle, const std::vector<std::string>& keys, std::size_t run_bytes,
                     bool unique, const std::vector<bool>* skip = nullptr,
                     std::vector<bool>* refused = nullptr, int threads = 1,
                     std::size_t window_bytes = IndexBuild::kWriteWindowBytes, int fillers = 1) {
    std::vector<RecAddr> addresses(keys.size());
    std::iota(addresses.begin(), addresses.end(), 1);
    IndexBuild build(handle, path("").c_str(), run_bytes, threads);
    for (const std::string& key : keys) build.add(bytes(key));
    build.rank(threads);
    build.insert(addresses.data(), unique, skip, refused);
    EXPECT_LE(build.memory_after_insert(),
              IndexBuild::memory_bound(keys.size(), build.max_entries()));
    build.write(window_bytes, fillers);
  }
};

class IndexBuildTest : public BulkBuildTest, public testing::WithParamInterface<BuildCase> {};

TEST_P(IndexBuildTest, WritesTheBytesOfInsertionOneByOne) {
  const BuildCase& c = GetParam();
  std::mt19937 rng(static_cast<unsigned>(c.count * 31 + c.key_length));
  const std::vector<std::string> keys = make_keys(c, rng);
  const auto n = keys.size();
  std::vector<bool> skip(n);
  for (std::size_t i = 0; c.skip_every != 0 && i < n; i += static_cast<std::size_t>(c.skip_every)) {
    skip[i] = true;
  }

  const int one_by_one = open_new("ONE.X11", c.key_length);
  std::vector<bool> refused_one(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (skip[i]) continue;
    refused_one[i] =
        ix_insert(one_by_one, bytes(keys[i]), static_cast<RecAddr>(i + 1), c.unique) != 0;
  }
  ix_close(one_by_one);

  const std::string want = file_bytes(path("ONE.X11"));
  // Sorters and merge ranges at most, and how the nodes are written: in one window, in
  // windows of one node or of a few, filled side by side, in one pass in key order (no
  // window).
  struct Way {
    int threads;
    std::size_t window_bytes;
    int fillers;
  };
  const Way ways[] = {
      {1, IndexBuild::kWriteWindowBytes, 1}, {3, kNodeSize, 3}, {5, 7 * kNodeSize, 4}, {8, 0, 1}};
  for (const auto& [threads, window, fillers] : ways) {
    SCOPED_TRACE(testing::Message() << threads << " sorters, merge ranges at most, windows of "
                                    << window / kNodeSize << " nodes, " << fillers << " fillers");
    const std::string name = "BULK" + std::to_string(threads) + ".X11";
    const int bulk = open_new(name, c.key_length);
    std::vector<bool> refused_bulk(n);
    build_in_bulk(bulk, keys, c.run_bytes, c.unique, c.skip_every != 0 ? &skip : nullptr,
                  &refused_bulk, threads, window, fillers);
    ix_close(bulk);

    EXPECT_EQ(refused_bulk, refused_one);
    if (c.unique && c.skip_every == 0) {
      const int ranked_handle = open_new("RANKED" + std::to_string(threads) + ".X11", c.key_length);
      IndexBuild ranked(ranked_handle, path("").c_str(), c.run_bytes, threads);
      for (const std::string& key : keys) ranked.add(bytes(key));
      ranked.rank(threads);
      std::vector<bool> repeats(n);
      ranked.mark_repeats(repeats);
      EXPECT_EQ(repeats, refused_one) << "the refusals told by the ranks alone";
      ix_close(ranked_handle);
    }
    const std::string got = file_bytes(path(name));
    ASSERT_EQ(got.size(), want.size());
    const auto differ = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_TRUE(differ.first == got.end())
        << "first difference at byte " << (differ.first - got.begin()) << " (node "
        << (differ.first - got.begin()) / kNodeSize << ")";
  }
}

constexpr std::size_t kManyRuns = 4096;
constexpr std::size_t kOneRun = 1 << 22;

INSTANTIATE_TEST_SUITE_P(
    Shapes, IndexBuildTest,
    testing::Values(BuildCase{"Text155Unique", 155, true, Shape::kText, 20000, kManyRuns, 0},
                    BuildCase{"Text155Equal", 155, false, Shape::kText, 20000, kManyRuns, 0},
                    BuildCase{"Text15EqualOneRun", 15, false, Shape::kText, 20000, kOneRun, 0},
                    BuildCase{"Few155Equal", 155, false, Shape::kFewDistinct, 8000, kManyRuns, 0},
                    BuildCase{"Few155Unique", 155, true, Shape::kFewDistinct, 3000, kManyRuns, 0},
                    BuildCase{"Ascending155", 155, true, Shape::kAscending, 12000, kManyRuns, 0},
                    BuildCase{"Descending15", 15, true, Shape::kDescending, 30000, kManyRuns, 0},
                    BuildCase{"Odd40Equal", 40, false, Shape::kOddBytes, 15000, kManyRuns, 0},
                    BuildCase{"Odd155Unique", 155, true, Shape::kOddBytes, 15000, kOneRun, 0},
                    BuildCase{"Text155EqualSkips", 155, false, Shape::kText, 10000, kManyRuns, 7},
                    BuildCase{"OneKey", 155, true, Shape::kText, 1, kManyRuns, 0},
                    BuildCase{"NoKeys", 15, true, Shape::kText, 0, kManyRuns, 0}),
    [](const testing::TestParamInfo<BuildCase>& param_info) {
      return std::string(param_info.param.name);
    });

class KeySorterTest : public EngineTest, public testing::WithParamInterface<int> {};

// Sorted by rank, neighbouring keys must compare as their ranks do, ranks must run from 0
// without gaps, and each distinct key must come back by its rank, however many sorters
// and key ranges (the parameter, at most) sort and merge side by side.
TEST_P(KeySorterTest, RanksKeepTheIndexOrder) {
  constexpr int kl = 20;
  std::mt19937 rng(7);
  const BuildCase c{"", kl, false, Shape::kOddBytes, 5000, 2048, 0};
  const std::vector<std::string> keys = make_keys(c, rng);
  KeySorter sorter(path("").c_str(), kl, 2048 * static_cast<std::size_t>(GetParam()), GetParam());
  for (const std::string& key : keys) sorter.add(bytes(key));
  ASSERT_EQ(sorter.count(), keys.size());
  const PagedArray<std::uint32_t> ranks = sorter.rank(GetParam());

  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ranks[a] < ranks[b]; });
  ASSERT_EQ(ranks[order[0]], 0u);
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::size_t a = order[i - 1], b = order[i];
    const int d = ix_compare_bytes(bytes(keys[a]), bytes(keys[b]), kl);
    ASSERT_LE(ranks[b] - ranks[a], 1u);
    ASSERT_EQ(d < 0, ranks[a] < ranks[b]) << "keys " << a << " and " << b;
    ASSERT_EQ(d == 0, ranks[a] == ranks[b]) << "keys " << a << " and " << b;
  }
  // Each distinct key by its rank: in rank order, then in an order that jumps back and on.
  std::vector<std::size_t> by_rank;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || ranks[order[i]] != ranks[order[i - 1]]) by_rank.push_back(order[i]);
  }
  std::vector<std::uint32_t> asked(by_rank.size());
  std::iota(asked.begin(), asked.end(), 0u);
  const std::size_t in_order = asked.size();
  for (std::uint32_t i = 0; i < in_order; ++i)
    asked.push_back(static_cast<std::uint32_t>(rng() % in_order));
  std::uint8_t key[kl];
  KeySorter::DistinctReader reader(sorter);
  for (const std::uint32_t rank : asked) {
    reader.key(rank, key);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(key), kl), keys[by_rank[rank]])
        << "rank " << rank;
  }
}

INSTANTIATE_TEST_SUITE_P(MergeRanges, KeySorterTest, testing::Values(1, 2, 5, 16));

TEST_F(BulkBuildTest, LeavesNoFileBehind) {
  const int handle = open_new("LEFT.X11", 155);
  std::mt19937 rng(3);
  const BuildCase c{"", 155, false, Shape::kText, 3000, 4096, 0};
  build_in_bulk(handle, make_keys(c, rng), 4096, false);
  ix_close(handle);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path(""))) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"LEFT.X11"});
}

// Every write of a build (temporary files and nodes alike), and every read (of the runs
// merged and of the keys the nodes take, on the threads that fill a window side by side too),
// made to fail in turn ends the program with the disk error.
TEST_F(BulkBuildTest, AFailedWriteOrReadEndsTheProgram) {
  struct Failing {
    const char* call;
    int CountingFileOps::*count;
    int CountingFileOps::*fail_at;
    int threads;
    std::size_t window_bytes;
    int fillers;
  };
  const Failing failings[] = {
      {"write", &CountingFileOps::writes, &CountingFileOps::fail_write_at, 1,
       IndexBuild::kWriteWindowBytes, 1},
      {"read", &CountingFileOps::reads, &CountingFileOps::fail_read_at, 2, 5 * kNodeSize, 4}};
  std::mt19937 rng(5);
  const BuildCase c{"", 155, true, Shape::kText, 2000, 4096, 0};
  const std::vector<std::string> keys = make_keys(c, rng);
  for (const Failing& f : failings) {
    for (int k = 1;; ++k) {
      ix_reset();
      errors_reset();
      const int handle = open_new("FAIL.X11", 155);
      ops_.*f.count = 0;
      ops_.*f.fail_at = k;
      bool ended = false;
      try {
        build_in_bulk(handle, keys, 4096, true, nullptr, nullptr, f.threads, f.window_bytes,
                      f.fillers);
      } catch (const ProgramEnded&) {
        ended = true;
      }
      ops_.*f.fail_at = 0;
      if (!ended) {
        ASSERT_GT(k, 3) << "a build without " << f.call << "s";
        break;
      }
      EXPECT_EQ(db_error, ERR_DISK_IO) << f.call << " " << k;
    }
  }
}

// A seam under which the first data sync fails, as on a disk that reports an error once.
class FirstSyncFails : public CountingFileOps {
 public:
  int fdatasync(int fd) override {
    if (!failed_.exchange(true)) {
      errno = EIO;
      return -1;
    }
    return CountingFileOps::fdatasync(fd);
  }

 private:
  std::atomic<bool> failed_{false};
};

// The nodes' sync runs in the background; its failure ends the program at the index's
// close, before the header that says the nodes are whole can be written.
TEST_F(BulkBuildTest, AFailedSyncOfTheNodesEndsTheProgramAtTheClose) {
  std::mt19937 rng(5);
  const BuildCase c{"", 155, true, Shape::kText, 2000, 4096, 0};
  const std::vector<std::string> keys = make_keys(c, rng);
  const int handle = open_new("SYNC.X11", 155);
  FirstSyncFails failing;
  fio::set_file_ops(&failing);
  build_in_bulk(handle, keys, 4096, true);
  EXPECT_THROW(ix_close(handle), ProgramEnded);
  fio::set_file_ops(&ops_);
  EXPECT_EQ(db_error, ERR_DISK_IO);
  const std::string bytes = file_bytes(path("SYNC.X11"));
  ASSERT_GE(bytes.size(), static_cast<std::size_t>(kIndexHeaderSize));
  IndexHeader header;
  decode_index_header(reinterpret_cast<const std::uint8_t*>(bytes.data()), header);
  EXPECT_EQ(header.open_flag, 1) << "the file still says it is open";
}

}  // namespace
