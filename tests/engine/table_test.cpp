// Tests of the table layer on a small two-index table: keys, adding and refusing, walking,
// updating, deleting, scanning, opening and closing, and refused calls.
#include "engine/table/table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/bulk/table_build.h"
#include "engine/tree/index_file.h"
#include "errors/errors.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/index_image.h"
#include "tests/support/quit_double.h"

namespace {

using test_index::Bytes;
using test_index::read_file;
using test_index::write_file;

// Table 0: a 40-byte record of name (9 characters and NUL at 0), tag (5 and NUL at 10) and
// a payload byte at 16. Index 1, unique: name then tag; index 2, duplicates: tag.
constexpr int kLength = 40;
// Table lists end with -1, so db_open opens table 0 alone.
constexpr std::int16_t kTables[] = {0, -1};

// The zero fill supplies the NULs. Copying at most 9 name bytes leaves byte 9 zero, and at most 5
// tag bytes leaves byte 15 zero, so a longer text is cut instead of running into the next field.
Bytes make_record(const std::string& name, const std::string& tag, std::uint8_t payload = 'p') {
  Bytes r(kLength, 0);
  std::memcpy(r.data(), name.data(), std::min<std::size_t>(name.size(), 9));
  std::memcpy(r.data() + 10, tag.data(), std::min<std::size_t>(tag.size(), 5));
  r[16] = payload;
  return r;
}

// Depends on the descriptor of table 0, so it works only after SetUp has filled it. It returns the
// whole buffer with its zero fill; callers that want the key bytes alone must cut it to the key
// length.
Bytes key_of(int n, const Bytes& record) {
  std::uint8_t key[kKeyBufferSize];
  db_build_key(0, n, record.data(), key);
  return Bytes(key, key + kKeyBufferSize);
}

// SetUp describes table 0 in the global table list and creates an empty record file and two empty
// indexes, but opens nothing. Each test calls open() itself, so a test can first damage, remove or
// replace a file.
class TableTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The table layer puts this prefix directly in front of each file name, so it has to be the
    // test directory as path() spells it.
    prefix_ = path("");
    TableDescriptor& d = db_tables[0];
    d = TableDescriptor{};
    d.record_length = kLength;
    std::strcpy(d.record_file, "T.D01");
    std::strcpy(d.index_files[0], "T.X11");
    std::strcpy(d.index_files[1], "T.X12");
    // The longest key of index 1 is 9 name bytes plus 5 tag bytes, as the NULs are not part of a
    // key; index 2 holds the tag alone.
    d.key_lengths[0] = 14;
    d.key_lengths[1] = 5;
    // A segment list gives the record offsets where the key's texts start, in key order, ended by
    // -1.
    const std::int16_t first[] = {0, 10, -1};
    const std::int16_t second[] = {10, -1};
    std::memcpy(d.key_segments[0], first, sizeof first);
    std::memcpy(d.key_segments[1], second, sizeof second);
    df_create(path("T.D01").c_str(), kLength);
    db_create_indexes(prefix_.c_str(), 0);
  }
  void TearDown() override {
    // The table list is global, so the entry is cleared lest a later test find table 0 still
    // described.
    db_tables[0] = TableDescriptor{};
    EngineTest::TearDown();
  }
  void open() { db_open(prefix_.c_str(), kTables); }
  // A budget for a bulk build of so many records of the open table with room for the
  // addresses, the larger index and the ranks of the other, not for both indexes: they finish
  // one after the other, the second one's keys ranked ahead.
  static std::size_t one_after_the_other_budget(std::size_t records) {
    // Reads max_entries from the open index slots, so the table must be open when this is called.
    // For 6000 records the result is 2 * 6000 * 4 = 48,000 bytes for addresses and ranks, plus the
    // larger of the two index bounds.
    std::size_t larger = 0;
    for (int n = 0; n < 2; ++n) {
      const int entries = ix_slots[db_state[0].index_handles[n]].header.max_entries;
      larger = std::max(larger, IndexBuild::memory_bound(records, entries));
    }
    return 2 * records * 4 + larger;
  }
  void close_and_reopen() {
    db_close();
    open();
  }
  // A copy of the header held in memory for the open record file; the record handle must be valid.
  RecordHeader record_header() const { return df_slots[db_state[0].record_handle].header; }
  // Records reached by walking index n from its first key.
  std::vector<std::uint8_t> walk(int n) {
    // The payload byte stands for the whole record, so tests give records different payloads where
    // order matters. The steps make the records they read current, so a walk changes
    // db_state[0].current. A failing step ends the walk just as the end of the index does and
    // shows up only as a shorter list.
    std::vector<std::uint8_t> payloads;
    Bytes r(kLength);
    for (int result = db_first(0, n, r.data()); result == 0; result = db_next(0, n, r.data())) {
      payloads.push_back(r[16]);
    }
    return payloads;
  }
  std::string prefix_;
};

// Needs no files, because db_build_key works from the descriptor and the record bytes. The
// descriptor of table 0 is saved and put back by hand, and the checks are EXPECT, not ASSERT, so
// that a mismatch cannot skip the restore.
TEST(TableKeyTest, KeysConcatenateTheSegmentTextsInAZeroFilledBuffer) {
  TableDescriptor saved = db_tables[0];
  TableDescriptor& d = db_tables[0];
  d = TableDescriptor{};
  d.record_length = 200;
  d.key_lengths[0] = 155;
  const std::int16_t segments[] = {0, 100, 190, -1};
  std::memcpy(d.key_segments[0], segments, sizeof segments);

  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> fields;  // offset, text (NUL added if room)
    std::string key;
  };
  const std::string high = "\x82\xE9\xFF";
  // The fields start at 0, 100 and 190 in a 200-byte record. Ten bytes at 190 fill the record to
  // its end with no NUL, so there the record length must stop the copy. In the last case 99 + 89 +
  // 9 = 197 text bytes meet a key length of 155: 99 'a' and 56 'b' fit, and no 'c' is reached.
  const Case cases[] = {
      {"texts without their NULs", {{0, "ABC"}, {100, "de"}, {190, "9"}}, "ABCde9"},
      {"empty texts add nothing", {{0, ""}, {100, "x"}, {190, ""}}, "x"},
      {"bytes of 0x80 and above are kept", {{0, high}, {100, "a"}, {190, "b"}}, high + "ab"},
      {"a text ends at the record's end",
       {{0, "A"}, {100, "B"}, {190, std::string(10, 'z')}},
       "AB" + std::string(10, 'z')},
      {"the key stops before the buffer's last byte",
       {{0, std::string(99, 'a')}, {100, std::string(89, 'b')}, {190, std::string(9, 'c')}},
       std::string(99, 'a') + std::string(56, 'b')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes record(200, 0);
    for (const auto& [offset, text] : c.fields) {
      // Only the text is copied; its NUL is the zero already in the record.
      std::memcpy(record.data() + offset, text.data(), text.size());
    }
    std::uint8_t key[kKeyBufferSize];
    // With the buffer filled with a nonzero byte first, the comparison also proves that
    // db_build_key clears everything after the key.
    std::memset(key, 0x77, sizeof key);
    db_build_key(0, 1, record.data(), key);
    Bytes expected(kKeyBufferSize, 0);
    std::memcpy(expected.data(), c.key.data(), c.key.size());
    EXPECT_EQ(Bytes(key, key + kKeyBufferSize), expected);
  }
  std::uint8_t key[kKeyBufferSize];
  // A record without a single zero byte, so any text copied for the index that does not exist
  // would show in the result.
  Bytes record(200, 'q');
  db_build_key(0, 2, record.data(), key);  // no index 2
  EXPECT_EQ(Bytes(key, key + kKeyBufferSize), Bytes(kKeyBufferSize, 0));
  db_tables[0] = saved;
}

TEST_F(TableTest, EmptyIndexGivesEndOrBeginningOfFile) {
  open();
  // The record steps and the key steps have the same signature, so one table of function pointers
  // covers both kinds.
  struct Case {
    const char* what;
    int (*call)(int, int, std::uint8_t*);
    std::int16_t code;
  };
  const Case cases[] = {
      {"db_first", db_first, ERR_END_OF_FILE},
      {"db_last", db_last, ERR_BEGIN_OF_FILE},
      {"db_next", db_next, ERR_END_OF_FILE},
      {"db_prev", db_prev, ERR_BEGIN_OF_FILE},
      {"db_first_key", db_first_key, ERR_END_OF_FILE},
      {"db_last_key", db_last_key, ERR_BEGIN_OF_FILE},
      {"db_next_key", db_next_key, ERR_END_OF_FILE},
      {"db_prev_key", db_prev_key, ERR_BEGIN_OF_FILE},
  };
  // Large enough for either a record or a key, whichever the called function writes.
  std::uint8_t buffer[kKeyBufferSize + kLength];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    errors_reset();
    EXPECT_EQ(c.call(0, 1, buffer), -1);
    EXPECT_EQ(db_error, c.code);
  }
  // None of the failed steps may make a record current.
  EXPECT_EQ(db_state[0].current, 0);
}

TEST_F(TableTest, AddedRecordsAreFoundByEveryIndexAndWalkedInKeyOrder) {
  open();
  db_state[0].current = 0;
  ASSERT_EQ(db_add(0, make_record("BETA", "t2", 'b').data()), 0);
  ASSERT_EQ(db_add(0, make_record("ALPHA", "t3", 'a').data()), 0);
  ASSERT_EQ(db_add(0, make_record("GAMMA", "t1", 'c').data()), 0);
  EXPECT_EQ(db_state[0].current, 0);  // adding does not make the record current
  // Index 1 orders by name: ALPHA, BETA, GAMMA. Index 2 orders by tag, t1, t2, t3, which reverses
  // the payloads.
  EXPECT_EQ(walk(1), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(walk(2), (std::vector<std::uint8_t>{'c', 'b', 'a'}));

  Bytes r(kLength);
  ASSERT_EQ(db_find(0, 1, key_of(1, make_record("ALPHA", "t3")).data(), r.data()), 0);
  EXPECT_EQ(r, make_record("ALPHA", "t3", 'a'));
  // ALPHA was the second record added to an empty file, so its address is 2.
  EXPECT_EQ(db_state[0].current, 2);
  EXPECT_EQ(db_key_exists(0, 2, key_of(2, make_record("", "t1")).data()), 0);

  errors_reset();
  // The name exists but not with this tag: a find must match the whole key, and a miss must leave
  // the current record alone.
  EXPECT_EQ(db_find(0, 1, key_of(1, make_record("ALPHA", "t9")).data(), r.data()), -1);
  EXPECT_EQ(db_error, ERR_NOT_FOUND);
  EXPECT_EQ(db_state[0].current, 2);
  errors_reset();
  EXPECT_EQ(db_key_exists(0, 1, key_of(1, make_record("DELTA", "t1")).data()), -1);
  EXPECT_EQ(db_error, ERR_NOT_FOUND);

  std::uint8_t key[kKeyBufferSize] = {};
  // The key steps share a position: db_last_key stands on GAMMA, so the step back must give BETA.
  ASSERT_EQ(db_last_key(0, 1, key), 0);
  Bytes gamma = key_of(1, make_record("GAMMA", "t1"));
  // Only the 14 key bytes are compared, not the rest of the buffer.
  EXPECT_EQ(Bytes(key, key + 14), Bytes(gamma.begin(), gamma.begin() + 14));
  ASSERT_EQ(db_prev_key(0, 1, key), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 4), "BETA");
  ASSERT_EQ(db_last(0, 2, r.data()), 0);
  EXPECT_EQ(r[16], 'a');
  ASSERT_EQ(db_prev(0, 2, r.data()), 0);
  EXPECT_EQ(r[16], 'b');
}

TEST_F(TableTest, EntryStepsGiveWhatTheRecordStepsReadWithoutReadingRecords) {
  open();
  // 7919 and 300 have no common factor, so i * 7919 % 300 takes each value from 0 to 299 once, in
  // scrambled order: 0, 119, 238, 57 and so on. The names are therefore unique and do not arrive
  // sorted.
  for (int i = 0; i < 300; ++i) {
    // Named first: "N" + a temporary string trips GCC 12's -Wrestrict at -O3 (a false
    // overlap, GCC bug 105329).
    const std::string number = std::to_string(i * 7919 % 300);
    ASSERT_EQ(db_add(0, make_record("N" + number, "t", 'p').data()), 0);
  }
  // The record steps: each record's key and address.
  std::vector<std::pair<Bytes, RecAddr>> read;
  Bytes r(kLength);
  for (int rc = db_first(0, 1, r.data()); rc == 0; rc = db_next(0, 1, r.data())) {
    // The record steps give the reference: the key is rebuilt from the record that was read, and
    // the address is that of the record made current.
    read.emplace_back(key_of(1, r), db_state[0].current);
  }
  ASSERT_EQ(read.size(), 300u);

  // The entry steps from the first record on, forward to the end and back to the start.
  ASSERT_EQ(db_first(0, 1, r.data()), 0);
  const RecAddr current = db_state[0].current;
  // Counted after db_first, which reads a record, so that only reads made by the entry steps would
  // change the number.
  const int reads = ops_.reads;
  std::uint8_t key[kKeyBufferSize] = {};
  RecAddr address = 0;
  // Starts at 1 because db_first already stands on entry 0.
  for (std::size_t i = 1; i < read.size(); ++i) {
    ASSERT_EQ(db_next_entry(0, 1, key, address), 0) << i;
    EXPECT_EQ(Bytes(key, key + kKeyBufferSize), read[i].first) << i;
    EXPECT_EQ(address, read[i].second) << i;
  }
  errors_reset();
  EXPECT_EQ(db_next_entry(0, 1, key, address), -1);
  EXPECT_EQ(db_error, ERR_END_OF_FILE);
  // The failed step past the end must leave the position on the last entry, 299. The first step
  // back therefore gives 298, which is the first value of i inside the loop.
  for (std::size_t i = read.size() - 1; i-- > 0;) {
    ASSERT_EQ(db_prev_entry(0, 1, key, address), 0) << i;
    EXPECT_EQ(address, read[i].second) << i;
  }
  errors_reset();
  EXPECT_EQ(db_prev_entry(0, 1, key, address), -1);
  EXPECT_EQ(db_error, ERR_BEGIN_OF_FILE);
  // Entry steps move the index position but never the current record, so an update or delete after
  // them would still act on the record db_first read.
  EXPECT_EQ(db_state[0].current, current);
  EXPECT_EQ(ops_.reads, reads);  // the nodes stay in the pool and no record was read
  errors_reset();
  EXPECT_EQ(db_next_entry(7, 1, key, address), -1);
  EXPECT_EQ(db_error, ERR_NOT_FOUND);
}

TEST_F(TableTest, DuplicatesAreAcceptedInTheSecondIndexOnly) {
  open();
  ASSERT_EQ(db_add(0, make_record("ONE", "same", '1').data()), 0);
  ASSERT_EQ(db_add(0, make_record("TWO", "same", '2').data()), 0);
  std::vector<std::uint8_t> both = walk(2);
  // Sorted because the order among equal keys is not part of what is checked here.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::uint8_t>{'1', '2'}));
  Bytes first(kLength), second(kLength);
  // Index 2 is built from the tag alone, so the name in the search record can stay empty.
  ASSERT_EQ(db_find(0, 2, key_of(2, make_record("", "same")).data(), first.data()), 0);
  ASSERT_EQ(db_next(0, 2, second.data()), 0);
  EXPECT_NE(first[16], second[16]);
  // Two equal keys mean exactly two entries; a third step must reach the end.
  EXPECT_EQ(db_next(0, 2, second.data()), -1);
  EXPECT_EQ(db_error, ERR_END_OF_FILE);
}

TEST_F(TableTest, AnAddRefusedWithAnEmptyFreeChainLeavesItsSlotAtTheHeadOfTheChain) {
  open();
  ASSERT_EQ(db_add(0, make_record("ONE", "a", '1').data()), 0);
  errors_reset();
  // A record gets its slot before the unique index refuses its key, so the refusal has to give
  // slot 2 back. As the file had no free slot, it has grown: next_record is 3 and the new slot
  // becomes the chain's head.
  EXPECT_EQ(db_add(0, make_record("ONE", "a", '2').data()), -1);
  EXPECT_EQ(db_error, ERR_EXISTS);
  EXPECT_EQ(record_header().next_record, 3);
  EXPECT_EQ(record_header().free_head, 2);
  // A freed record starts with four 0xFF bytes, then the link to the next free record; the link is
  // 0 here because slot 2 is the only one on the chain.
  Bytes freed(kLength, 0);
  std::memset(freed.data(), 0xFF, 4);
  Bytes file = read_file(path("T.D01"));
  // Record 2 starts after the 10-byte file header and one 40-byte record, at bytes 50 to 89.
  EXPECT_EQ(Bytes(file.begin() + 10 + kLength, file.begin() + 10 + 2 * kLength), freed);
  // Index 2 accepts equal tags, so an entry left over from the refused add would appear here as a
  // second payload.
  EXPECT_EQ(walk(2), (std::vector<std::uint8_t>{'1'}));
  ASSERT_EQ(db_add(0, make_record("TWO", "a", '3').data()), 0);
  EXPECT_EQ(record_header().next_record, 3);  // slot 2 reused
  EXPECT_EQ(record_header().free_head, 0);
}

TEST_F(TableTest, AnAddRefusedWithAFreeChainLeavesTheChainAsItWas) {
  open();
  for (const char* name : {"ONE", "TWO", "THREE"}) db_add(0, make_record(name, "a").data());
  Bytes r(kLength);
  // db_read_at makes the record current, and db_delete acts on the current record.
  db_read_at(0, 3, r.data());
  ASSERT_EQ(db_delete(0), 0);
  db_read_at(0, 1, r.data());
  ASSERT_EQ(db_delete(0), 0);  // chain: 1, then 3
  Bytes before = read_file(path("T.D01"));
  // The add takes slot 1 from the head of the chain, is refused because TWO with tag a exists, and
  // must put the slot back with its old link to 3. Comparing the whole file covers the header, the
  // link and the record bytes.
  EXPECT_EQ(db_add(0, make_record("TWO", "a").data()), -1);
  EXPECT_EQ(db_error, ERR_EXISTS);
  EXPECT_EQ(record_header().free_head, 1);
  EXPECT_EQ(record_header().next_record, 4);
  EXPECT_EQ(read_file(path("T.D01")), before);  // slot 1 rewritten as the freed record it was
  EXPECT_EQ(walk(1), (std::vector<std::uint8_t>{'p'}));
}

TEST_F(TableTest, DeleteRemovesEveryKeyAndNeedsACurrentRecord) {
  open();
  db_add(0, make_record("ONE", "a", '1').data());
  db_add(0, make_record("TWO", "a", '2').data());
  Bytes r(kLength);
  ASSERT_EQ(db_find(0, 1, key_of(1, make_record("ONE", "a")).data(), r.data()), 0);
  EXPECT_EQ(db_delete(0), 0);
  // A delete leaves no current record, so a second delete is refused with ERR_NO_PRIOR and cannot
  // hit a neighbouring record.
  EXPECT_EQ(db_state[0].current, 0);
  errors_reset();
  EXPECT_EQ(db_delete(0), -1);
  EXPECT_EQ(db_error, ERR_NO_PRIOR);
  EXPECT_EQ(walk(1), (std::vector<std::uint8_t>{'2'}));
  EXPECT_EQ(walk(2), (std::vector<std::uint8_t>{'2'}));
  EXPECT_EQ(record_header().free_head, 1);
}

TEST_F(TableTest, UpdateAndDeleteRefuseAFreedCurrentRecord) {
  open();
  db_add(0, make_record("ONE", "a", '1').data());
  db_add(0, make_record("TWO", "a", '2').data());
  Bytes r(kLength);
  db_read_at(0, 1, r.data());
  db_delete(0);
  // The read fails but still makes record 1 current. The delete and the update must therefore look
  // at the stored record itself, or slot 1 would be freed twice or be written over while on the
  // chain.
  EXPECT_EQ(db_read_number(0, 1, r.data()), -1);  // current again, but freed
  EXPECT_EQ(db_delete(0), -1);
  EXPECT_EQ(db_error, ERR_NOT_FOUND);
  EXPECT_EQ(db_update(0, make_record("NEW", "a").data()), -1);
  EXPECT_EQ(db_error, ERR_NOT_FOUND);
  EXPECT_EQ(walk(1), (std::vector<std::uint8_t>{'2'}));
  EXPECT_EQ(record_header().free_head, 1);
}

TEST_F(TableTest, UpdateRightAfterAddRewritesThePreviouslyCurrentRecord) {
  open();
  errors_reset();
  // Nothing has been read yet, so there is no record to rewrite.
  EXPECT_EQ(db_update(0, make_record("X", "x").data()), -1);
  EXPECT_EQ(db_error, ERR_NO_PRIOR);

  db_add(0, make_record("ONE", "a", '1').data());
  Bytes r(kLength);
  // Makes record 1 current. The add of TWO does not change that, so the update below rewrites ONE
  // as ZED and leaves TWO alone.
  ASSERT_EQ(db_first(0, 1, r.data()), 0);
  ASSERT_EQ(db_add(0, make_record("TWO", "b", '2').data()), 0);
  ASSERT_EQ(db_update(0, make_record("ZED", "c", '3').data()), 0);
  EXPECT_EQ(db_state[0].current, 1);
  ASSERT_EQ(db_read_number(0, 1, r.data()), 0);
  EXPECT_EQ(r, make_record("ZED", "c", '3'));
  // TWO sorts before ZED and tag b before c, so both walks give 2, then 3.
  EXPECT_EQ(walk(1), (std::vector<std::uint8_t>{'2', '3'}));
  EXPECT_EQ(walk(2), (std::vector<std::uint8_t>{'2', '3'}));
  EXPECT_EQ(db_key_exists(0, 1, key_of(1, make_record("ONE", "a")).data()), -1);
}

TEST_F(TableTest, ARefusedUpdatePutsTheOldKeysBack) {
  open();
  db_add(0, make_record("ONE", "a", '1').data());
  db_add(0, make_record("TWO", "b", '2').data());
  Bytes r(kLength);
  ASSERT_EQ(db_find(0, 1, key_of(1, make_record("TWO", "b")).data(), r.data()), 0);
  Bytes before = read_file(path("T.D01"));
  errors_reset();
  // Record 2 is current and the new key belongs to record 1, so the unique index refuses it. The
  // record file must not change, and both keys of record 2 must still be found, with neither
  // missing nor entered twice in the walks.
  EXPECT_EQ(db_update(0, make_record("ONE", "a", '3').data()), -1);
  EXPECT_EQ(db_error, ERR_EXISTS);
  EXPECT_EQ(read_file(path("T.D01")), before);
  EXPECT_EQ(db_key_exists(0, 1, key_of(1, make_record("TWO", "b")).data()), 0);
  EXPECT_EQ(db_key_exists(0, 2, key_of(2, make_record("", "b")).data()), 0);
  EXPECT_EQ(walk(1), (std::vector<std::uint8_t>{'1', '2'}));
  EXPECT_EQ(walk(2), (std::vector<std::uint8_t>{'1', '2'}));
}

TEST_F(TableTest, ScanSkipsFreedRecordsAndEndsPastTheLast) {
  open();
  for (std::uint8_t p : {'1', '2', '3', '4', '5'}) {
    ASSERT_EQ(db_add(0, make_record(std::string(1, static_cast<char>(p)), "a", p).data()), 0);
  }
  Bytes r(kLength);
  for (RecAddr a : {2, 4}) {
    db_read_at(0, a, r.data());
    db_delete(0);
  }
  std::vector<std::uint8_t> seen;
  // A scan goes on from the address after the current one, so 0 makes it start at record 1.
  db_state[0].current = 0;
  while (db_scan_next(0, r.data()) == 0) {
    EXPECT_EQ(db_error, ERR_NONE);
    seen.push_back(r[16]);
  }
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{'1', '3', '5'}));
  EXPECT_EQ(db_error, ERR_END_OF_FILE);
  // The scan stops one past the last record, 5, not on it.
  EXPECT_EQ(db_state[0].current, 6);

  // Two kinds of failure are told apart: a freed record inside the file gives ERR_NOT_FOUND, an
  // address past the last record ERR_END_OF_FILE. In the first case the freed record still becomes
  // current.
  EXPECT_EQ(db_read_number(0, 2, r.data()), -1);
  EXPECT_EQ(db_error, ERR_NOT_FOUND);
  EXPECT_EQ(db_state[0].current, 2);
  EXPECT_EQ(db_read_number(0, 6, r.data()), -1);
  EXPECT_EQ(db_error, ERR_END_OF_FILE);
  EXPECT_EQ(db_read_number(0, 3, r.data()), 0);
  EXPECT_EQ(db_error, ERR_NONE);
}

TEST_F(TableTest, ReadingSlotsLeavesOutFreedRecordsAndTouchesNoState) {
  open();
  for (const char* name : {"A", "B", "C", "D", "E"}) db_add(0, make_record(name, name).data());
  // Freed through the record layer directly, which leaves the keys of B and D in the indexes.
  df_free(db_state[0].record_handle, 2);
  df_free(db_state[0].record_handle, 4);
  // Values that a successful read would not leave behind by chance, so a change to the current
  // record or to the error code is noticed.
  db_state[0].current = 3;
  db_error = ERR_EXISTS;
  Bytes records(5 * kLength);
  RecAddr addresses[5] = {};
  // The live records are packed without gaps: addresses 1, 3 and 5 come back with their bytes at
  // offsets 0, 40 and 80 of the buffer.
  ASSERT_EQ(db_read_slots(0, 1, 5, records.data(), addresses), 3);
  EXPECT_EQ((std::vector<RecAddr>(addresses, addresses + 3)), (std::vector<RecAddr>{1, 3, 5}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(records[static_cast<std::size_t>(i * kLength)], "ACE"[i]) << "record " << i;
  }
  EXPECT_EQ(db_state[0].current, 3);
  EXPECT_EQ(db_error, ERR_EXISTS);
  struct Case {
    const char* what;
    int t;
    RecAddr first;
    std::int32_t count;
  };
  // Slots 1 to 5 exist. Starting at 4, a count of 3 would reach slot 6; starting at 2, a count of
  // INT32_MAX no longer fits in 32 bits when added, so a plain end check could be fooled by the
  // sum.
  const Case refused[] = {{"slot 0", 0, 0, 2},
                          {"past the last slot", 0, 4, 3},
                          {"no slot", 0, 1, 0},
                          {"table not open", 1, 1, 1},
                          {"a count that wraps", 0, 2, INT32_MAX}};
  for (const Case& c : refused) {
    EXPECT_EQ(db_read_slots(c.t, c.first, c.count, records.data(), addresses), -1) << c.what;
  }
}

TEST_F(TableTest, RebuildingIndexesFromTheRecordsGivesTheSameWalks) {
  open();
  for (const char* name : {"D", "B", "C", "A"}) db_add(0, make_record(name, name, name[0]).data());
  // The table must be closed before its index files are replaced by empty ones.
  db_close();
  db_create_indexes(prefix_.c_str(), 0);
  open();
  db_state[0].current = 0;
  Bytes r(kLength);
  while (db_scan_next(0, r.data()) == 0) {
    // Enters keys for a record that is already stored, under its existing address.
    ASSERT_EQ(db_insert_keys(0, r.data(), db_state[0].current), 0);
  }
  // Address 9 holds no record; the call is refused because the key A with tag A is already in the
  // unique index.
  EXPECT_EQ(db_insert_keys(0, make_record("A", "A").data(), 9), -1);
  EXPECT_EQ(db_error, ERR_EXISTS);
  EXPECT_EQ(walk(1), (std::vector<std::uint8_t>{'A', 'B', 'C', 'D'}));
  db_delete_keys(0, 2);  // B
  EXPECT_EQ(walk(1), (std::vector<std::uint8_t>{'A', 'C', 'D'}));
  EXPECT_EQ(walk(2), (std::vector<std::uint8_t>{'A', 'C', 'D'}));
}

// Records stored without their keys (so that the unique index meets equal keys), some
// freed, then the indexes rebuilt six ways: record by record, and in bulk with the two
// indexes finished side by side, one after the other, and one after the other with the
// second one's keys ranked while the first is inserted and inserted while the first is
// written (waiting for that write for room); and side by side with the records
// read in two goes, stopped after the first stretch, and begun in the background and read
// on after it is stopped. The files must be the same.
TEST_F(TableTest, BulkRebuildWritesTheBytesOfARebuildRecordByRecord) {
  open();
  std::mt19937 rng(9);
  // Four letters make repeats certain in practice: names of one letter with tags of one letter
  // give only 16 keys. Different fields can also build the same key, as A with BC and AB with C
  // both give ABC. The byte above 0x7F exercises the ordering of high bytes.
  const std::string letters = "ABC\x8E";
  for (int i = 0; i < 6000; ++i) {
    std::string name, tag;
    for (std::size_t n = 1 + rng() % 6; n > 0; --n) name += letters[rng() % letters.size()];
    for (std::size_t n = 1 + rng() % 2; n > 0; --n) tag += letters[rng() % letters.size()];
    // Stored through the record layer because db_add would refuse the repeated keys.
    df_alloc(db_state[0].record_handle, make_record(name, tag).data());
  }
  // Frees records 5, 102, 199 and so on up to 5922: 62 of them, leaving 5938 live.
  for (RecAddr a = 5; a < 6000; a += 97) df_free(db_state[0].record_handle, a);
  db_close();

  // Each call starts from fresh empty indexes over the same records. Way 0 is the reference; the
  // others differ only in the memory budget or in how the reading is split up.
  auto rebuild = [&](int way) {
    db_create_indexes(prefix_.c_str(), 0);
    open();
    db_state[0].current = 0;
    Bytes r(kLength);
    if (way == 0) {
      while (db_scan_next(0, r.data()) == 0) db_insert_keys(0, r.data(), db_state[0].current);
    } else {
      // The budget selects the path: 0 forces one index after the other, the computed amount
      // leaves room to rank ahead, and the ceiling lets both finish side by side.
      const std::size_t budget = way == 2   ? 0
                                 : way == 3 ? one_after_the_other_budget(6000)
                                            : kBulkMemoryCeiling;
      TableIndexBuild build(0, budget, bulk_sort_memory(budget));
      if (way == 4) {
        // Static so that the progress callback can set it without capturing anything; it is reset
        // because a static keeps its value between calls.
        static std::atomic<bool> stop;
        stop = false;
        build.read_records([](std::int32_t) { stop = true; }, &stop);
        // Shows that the first read really stopped part of the way: something was added, but well
        // under the 5938 live records.
        EXPECT_GT(build.records_added(), 0);
        EXPECT_LT(build.records_added(), 5000);
      } else if (way == 5) {
        build.read_in_background();
        build.stop_reading();
      }
      // Reads all records in ways 1 to 3, and in ways 4 and 5 only what the stopped read left
      // over.
      build.read_records(nullptr);
      build.finish(nullptr);
    }
    // Closed before the files are read back, so that the comparison covers finished files.
    db_close();
    return std::make_pair(read_file(path("T.X11")), read_file(path("T.X12")));
  };
  const auto one_by_one = rebuild(0);
  // More than ten blocks, so the comparison covers a tree of several nodes and not a single leaf.
  EXPECT_GT(one_by_one.first.size(), 10u * kNodeSize);
  EXPECT_TRUE(rebuild(1) == one_by_one) << "side by side";
  EXPECT_TRUE(rebuild(2) == one_by_one) << "one after the other";
  EXPECT_TRUE(rebuild(3) == one_by_one) << "one after the other, ranking ahead";
  EXPECT_TRUE(rebuild(4) == one_by_one) << "read in two goes";
  EXPECT_TRUE(rebuild(5) == one_by_one) << "read in the background first";
}

// A seam under which the first write of nodes to the index file whose name holds part fails.
class NodeWriteFails : public CountingFileOps {
 public:
  // Keeps the pointer, not a copy, so the text must outlive the object; a string literal does.
  explicit NodeWriteFails(const char* part) : part_(part) {}
  int open(const char* path, int flags, mode_t mode) override {
    const int fd = CountingFileOps::open(path, flags, mode);
    // Remembers the descriptor of the matching file, since pwrite sees only descriptors.
    if (fd >= 0 && std::strstr(path, part_) != nullptr) fd_ = fd;
    return fd;
  }
  ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override {
    // Block 0 is the index header, so writes below kNodeSize pass. The exchange comes last in the
    // condition: only a node write to the chosen file uses up the one failure, and only one of
    // several threads writing at once can get it.
    if (fd == fd_ && offset >= kNodeSize && !failed_.exchange(true)) {
      errno = EIO;
      return -1;
    }
    return CountingFileOps::pwrite(fd, buffer, count, offset);
  }

 private:
  const char* part_;
  // Starts at a value no open descriptor has, so nothing fails before the file is opened. Both
  // members are atomic because the build may write from another thread than the one that opened
  // the file.
  std::atomic<int> fd_{-1};
  std::atomic<bool> failed_{false};
};

// One index after the other, the second one's insert waits for room while the first is
// written; when that write fails, the build ends with the disk error instead of waiting on.
TEST_F(TableTest, AFailedWriteThatTheNextInsertWaitsForEndsTheBuild) {
  open();
  std::mt19937 rng(9);
  for (int i = 0; i < 6000; ++i) {
    df_alloc(db_state[0].record_handle,
             make_record(std::to_string(rng() % 100000), std::to_string(rng() % 50)).data());
  }
  db_close();
  db_create_indexes(prefix_.c_str(), 0);
  NodeWriteFails failing("T.X11");
  // Installed before open(), because the seam learns the descriptor of T.X11 when that file is
  // opened.
  fio::set_file_ops(&failing);
  open();
  const std::size_t budget = one_after_the_other_budget(6000);
  TableIndexBuild build(0, budget, bulk_sort_memory(budget));
  build.read_records(nullptr);
  // The disk error must reach the caller of finish() as the end of the program; without the
  // wake-up on failure, the test would hang here.
  EXPECT_THROW(build.finish(nullptr), ProgramEnded);
  EXPECT_EQ(db_error, ERR_DISK_IO);
  // The seam is a local object, so the fixture's own one has to be back in place before this one
  // is destroyed and the teardown runs.
  fio::set_file_ops(&ops_);
}

// Three tables rebuilt in bulk within budgets from less than one table's memory up to all
// side by side: whichever table finishes beside another, or waits for the memory of one
// finishing, the files must be those of a rebuild record by record.
TEST_F(TableTest, BulkRebuildOfThreeTablesWritesTheSameBytesWithinAnyBudget) {
  const char* stems[] = {"T", "U", "V"};
  for (int t = 1; t < 3; ++t) {
    // Tables 1 and 2 share the layout and keys of table 0 and differ only in their file names.
    db_tables[t] = db_tables[0];
    const std::string stem = stems[t];
    std::strcpy(db_tables[t].record_file, (stem + ".D01").c_str());
    std::strcpy(db_tables[t].index_files[0], (stem + ".X11").c_str());
    std::strcpy(db_tables[t].index_files[1], (stem + ".X12").c_str());
    df_create(path(stem + ".D01").c_str(), kLength);
    db_create_indexes(prefix_.c_str(), t);
  }
  constexpr std::int16_t tables[] = {0, 1, 2, -1};
  db_open(prefix_.c_str(), tables);
  std::mt19937 rng(11);
  for (int t = 0; t < 3; ++t) {
    // Table 2 starts at 5500 and so gets 500 records against 6000 for the others, which makes the
    // tables need different amounts of memory.
    for (int i = t == 2 ? 5500 : 0; i < 6000; ++i) {
      const std::string name = std::to_string(rng() % 100000);
      df_alloc(db_state[t].record_handle, make_record(name, std::to_string(rng() % 50)).data());
    }
  }
  db_close();
  // The budget is used only for the bulk way; the reference run passes 0.
  auto rebuild = [&](bool in_bulk, std::size_t budget) {
    for (int t = 0; t < 3; ++t) db_create_indexes(prefix_.c_str(), t);
    db_open(prefix_.c_str(), tables);
    if (in_bulk) {
      build_indexes_in_bulk(tables, RebuildProgress{}, budget);
    } else {
      Bytes r(kLength);
      for (int t = 0; t < 3; ++t) {
        db_state[t].current = 0;
        while (db_scan_next(t, r.data()) == 0) db_insert_keys(t, r.data(), db_state[t].current);
      }
    }
    db_close();
    std::vector<Bytes> bytes;
    // Six files in a fixed order, each table's two indexes together, so the lists can be compared
    // as a whole.
    for (const std::string stem : stems) {
      for (const char* index : {".X11", ".X12"}) bytes.push_back(read_file(path(stem + index)));
    }
    return bytes;
  };
  const std::vector<Bytes> one_by_one = rebuild(false, 0);
  // From 4 MB to 16 MB in steps of 1 MB, 13 budgets in all.
  for (std::size_t budget = 4u << 20; budget <= 16u << 20; budget += 1u << 20) {
    EXPECT_TRUE(rebuild(true, budget) == one_by_one) << "budget " << budget;
  }
  // The teardown clears only table 0, so the two extra descriptors are removed here.
  for (int t = 1; t < 3; ++t) db_tables[t] = TableDescriptor{};
}

TEST_F(TableTest, AMissingIndexFileIsNamedAndEndsTheProgram) {
  std::remove(path("T.X12").c_str());
  // db_open prints a newline and the full name of the index it cannot use before it ends the
  // program.
  testing::internal::CaptureStdout();
  EXPECT_THROW(open(), ProgramEnded);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n" + path("T.X12"));
  EXPECT_EQ(db_error, ERR_INDEX_CORRUPT);
  // Index 1 was opened before the failure and its handle is kept in the table state, which is what
  // lets db_close find it.
  EXPECT_NE(db_state[0].index_handles[0], -1);
  db_close();  // what quit_program does: the index opened before is closed
  EXPECT_EQ(db_state[0].index_handles[0], -1);
  EXPECT_FALSE(ix_valid_handle(0));
}

TEST_F(TableTest, AnIndexOfAnotherKeyLengthIsRefused) {
  // A well-formed index whose keys are 6 bytes long, where the descriptor says 5.
  ix_create(path("T.X12").c_str(), 6);
  testing::internal::CaptureStdout();
  EXPECT_THROW(open(), ProgramEnded);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n" + path("T.X12"));
  EXPECT_EQ(db_error, ERR_INDEX_CORRUPT);
  db_close();
  // Getting handle 0 also shows that db_close released the slots of this failed open.
  EXPECT_EQ(ix_open(path("T.X12").c_str()), 0);  // closed again, not left marked open
}

TEST_F(TableTest, ARecordFileThatCannotBeUsedLeavesTheTableNotOpen) {
  struct Case {
    const char* what;
    std::int16_t stored_length;  // 0: no file
    std::int16_t code;
  };
  const Case cases[] = {{"missing", 0, ENOENT}, {"another record length", 41, DF_DAMAGED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(path("T.D01").c_str());
    // A stored length of 41 differs from the 40 in the descriptor.
    if (c.stored_length != 0) df_create(path("T.D01").c_str(), c.stored_length);
    errors_reset();
    // Unlike a bad index, a bad record file does not end the program: db_open returns, and the
    // table simply has no record handle.
    open();
    EXPECT_EQ(db_state[0].record_handle, -1);
    EXPECT_EQ(db_error, c.code);
    EXPECT_NE(db_state[0].index_handles[0], -1);  // the indexes are open all the same
    Bytes r(kLength);
    EXPECT_EQ(db_add(0, make_record("A", "a").data()), -1);
    EXPECT_EQ(db_error, ERR_NOT_FOUND);
    EXPECT_EQ(db_first(0, 1, r.data()), -1);
    EXPECT_EQ(db_error, ERR_NOT_FOUND);
    db_close();  // closes the indexes too: they open again
    EXPECT_EQ(db_state[0].index_handles[0], -1);
    EXPECT_EQ(ix_open(path("T.X11").c_str()), 0);
    // Frees slot 0 again for the next case.
    ix_close(0);
  }
}

TEST_F(TableTest, CallsOnBadTablesAndIndexesAreRefused) {
  open();
  db_add(0, make_record("A", "a").data());
  Bytes r(kLength);
  std::uint8_t key[kKeyBufferSize] = {};
  struct Case {
    const char* what;
    int t, n;
  };
  // Tables are refused for being out of range or not described. Indexes count from 1 and table 0
  // has two, so 0, 3 and -1 are refused.
  const Case cases[] = {{"table -1", -1, 1}, {"table 10", 10, 1}, {"table not described", 5, 1},
                        {"index 0", 0, 0},   {"index 3", 0, 3},   {"index -1", 0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int reads = ops_.reads, writes = ops_.writes;
    for (auto call : {db_first, db_last, db_next, db_prev}) {
      errors_reset();
      EXPECT_EQ(call(c.t, c.n, r.data()), -1);
      EXPECT_EQ(db_error, ERR_NOT_FOUND);
    }
    for (auto call : {db_first_key, db_last_key, db_next_key, db_prev_key}) {
      errors_reset();
      EXPECT_EQ(call(c.t, c.n, key), -1);
      EXPECT_EQ(db_error, ERR_NOT_FOUND);
    }
    EXPECT_EQ(db_find(c.t, c.n, key, r.data()), -1);
    EXPECT_EQ(db_key_exists(c.t, c.n, key), -1);
    // These calls take no index number. They run only on the rows with a bad table, as on the
    // others table 0 is valid and the add or delete would go through.
    if (c.n == 1) {
      EXPECT_EQ(db_add(c.t, r.data()), -1);
      EXPECT_EQ(db_update(c.t, r.data()), -1);
      EXPECT_EQ(db_delete(c.t), -1);
      EXPECT_EQ(db_scan_next(c.t, r.data()), -1);
      EXPECT_EQ(db_read_number(c.t, 1, r.data()), -1);
      EXPECT_EQ(db_read_at(c.t, 1, r.data()), -1);
      EXPECT_EQ(db_insert_keys(c.t, r.data(), 1), -1);
      db_delete_keys(c.t, 1);
      EXPECT_EQ(db_error, ERR_NOT_FOUND);
    }
    // Refusal comes before any disk access.
    EXPECT_EQ(ops_.reads, reads);
    EXPECT_EQ(ops_.writes, writes);
  }
}

TEST_F(TableTest, NamesThatDoNotFitAreRefused) {
  // The directory part alone is already longer than a name may be.
  std::string long_prefix = prefix_ + std::string(kNameSize, 'd') + "/";
  const std::int16_t tables[] = {0, -1};
  testing::internal::CaptureStdout();
  EXPECT_THROW(db_open(long_prefix.c_str(), tables), ProgramEnded);
  // The message carries the full name although it does not fit, and naming T.X11 shows that the
  // indexes are opened ahead of the record file.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n" + long_prefix + "T.X11");
  EXPECT_EQ(db_state[0].record_handle, -1);
  EXPECT_THROW(db_create_indexes(long_prefix.c_str(), 0), ProgramEnded);
  EXPECT_EQ(db_error, ERR_DISK_IO);
}

TEST_F(TableTest, CloseClosesEverythingOnceAndReopenKeepsTheRecords) {
  db_close();  // before any open: nothing
  open();
  db_add(0, make_record("A", "a", 'x').data());
  db_close();
  // The second close must write nothing, as the first has already set every handle to -1.
  int writes = ops_.writes;
  db_close();
  EXPECT_EQ(ops_.writes, writes);
  for (const TableState& s : db_state) {
    EXPECT_EQ(s.record_handle, -1);
    for (std::int16_t h : s.index_handles) EXPECT_EQ(h, -1);
  }
  open();
  EXPECT_EQ(walk(1), (std::vector<std::uint8_t>{'x'}));
  // One record was stored, so the next address after reopening is 2.
  EXPECT_EQ(record_header().next_record, 2);
}

}  // namespace
