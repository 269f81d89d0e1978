// Tests of index files: the stored header block, open and close with the open flag, the
// slot table, refused headers, the node pool's reads, writes and evictions, node
// allocation, and damaged or failing files.
#include "engine/tree/index_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <vector>

#include "engine/tree/index_node.h"
#include "engine/tree/node_pool.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/index_image.h"
#include "tests/support/quit_double.h"

namespace {

using test_index::Bytes;
using test_index::IndexImage;
using test_index::read_file;
using test_index::write_file;

// A node image whose every byte after the fields is fill (a leaf with no entries).
Bytes node_bytes(std::uint8_t fill) {
  Bytes b(kNodeSize, fill);
  // Reading a node checks its count and is_branch, so the fields must be zero whatever fill is:
  // with 0x77 in them the count would be 0x7777, and the read would be fatal.
  std::memset(b.data(), 0, kNodeEntriesOffset);
  return b;
}

Bytes stored_node(const std::string& path, std::int32_t n) {
  Bytes file = read_file(path);
  // Block 0 is the header, so node n starts n blocks into the file, which must hold n + 1 blocks.
  // Reading the file directly bypasses the pool and shows what has really been written.
  auto start = file.begin() + static_cast<std::ptrdiff_t>(n) * kNodeSize;
  return Bytes(start, start + kNodeSize);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  // The iterator holds a descriptor of its own while it counts, so the result is of use in
  // comparing two calls, both of which include it, and not as an exact number.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

// Runs f, which must end the program with the fatal code; then clears db_error, as a new
// run of the program starts without it.
template <typename F>
void expect_fatal(std::int16_t code, F f, const char* what) {
  // Cleared beforehand too, so that a code left by an earlier step cannot pass for the one that f
  // should set.
  errors_reset();
  // The exception stands in for the end of the process, so slots and pool stay as the failure left
  // them. A test that goes on to other files calls ix_reset first.
  EXPECT_THROW(f(), ProgramEnded) << what;
  EXPECT_EQ(db_error, code) << what;
  errors_reset();
}

class IndexFileTest : public EngineTest {
 protected:
  std::string name_ = path("T.X11");

  // An index file whose nodes 1 to nodes hold node_bytes(n), opened; counters cleared.
  int open_with_nodes(int nodes, const std::string& name) {
    ix_create(name.c_str(), 15);
    int h = ix_open(name.c_str());
    ix_current = h;
    for (int n = 1; n <= nodes; ++n) {
      // A new file has no free chain, so nodes are handed out in order from 1.
      EXPECT_EQ(ix_alloc_node(), n);
      ix_write_node(n, node_bytes(static_cast<std::uint8_t>(n)).data());
    }
    // Closing writes the nodes out and releases the pool. After the second open the pool holds
    // none of them, so the first read of a node in a test is a miss.
    EXPECT_EQ(ix_close(h), 0);
    h = ix_open(name.c_str());
    ix_current = h;
    // Cleared after the open, whose own reads and writes of the header would otherwise be counted.
    ops_.reads = ops_.writes = 0;
    return h;
  }
  int open_with_nodes(int nodes) { return open_with_nodes(nodes, name_); }

  void read_node(std::int32_t n, std::uint8_t fill_expected) {
    Bytes b(kNodeSize);
    ix_read_node(n, b.data());
    EXPECT_EQ(b, node_bytes(fill_expected)) << "node " << n;
  }
};

TEST_F(IndexFileTest, NewFileIsOneBlockWithItsHeader) {
  struct Case {
    int key_length;
    std::int16_t max_entries;
  };
  // An entry takes its key and a four-byte link. With a key of 15 bytes, 214 entries of 19 bytes
  // fill 4066 of a node's 4096 bytes, and one more would leave too little room for the node's
  // fields.
  for (Case c : {Case{4, 509}, Case{15, 214}, Case{155, 25}}) {
    ix_create(name_.c_str(), c.key_length);
    Bytes expected(kNodeSize, 0);
    // Key length lies at offset 4, max_entries at 6 and next_node at 12. The zeros elsewhere mean
    // no root, no leaves, no free nodes and a clear open flag. next_node starts at 1 because block
    // 0 is the header.
    fio::put16(expected.data() + 4, static_cast<std::int16_t>(c.key_length));
    fio::put16(expected.data() + 6, c.max_entries);
    fio::put32(expected.data() + 12, 1);
    EXPECT_EQ(read_file(name_), expected) << "key length " << c.key_length;
  }
}

// A replacement that a bulk build may still be writing when the program ends early is
// removed, its descriptor and slot left to the build; without background work it is closed.
TEST_F(IndexFileTest, AReplacementInUseByAWorkerIsRemovedAndLeftOpen) {
  // Static, so that the worker's function needs no capture and can be passed as a plain function
  // pointer; atomic, because two threads use it.
  static std::atomic<bool> released{false};
  ix_create(path("R.X21").c_str(), 15);
  const int h = ix_open_replacement(path("R.X21").c_str(), 15);
  ASSERT_GE(h, 0);
  const std::string temporary = path("R.X21") + kReplacementSuffix;
  ASSERT_TRUE(std::filesystem::exists(temporary));
  platform::Worker build;
  build.start(
      [](void*) {
        while (!released) usleep(1000);
      },
      nullptr);
  // The worker is still running here. Removing the name is harmless to it, but closing the
  // descriptor would free its number for another file while the build could still write through
  // it.
  ix_discard_replacements();
  EXPECT_FALSE(std::filesystem::exists(temporary));
  EXPECT_NE(ix_slots[h].fd, -1) << "left to the build";
  // The worker must have ended before the second call, which then finds no background work and
  // closes the slot.
  released = true;
  ASSERT_EQ(build.wait(), 0);
  ix_discard_replacements();
  EXPECT_EQ(ix_slots[h].fd, -1);
  EXPECT_TRUE(std::filesystem::exists(path("R.X21"))) << "the old file stays";
}

TEST_F(IndexFileTest, CreateReplacesAnOldFile) {
  // Three old blocks, so that a create that merely overwrote the first one would leave the file
  // too long.
  write_file(name_, Bytes(3 * kNodeSize, 0x55));
  ix_create(name_.c_str(), 155);
  EXPECT_EQ(read_file(name_).size(), static_cast<std::size_t>(kNodeSize));
}

TEST_F(IndexFileTest, HeaderEncodingIsLittleEndianAtItsOffsets) {
  // The 26 bytes all differ, so a swapped field or a wrong byte order shows. first_leaf starts at
  // offset 18, which is not a multiple of four, so copying a struct with ordinary alignment would
  // not give this layout.
  IndexHeader h{0x01020304, 0x0506, 0x0708, 0x090A0B0C, 0x0D0E0F10, 0x1112, 0x13141516, 0x1718191A};
  std::uint8_t b[kIndexHeaderSize];
  encode_index_header(h, b);
  const std::uint8_t expected[kIndexHeaderSize] = {
      0x04, 0x03, 0x02, 0x01, 0x06, 0x05, 0x08, 0x07, 0x0C, 0x0B, 0x0A, 0x09, 0x10,
      0x0F, 0x0E, 0x0D, 0x12, 0x11, 0x16, 0x15, 0x14, 0x13, 0x1A, 0x19, 0x18, 0x17};
  EXPECT_EQ(0, std::memcmp(b, expected, sizeof b));
  // Encoding the decoded header again compares the fields without looking at any padding in the
  // struct.
  IndexHeader back;
  decode_index_header(b, back);
  std::uint8_t again[kIndexHeaderSize];
  encode_index_header(back, again);
  EXPECT_EQ(0, std::memcmp(again, expected, sizeof again));
}

TEST_F(IndexFileTest, OpenSetsTheFlagOnDiskAndCloseClearsIt) {
  ix_create(name_.c_str(), 155);
  int h = ix_open(name_.c_str());
  ASSERT_EQ(h, 0);
  // The flag at offset 16 is on disk as soon as ix_open returns, so a run that ends without
  // closing leaves the file marked.
  EXPECT_EQ(fio::get16(read_file(name_).data() + 16), 1);
  EXPECT_EQ(ix_slots[h].cur_node, 0);
  EXPECT_EQ(ix_slots[h].header.key_length, 155);
  EXPECT_EQ(ix_close(h), 0);
  Bytes after = read_file(name_);
  EXPECT_EQ(fio::get16(after.data() + 16), 0);
  EXPECT_EQ(after.size(), static_cast<std::size_t>(kNodeSize));
  EXPECT_FALSE(ix_valid_handle(h));
  // Handle 0 was good until the close above; closing it twice is refused just like a number
  // outside the table.
  for (int bad : {-1, 0, 10}) EXPECT_EQ(ix_close(bad), -1) << bad;
}

TEST_F(IndexFileTest, AFlaggedFileIsRefusedUntouchedAndClosed) {
  ix_create(name_.c_str(), 155);
  Bytes flagged = read_file(name_);
  fio::put16(flagged.data() + 16, 1);
  write_file(name_, flagged);
  // Taken before the refused open, so that an equal count afterwards shows that its descriptor was
  // closed again.
  std::size_t descriptors = open_descriptors();
  ops_.writes = 0;
  EXPECT_EQ(ix_open(name_.c_str()), -1);
  EXPECT_EQ(ops_.writes, 0);
  EXPECT_EQ(read_file(name_), flagged);
  EXPECT_EQ(open_descriptors(), descriptors);
  ix_create(path("U.X12").c_str(), 15);
  EXPECT_EQ(ix_open(path("U.X12").c_str()), 0);  // the slot stayed free
}

TEST_F(IndexFileTest, AReadOnlyOpenReadsAnyFlagAndNeverWrites) {
  for (std::int16_t flag : {std::int16_t{0}, std::int16_t{1}}) {
    SCOPED_TRACE(flag);
    int h = open_with_nodes(2);
    // A normal close gives a finished file with flag 0; the flag to be tested is then put in by
    // hand.
    EXPECT_EQ(ix_close(h), 0);
    Bytes before = read_file(name_);
    fio::put16(before.data() + 16, flag);
    write_file(name_, before);
    ops_.writes = 0;
    h = ix_open_read_only(name_.c_str());
    ASSERT_NE(h, -1);
    ix_current = h;
    read_node(2, 2);
    EXPECT_EQ(ix_close(h), 0);
    EXPECT_EQ(ops_.writes, 0);
    EXPECT_EQ(read_file(name_), before);
  }
}

TEST_F(IndexFileTest, TenFilesAtMostAndAMissingFileKeepsItsSlotFree) {
  EXPECT_EQ(ix_open(path("missing").c_str()), -1);
  EXPECT_EQ(db_error, ENOENT);
  // Handles come from the lowest free slot. Had the failed open above kept slot 0, the first
  // handle here would be 1.
  for (int i = 0; i < kMaxIndexFiles; ++i) {
    std::string name = path("F" + std::to_string(i));
    ix_create(name.c_str(), 15);
    EXPECT_EQ(ix_open(name.c_str()), i);
  }
  ix_create(path("extra").c_str(), 15);
  EXPECT_EQ(ix_open(path("extra").c_str()), -1);
  // The refusal must come before the flag is written. A file marked open without a slot to close
  // it would be refused by later opens as well.
  EXPECT_EQ(fio::get16(read_file(path("extra")).data() + 16), 0);
  EXPECT_EQ(ix_close(3), 0);
  EXPECT_EQ(ix_open(path("extra").c_str()), 3);
}

struct Damage {
  const char* what;
  void (*damage)(Bytes&);
};

TEST_F(IndexFileTest, HeadersThatCannotBeRightAreRefused) {
  // The good header has next_node 2, so root 3, first_leaf 2 and free_head 2 lie outside its
  // nodes. A key of 155 bytes gives 25 entries, which 26 contradicts. A file of kIndexHeaderSize
  // bytes has its whole header but not a whole block, and is refused too.
  const Damage cases[] = {
      {"empty file", [](Bytes& b) { b.clear(); }},
      {"shorter than the header", [](Bytes& b) { b.resize(20); }},
      {"shorter than one block", [](Bytes& b) { b.resize(kIndexHeaderSize); }},
      {"key length 0", [](Bytes& b) { fio::put16(b.data() + 4, 0); }},
      {"key length 156", [](Bytes& b) { fio::put16(b.data() + 4, 156); }},
      {"max_entries not the key's", [](Bytes& b) { fio::put16(b.data() + 6, 26); }},
      {"next_node 0", [](Bytes& b) { fio::put32(b.data() + 12, 0); }},
      {"root beyond next_node", [](Bytes& b) { fio::put32(b.data() + 0, 3); }},
      {"first_leaf beyond next_node", [](Bytes& b) { fio::put32(b.data() + 18, 2); }},
      {"last_leaf negative", [](Bytes& b) { fio::put32(b.data() + 22, -1); }},
      {"free_head at next_node", [](Bytes& b) { fio::put32(b.data() + 8, 2); }},
      {"root without leaves", [](Bytes& b) { fio::put32(b.data() + 18, 0); }},
  };
  IndexImage good(155);
  good.build(test_index::leaf({{"A", 1}}));  // root, first and last leaf 1; next_node 2
  for (const Damage& c : cases) {
    Bytes bytes = good.file();
    c.damage(bytes);
    write_file(name_, bytes);
    std::size_t descriptors = open_descriptors();
    EXPECT_EQ(ix_open(name_.c_str()), -1) << c.what;
    EXPECT_EQ(read_file(name_), bytes) << c.what;
    EXPECT_EQ(open_descriptors(), descriptors) << c.what;
  }
  // The undamaged image opens, so the refusals came from the damage; it gets handle 0, so none of
  // them kept a slot.
  good.write(name_);
  EXPECT_EQ(ix_open(name_.c_str()), 0);
}

TEST_F(IndexFileTest, PoolSizeFollowsFreeMemory) {
  struct Case {
    std::uint64_t free_bytes;
    int previous;
    int size;
  };
  // The cap, 14,000 buffers, is reached with 14,001 buffers' worth above 32 KB.
  const std::uint64_t at_cap = 32768 + 14001ull * kNodeSize;
  // The size is the number of whole blocks above 32 KB, less one: 200000 - 32768 = 167232 bytes
  // hold 40 blocks of 4096, which gives 39. Up to 49152 bytes the previous size is kept, be it 5
  // or 7. One byte more gives 4 - 1 = 3, the smallest size the rule computes.
  for (Case c :
       {Case{0, 5, 5}, Case{49152, 5, 5}, Case{49152, 7, 7}, Case{49153, 5, 3}, Case{200000, 5, 39},
        Case{655360, 5, 151}, Case{at_cap - 1, 5, 13999}, Case{at_cap, 5, 14000},
        Case{at_cap + kNodeSize, 5, 14000}, Case{1ull << 40, 5, 14000}}) {
    EXPECT_EQ(ix_pool_size_for(c.free_bytes, c.previous), c.size) << c.free_bytes;
  }
  // Computing sizes has changed nothing: the pool still has its starting size and is not
  // allocated.
  EXPECT_EQ(pool_size, 5);
  EXPECT_EQ(pool_released, 1);
  ix_allocate_pool(200000);
  EXPECT_EQ(pool_size, 39);
  EXPECT_EQ(pool_released, 0);
  EXPECT_NE(ix_pool[38].data, nullptr);
  // A buffer past pool_size has no memory behind it, so loops over ix_pool must stop at pool_size.
  EXPECT_EQ(ix_pool[39].data, nullptr);
}

TEST_F(IndexFileTest, ALoweredCapBoundsEveryAllocationUntilTheReset) {
  // Without this cap the two amounts below would give 39 and 14000 buffers.
  ix_set_pool_cap(7);
  for (std::uint64_t free_bytes : {200000ull, 1ull << 40}) {
    ix_allocate_pool(free_bytes);
    EXPECT_EQ(pool_size, 7) << free_bytes;
  }
  ix_set_pool_cap(1);
  ix_allocate_pool(200000);
  EXPECT_EQ(pool_size, 3) << "never below what the sizing rule gives";
  // The reset drops the lowered cap along with the pool, so the next allocation follows the free
  // memory again.
  ix_reset();
  ix_allocate_pool(200000);
  EXPECT_EQ(pool_size, 39);
}

TEST_F(IndexFileTest, ThePoolIsAllocatedAtOpenAndReleasedAtClose) {
  ix_create(name_.c_str(), 15);
  int h = ix_open(name_.c_str());
  EXPECT_EQ(pool_released, 0);
  EXPECT_GE(pool_size, 3);
  EXPECT_NE(ix_pool[0].data, nullptr);
  ix_close(h);
  EXPECT_EQ(pool_released, 1);
  EXPECT_EQ(ix_pool[0].data, nullptr);
}

TEST_F(IndexFileTest, RepeatedReadsAndReadsAfterWritesStayInThePool) {
  open_with_nodes(3);
  read_node(1, 1);
  read_node(1, 1);
  EXPECT_EQ(ops_.reads, 1);
  // A write supplies the whole node, so a node missing from the pool need not be read first, and
  // the count of reads stays at 1.
  ix_write_node(2, node_bytes(0x77).data());
  read_node(2, 0x77);
  EXPECT_EQ(ops_.reads, 1);
  EXPECT_EQ(ops_.writes, 0);
  EXPECT_EQ(stored_node(name_, 2), node_bytes(2));  // nothing reached the file yet
}

TEST_F(IndexFileTest, TheLeastRecentlyUsedBufferIsEvictedAndWrittenOnlyWhenDirty) {
  open_with_nodes(5);
  // 50000 - 32768 = 17232 bytes hold four whole blocks, and one less makes three buffers. The old
  // pool has nothing dirty to lose.
  ix_allocate_pool(50000);  // three empty buffers
  ASSERT_EQ(pool_size, 3);
  read_node(1, 1);
  read_node(2, 2);
  read_node(3, 3);
  read_node(1, 1);
  read_node(4, 4);  // evicts node 2, clean: no write
  EXPECT_EQ(ops_.reads, 4);
  EXPECT_EQ(ops_.writes, 0);
  read_node(1, 1);
  read_node(3, 3);
  EXPECT_EQ(ops_.reads, 4);
  // This takes node 1's buffer, although node 4 was used less recently. Ages grow at misses alone,
  // and nodes 1, 4 and 3 have all been used since the last miss, so they tie and the
  // lowest-numbered buffer goes.
  read_node(2, 2);  // a miss again
  EXPECT_EQ(ops_.reads, 5);

  ix_write_node(3, node_bytes(0x33).data());  // dirty; the pool holds 2, 4 and 3
  read_node(5, 5);                            // evicts 4
  read_node(1, 1);                            // evicts 2
  EXPECT_EQ(ops_.writes, 0);
  // Before this miss the ages are 0 for node 1, 1 for node 5 and 2 for node 3, so the dirty node 3
  // is the oldest.
  read_node(4, 4);  // evicts 3, written first
  EXPECT_EQ(ops_.writes, 1);
  EXPECT_EQ(stored_node(name_, 3), node_bytes(0x33));
  // Node 3 was evicted just now, so this reads back from the file what the eviction wrote.
  read_node(3, 0x33);
}

// The victim is the buffer whose last use lies most victim choices back, the lowest-numbered
// one among equals. A model of that aging rule, run beside the pool on random reads and
// writes, holds the same node in every buffer with the same age and dirty flag, and the
// file sees the same reads and writes.
TEST_F(IndexFileTest, VictimsFollowTheAgingRuleOnRandomTraffic) {
  constexpr int kNodes = 24;
  struct ModelBuffer {
    std::int32_t node = 0;
    std::uint64_t age = 0;
    bool dirty = false;
  };
  for (int buffers : {3, 7, 16}) {
    int h = open_with_nodes(kNodes);
    // The extra byte matters for 3 buffers: four blocks above 32 KB are 49152 bytes, at which the
    // sizing rule would keep the previous size, and 49153 gives 3.
    ix_allocate_pool(32768 + static_cast<std::uint64_t>(buffers + 1) * kNodeSize + 1);
    ASSERT_EQ(pool_size, buffers);
    std::vector<ModelBuffer> model(static_cast<std::size_t>(buffers));
    std::vector<std::uint8_t> fill(kNodes + 1);  // what each node holds now
    for (int n = 1; n <= kNodes; ++n)
      fill[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(n);
    int reads = 0;
    int writes = 0;
    std::uint32_t random = 7u + static_cast<std::uint32_t>(buffers);
    for (int step = 0; step < 2000; ++step) {
      // Unsigned overflow wraps by definition, so the fixed seed gives the same traffic in each
      // run. The draws below shift the value because the low bits of such a generator repeat in
      // short cycles.
      random = random * 1103515245u + 12345u;
      // Few nodes most of the time, so that hits, misses and ties all come up.
      const std::int32_t n =
          1 + static_cast<std::int32_t>((random >> 16) % (step % 5 == 0 ? kNodes : buffers + 2));
      const bool write = (random >> 8) % 3 == 0;
      auto held = std::find_if(model.begin(), model.end(),
                               [&](const ModelBuffer& m) { return m.node == n; });
      // At a miss the buffers all age by one before the choice. max_element returns the first of
      // equal maxima, which is the lowest-numbered buffer. Empty buffers, with node 0, age like
      // the others, so a fresh pool fills from buffer 0 upwards.
      if (held == model.end()) {
        for (ModelBuffer& m : model) ++m.age;
        held = std::max_element(
            model.begin(), model.end(),
            [](const ModelBuffer& a, const ModelBuffer& b) { return a.age < b.age; });
        // Both counts are settled before the buffer is overwritten: a dirty victim costs a write,
        // and the new node costs a read unless it is about to be written whole.
        if (held->dirty) ++writes;
        if (!write) ++reads;
        *held = {n, 0, false};
      }
      // A hit sets this one age to 0 and leaves the rest alone, which is how buffers used between
      // the same two misses come to tie.
      held->age = 0;
      if (write) {
        held->dirty = true;
        // The step is cut to a byte, so step 300 fills with 44. That does no harm, as the model
        // and the written node get the same value.
        fill[static_cast<std::size_t>(n)] = static_cast<std::uint8_t>(step);
        ix_write_node(n, node_bytes(static_cast<std::uint8_t>(step)).data());
      } else {
        read_node(n, fill[static_cast<std::size_t>(n)]);
      }
      // Comparing after each step makes a failure name the first step at which pool and model
      // part.
      for (int i = 0; i < buffers; ++i) {
        const ModelBuffer& m = model[static_cast<std::size_t>(i)];
        ASSERT_EQ(ix_pool[i].node, m.node) << "buffer " << i << " at step " << step;
        ASSERT_EQ(ix_buffer_age(i), m.age) << "buffer " << i << " at step " << step;
        ASSERT_EQ(ix_pool[i].dirty == 1, m.dirty) << "buffer " << i << " at step " << step;
      }
      ASSERT_EQ(ops_.reads, reads) << "step " << step;
      ASSERT_EQ(ops_.writes, writes) << "step " << step;
    }
    // Closing writes out the nodes that are still dirty, so the file must then hold the last fill
    // of every node, whether an eviction or the close put it there.
    ix_close(h);
    for (int n = 1; n <= kNodes; ++n) {
      EXPECT_EQ(stored_node(name_, n), node_bytes(fill[static_cast<std::size_t>(n)])) << n;
    }
  }
}

TEST_F(IndexFileTest, ClosingOneFileWritesTheDirtyNodesOfEveryFile) {
  std::string other = path("U.X12");
  int a = open_with_nodes(2);
  int b = open_with_nodes(2, other);
  // The two files share one pool, and ix_current says whose node a number means.
  ix_current = b;
  ix_write_node(2, node_bytes(0xB2).data());
  ix_current = a;
  ix_write_node(1, node_bytes(0xA1).data());
  // The close releases the shared pool, so dirty nodes of the other file must be written as well,
  // or their changes would be lost.
  EXPECT_EQ(ix_close(a), 0);
  EXPECT_EQ(stored_node(other, 2), node_bytes(0xB2));
  EXPECT_EQ(stored_node(name_, 1), node_bytes(0xA1));
  EXPECT_EQ(fio::get16(read_file(other).data() + 16), 1);  // still open
  // The still open file can go on: the pool comes back and its node is read from disk.
  ix_current = b;
  ops_.reads = 0;
  read_node(2, 0xB2);
  EXPECT_EQ(ops_.reads, 1);
}

TEST_F(IndexFileTest, CloseWritesTheHeaderChangedInMemory) {
  ix_create(name_.c_str(), 155);
  int h = ix_open(name_.c_str());
  EXPECT_EQ(ix_alloc_node(), 1);
  ix_write_node(1, node_bytes(0).data());
  // Handing out node 1 has raised next_node to 2 in memory; these fields now name the node as root
  // and sole leaf.
  ix_header().root = ix_header().first_leaf = ix_header().last_leaf = 1;
  EXPECT_EQ(fio::get32(read_file(name_).data() + 12), 1);  // only in memory so far
  ix_close(h);
  Bytes file = read_file(name_);
  // One block for the header and one for node 1, which was still in the pool until the close.
  ASSERT_EQ(file.size(), 2u * kNodeSize);
  IndexHeader stored;
  decode_index_header(file.data(), stored);
  EXPECT_EQ(stored.next_node, 2);
  EXPECT_EQ(stored.root, 1);
  EXPECT_EQ(stored.open_flag, 0);
}

TEST_F(IndexFileTest, AllocationAppendsAndReusesFreedNodesFirst) {
  ix_create(name_.c_str(), 15);
  ix_open(name_.c_str());
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(ix_alloc_node(), n);
    ix_write_node(n, node_bytes(0).data());
  }
  // Release node 2 as deletion does: zeroed, linked in front of the chain.
  Bytes freed(kNodeSize, 0);
  // The parent field of a free node holds the number of the next free one. free_head is 0 at this
  // point, so node 2 also ends the chain.
  set_node_parent(freed.data(), ix_header().free_head);
  ix_write_node(2, freed.data());
  ix_header().free_head = 2;
  EXPECT_EQ(ix_alloc_node(), 2);
  EXPECT_EQ(ix_header().free_head, 0);
  // With the chain used up, numbers come from next_node again: 4 is handed out and next_node
  // becomes 5.
  EXPECT_EQ(ix_alloc_node(), 4);
  EXPECT_EQ(ix_header().next_node, 5);
}

TEST_F(IndexFileTest, NodeNumbersAndShortBlocksAreFatal) {
  IndexImage image(155);
  image.build(test_index::leaf({{"A", 1}}));
  image.add_free_node();  // node 2, made to name itself below
  image.add_free_node();  // node 3, links to 2
  set_node_parent(image.node(2), 2);
  image.bytes.resize(image.bytes.size() + 10);  // a piece of node 4
  // This brings node 4 into range although the file holds ten bytes of it, so the range check lets
  // it through and the short read has to be caught. Of the other numbers read below, 0 and -3 lie
  // under the range and 5 is the first above it.
  image.header.next_node = 5;
  image.write(name_);
  ix_current = ix_open(name_.c_str());
  Bytes b(kNodeSize);
  for (std::int32_t n : {0, -3, 5, 4}) {
    expect_fatal(
        ERR_INDEX_CORRUPT, [&] { ix_read_node(n, b.data()); }, "read");
  }
  for (std::int32_t n : {0, 6}) {
    expect_fatal(
        ERR_INDEX_CORRUPT, [&] { ix_write_node(n, b.data()); }, "write");
  }
  ix_header().free_head = 3;
  // Node 3 is a good free node and hands the head on to node 2. As node 2 names itself, taking it
  // would leave it at the head, to be given out again and again.
  EXPECT_EQ(ix_alloc_node(), 3);
  expect_fatal(
      ERR_INDEX_CORRUPT, [&] { ix_alloc_node(); }, "free chain names itself");
  // Node 1 is the root leaf and has an entry; handing it out as free would let new contents
  // replace the tree.
  ix_header().free_head = 1;
  expect_fatal(
      ERR_INDEX_CORRUPT, [&] { ix_alloc_node(); }, "free chain into the tree");
}

TEST_F(IndexFileTest, NodeFieldsThatCannotBeRightAreFatal) {
  const Damage cases[] = {
      {"count above max_entries", [](Bytes& n) { set_node_count(n.data(), 26); }},
      {"negative count", [](Bytes& n) { set_node_count(n.data(), -1); }},
      {"is_branch 2", [](Bytes& n) { set_node_is_branch(n.data(), 2); }},
  };
  for (const Damage& c : cases) {
    IndexImage image(155);
    image.build(test_index::leaf({{"A", 1}}));
    Bytes node(image.node(1), image.node(1) + kNodeSize);
    c.damage(node);
    std::copy(node.begin(), node.end(), image.node(1));
    image.write(name_);
    // The slot of the previous case is still open after its fatal read. The reset drops it without
    // writing, so the image just stored stays as it is and the pool starts empty.
    ix_reset();
    ix_current = ix_open(name_.c_str());
    // The pattern shows whether a refused read has touched the caller's buffer.
    Bytes b(kNodeSize, 0xEE);
    expect_fatal(
        ERR_INDEX_CORRUPT, [&] { ix_read_node(1, b.data()); }, c.what);
    EXPECT_EQ(b, Bytes(kNodeSize, 0xEE)) << c.what;
    // The refused node is not kept in the pool as if it were good.
    expect_fatal(
        ERR_INDEX_CORRUPT, [&] { ix_read_node(1, b.data()); }, c.what);
  }
}

TEST_F(IndexFileTest, WritesThatCannotCompleteAreFatal) {
  ix_create(name_.c_str(), 15);
  // Write 1 from here is the header that ix_open stores with its flag set.
  ops_.writes = 0;
  ops_.fail_write_at = 1;
  expect_fatal(
      ERR_DISK_IO, [&] { ix_open(name_.c_str()); }, "header at open");

  ix_reset();
  int h = open_with_nodes(1);
  ix_write_node(1, node_bytes(9).data());
  // This aims at the next write: the close writes the dirty node 1 before the header.
  ops_.fail_write_at = ops_.writes + 1;
  expect_fatal(
      ERR_DISK_IO, [&] { ix_close(h); }, "node write-back at close");

  ix_reset();
  // 0 turns the failure off, so that it cannot hit the writes that set up the next file.
  ops_.fail_write_at = 0;
  h = open_with_nodes(1);
  // The counter has just been cleared and no node is dirty, so write 1 is the header.
  ops_.short_write_at = 1;  // half, then nothing more
  expect_fatal(
      ERR_DISK_IO, [&] { ix_close(h); }, "header at close");

  ix_reset();
  ops_.short_write_at = 0;
  // Counted afresh, so that the block written by ix_create is number 1.
  ops_.writes = 0;
  ops_.fail_write_at = 1;
  expect_fatal(
      ERR_DISK_IO, [&] { ix_create(name_.c_str(), 15); }, "block at create");
  ops_.fail_write_at = 0;
  expect_fatal(
      ERR_DISK_IO, [&] { ix_create(path("no/such/dir").c_str(), 15); },
      "create in a missing directory");
}

TEST_F(IndexFileTest, AfterAFatalErrorOnlyUnchangedFilesAreClosedAsUsual) {
  // Disk full while an operation evicts a node: the tree may be half changed.
  ix_allocate_pool(50000);
  int a = open_with_nodes(4);
  int b = open_with_nodes(1, path("U.X12"));
  ix_allocate_pool(50000);
  ix_current = a;
  Bytes node(kNodeSize);
  ix_write_node(1, node_bytes(0x11).data());
  ix_write_node(2, node_bytes(0x22).data());
  ix_read_node(3, node.data());
  // The three buffers now hold nodes 1 and 2, both dirty, and node 3. Reading node 4 must evict
  // node 1, whose last use lies furthest back, and the write of that node is the one that fails.
  ops_.writes = 0;
  ops_.fail_write_at = 1;
  // Not done through expect_fatal, which would clear db_error; the closes below have to run with
  // the error still set.
  EXPECT_THROW(ix_read_node(4, node.data()), ProgramEnded);
  ASSERT_EQ(db_error, ERR_DISK_IO);
  // The quit routine closes the tables.
  ops_.fail_write_at = 0;
  // Both closes return 0, but they differ on disk. The changed file gets neither its nodes nor its
  // header written, so its flag stays 1 and the next open refuses it. The unchanged one gets its
  // flag cleared and can be opened again.
  EXPECT_EQ(ix_close(a), 0);
  EXPECT_EQ(ix_close(b), 0);
  EXPECT_EQ(ops_.writes, 2);  // the failed one, then the unchanged file's header
  EXPECT_FALSE(ix_valid_handle(a));
  EXPECT_EQ(pool_released, 1);
  EXPECT_EQ(fio::get16(read_file(name_).data() + 16), 1);
  EXPECT_EQ(ix_open(name_.c_str()), -1);
  // Node 2 was dirty with 0x22 in the pool, and the file still has the old bytes.
  EXPECT_EQ(stored_node(name_, 2), node_bytes(2));
  EXPECT_EQ(fio::get16(read_file(path("U.X12")).data() + 16), 0);
  EXPECT_NE(ix_open(path("U.X12").c_str()), -1);
}

TEST_F(IndexFileTest, ResetClosesEverythingWithoutWriting) {
  int h = open_with_nodes(1);
  ix_write_node(1, node_bytes(0x42).data());
  // The dirty node is dropped and the flag stays set, which leaves the file as a run that ended
  // early would leave it; the last open here refuses it for that.
  ix_reset();
  EXPECT_EQ(ops_.writes, 0);
  EXPECT_FALSE(ix_valid_handle(h));
  EXPECT_EQ(pool_released, 1);
  EXPECT_EQ(pool_size, 5);
  EXPECT_EQ(fio::get16(read_file(name_).data() + 16), 1);  // left marked open
  EXPECT_EQ(ix_open(name_.c_str()), -1);
}

TEST_F(IndexFileTest, PeekSeesThePoolsCopyWithoutTouchingThePool) {
  int h = open_with_nodes(2);
  ix_write_node(1, node_bytes(0x61).data());
  Bytes b(kNodeSize);
  // The changed node 1 is still in the pool alone, so the pool's copy has to win over the older
  // one in the file.
  EXPECT_TRUE(ix_peek_node(h, 1, b.data()));
  EXPECT_EQ(b, node_bytes(0x61));
  EXPECT_TRUE(ix_peek_node(h, 2, b.data()));
  EXPECT_EQ(b, node_bytes(2));
  // Node 3 was not handed out. The peek says so by its result, where ix_read_node would end the
  // program.
  EXPECT_FALSE(ix_peek_node(h, 3, b.data()));
  // Node 2 was read from the file for the peek and took no buffer, so nothing was evicted for it.
  for (int i = 0; i < pool_size; ++i) EXPECT_NE(ix_pool[i].node, 2) << i;
}

}  // namespace
