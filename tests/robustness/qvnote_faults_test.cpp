// Fault injection into a scripted qvnote session (edits stored with F10, deletes with F5,
// a comment added): the k-th write fails, or comes back short, for every k in turn.
// Each time the program ends through the "Disk i/o error, probably full" box, the record
// files hold exactly what the session stored before the fault, an index left looking
// closed is sound, and after a rebuild the history checks. The session runs with the
// program's pool, which holds every node it touches, and with a pool of three buffers,
// whose evictions write changed nodes back in the middle of the session. And power cuts
// during the same session: every store shown as done survives, and the indexes are sound
// or refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "engine/tree/index_file.h"
#include "engine/tree/node_pool.h"
#include "errors/errors.h"
#include "logdb/log_tables.h"
#include "qvnote/browse_list.h"
#include "qvnote/record_view.h"
#include "qvnote/startup.h"
#include "tests/qvnote/qvnote_fixture.h"
#include "tests/robustness/crash_files.h"
#include "tests/robustness/fault_files.h"
#include "tests/support/quit_double.h"

namespace qvnote {

namespace {

const std::array<std::string, 3> kRecordFiles{"BASE.D01", "BASE.D02", "BASE.D03"};
const std::array<std::string, 4> kIndexFiles{"BASE.X11", "BASE.X12", "BASE.X21", "BASE.X31"};
const std::string kEditText = "Edited in the view and stored with F10";
const std::string kAddText = "Added for an event without a comment";
const char kDiskBox[] = " A system error has occured:  Disk i/o error, probably full";
constexpr int kRecordLength = 872;  // Comments Database records at a path width of 130
constexpr int kPathOffset = 741;

// The key fields of a stored record: date, time, name and extension, then the path.
std::string event_of(const std::uint8_t* record, int path_offset) {
  return std::string(reinterpret_cast<const char*>(record), 29) +
         std::string(reinterpret_cast<const char*>(record) + path_offset, kMaxPathWidth + 1);
}

// A comment record with the key fields of a Main Database event that has none.
comment_record uncommented_event() {
  const std::vector<std::uint8_t> mains = file_bytes("BASE.D01");
  const std::vector<std::uint8_t> comments = file_bytes("BASE.D02");
  std::set<std::string> commented;
  for (std::size_t at = kRecordHeaderSize; at + kRecordLength <= comments.size();
       at += kRecordLength) {
    if (comments[at] != 0xFF) commented.insert(event_of(&comments[at], kPathOffset));
  }
  comment_record c{};
  for (std::size_t at = kRecordHeaderSize; at + sizeof(main_record) <= mains.size();
       at += sizeof(main_record)) {
    if (mains[at] == 0xFF || commented.count(event_of(&mains[at], 70)) != 0) continue;
    std::memcpy(&c, &mains[at], 29);
    std::memcpy(c.path, &mains[at + 70], sizeof c.path);
    return c;
  }
  ADD_FAILURE() << "the history has no event without a comment";
  return c;
}

class QvnoteFaultTest : public QvnoteTest {
 protected:
  struct Outcome {
    bool fatal = false;  // the program ended through system_error
    bool box = false;    // and the disk box was shown
  };

  void SetUp() override {
    QvnoteTest::SetUp();
    make_history("--events 300 --seed 21 --missing-comments 4");
    for (const std::string& f : kRecordFiles) originals_[f] = file_bytes(f);
    for (const std::string& f : kIndexFiles) originals_[f] = file_bytes(f);
    added_ = uncommented_event();
  }

  void restore_history() {
    for (const auto& [name, bytes] : originals_) put_file_bytes(name, bytes);
  }

  // The session; a fatal error anywhere ends it as quit_program would: tables closed (a
  // failure while closing ends at once), no more keys.
  // With small_pool, a pool of three buffers, which makes every change evict nodes
  // mid-session; evictions gets what the pool did until the session closes the tables.
  Outcome run_session(fio::FileOps& files, bool small_pool, PoolCounts* evictions = nullptr) {
    fio::set_file_ops(&files);
    if (small_pool) ix_set_pool_cap(3);
    Outcome outcome;
    try {
      run_program({"BASE.LOG"});  // start-up and the first page, then the keys run out
      if (db_error == ERR_DISK_IO) throw ProgramEnded();
      keys->push_key(tw::KEY_ENTER);  // the view of row 0: line 1 of three records stored
      keys->push_pause();
      for (int i = 0; i < 3; ++i) {
        keys->push_text(kEditText);
        keys->push_key(tw::KEY_F10);
      }
      keys->push_key(tw::KEY_ESC);
      handle_browse_key();
      // Deletes in the list: row 2, a row two pages on, the last record.
      for (int key : {tw::KEY_DOWN, tw::KEY_DOWN, tw::KEY_F5, tw::KEY_PGDN, tw::KEY_PGDN,
                      tw::KEY_F5, tw::KEY_END, tw::KEY_F5}) {
        press(key);
      }
      comment_buffer = added_;  // a comment for an event that has none
      keys->push_text(kAddText);
      keys->push_keys({tw::KEY_F10, tw::KEY_ESC});
      record_view();
      if (evictions != nullptr) *evictions = pool_counts;
      leave_program();
    } catch (const ProgramEnded&) {
      outcome.fatal = true;
      outcome.box = was_shown(14, 11, kDiskBox);
      try {
        leave_program();
      } catch (const ProgramEnded&) {
        // A failure while closing: the program ends at once, closing nothing more.
      }
    }
    // The process ends here: files that are still open are left as they are.
    fio::set_file_ops(nullptr);
    df_reset();
    ix_reset();
    db_reset();
    restart();
    return outcome;
  }

  static bool indexes_usable() {
    for (const std::string& f : kIndexFiles) {
      if (!index_would_open(f)) return false;
    }
    return true;
  }

  // qvhist check of the history as it is; "" when it passes.
  static std::string check() {
    std::string output;
    if (run_command(std::string(QVHIST_PATH) + " check . BASE.LOG", output) == 0) return "";
    return output.empty() ? "qvhist check failed" : output;
  }

  static void rebuild() {
    std::string output;
    run_command(std::string(QVREKEY_PATH) + " BASE.LOG </dev/null", output);
  }

  // The index files that look closed (open flag clear) but that qvhist check finds fault
  // with, each followed by a blank; "" when there are none.
  static std::string closed_but_unsound() {
    std::string output;
    run_command(std::string(QVHIST_PATH) + " check . BASE.LOG", output);
    std::string unsound;
    for (const std::string& f : kIndexFiles) {
      const std::size_t line = output.find(f + ": ");
      const std::size_t end = output.find('\n', line);
      if (index_would_open(f) &&
          (line == std::string::npos || output.compare(end - 4, 4, ", ok") != 0)) {
        unsound += f + " ";
      }
    }
    return unsound;
  }

  // The live comment records of a Comments Database file, by address.
  using Comments = std::map<std::int32_t, std::string>;
  static Comments live_comments(const std::vector<std::uint8_t>& file) {
    Comments live;
    if (file.size() < static_cast<std::size_t>(kRecordHeaderSize)) return live;
    const std::int32_t next = fio::get32(file.data() + 4);
    const std::size_t length = static_cast<std::uint16_t>(fio::get16(file.data() + 8));
    for (std::int32_t a = 1; a < next; ++a) {
      const std::size_t at = kRecordHeaderSize + static_cast<std::size_t>(a - 1) * length;
      if (at + length > file.size()) break;
      if (file[at] != 0xFF)
        live[a] = std::string(file.begin() + static_cast<long>(at),
                              file.begin() + static_cast<long>(at + length));
    }
    return live;
  }

  // The session under the power-cut seam, then a cut after every k-th step. What the screen
  // showed as done by the cut (the state at the last image shown) or the store under way
  // then must be what the records hold; the other files stay as they were; and the indexes
  // either check clean with their flags clear, or are refused and a rebuild restores them.
  void cut_power_everywhere(bool small_pool) {
    restore_history();
    CrashFiles files;
    std::vector<Comments> shown{live_comments(file_bytes("BASE.D02"))};
    recorder().on_present = [&] {
      files.mark();
      shown.push_back(live_comments(file_bytes("BASE.D02")));
    };
    ASSERT_FALSE(run_session(files, small_pool).fatal);
    shown.push_back(live_comments(file_bytes("BASE.D02")));  // after the quit
    ASSERT_EQ(check(), "");
    ASSERT_NE(shown.front(), shown.back()) << "the session stores nothing";

    std::size_t refused = 0;
    const std::size_t images =
        for_each_power_cut(files, 120, 4, [&](std::size_t s, const CrashFiles::Files& image) {
          SCOPED_TRACE("power cut after step " + std::to_string(s) + " of " +
                       std::to_string(files.steps()));
          put_image(image);
          const std::size_t marks = files.marks_in(s);
          const Comments held = live_comments(file_bytes("BASE.D02"));
          EXPECT_TRUE(held == shown[marks] || held == shown[marks + 1])
              << "the comments are neither those shown as stored nor the store under way";
          for (const std::string& f : {kRecordFiles[0], kRecordFiles[2]}) {
            EXPECT_TRUE(file_bytes(f) == originals_[f]) << f << " changed";
          }
          EXPECT_EQ(closed_but_unsound(), "") << "index files that look closed";
          if (indexes_usable()) {
            EXPECT_EQ(check(), "") << "indexes that the programs would use";
          } else {
            ++refused;
            rebuild();
            EXPECT_TRUE(indexes_usable()) << "after a rebuild";
            EXPECT_EQ(check(), "") << "after a rebuild";
            EXPECT_TRUE(live_comments(file_bytes("BASE.D02")) == held)
                << "the rebuild changed records";
          }
          return !HasFailure();
        });
    std::printf("[ power    ] %zu steps, %zu images, %zu with the indexes refused\n", files.steps(),
                images, refused);
  }

  // Every fault position of one kind, with the checks described at the top.
  void inject_every_write(bool short_write, bool small_pool) {
    restore_history();
    FaultFiles clean;
    PoolCounts pool;
    ASSERT_FALSE(run_session(clean, small_pool, &pool).fatal);
    const std::vector<FaultFiles::Write> log = clean.log;
    if (small_pool) {
      // The faults then fall on writes that evictions make, not only on those of the close.
      EXPECT_GT(pool.write_backs, 0u);
      std::printf("[ faults   ] the session evicts %llu nodes, %llu of them written back\n",
                  static_cast<unsigned long long>(pool.evictions),
                  static_cast<unsigned long long>(pool.write_backs));
    }
    ASSERT_EQ(check(), "");
    const std::vector<std::uint8_t> stored = file_bytes("BASE.D02");
    EXPECT_NE(std::search(stored.begin(), stored.end(), kEditText.begin(), kEditText.end()),
              stored.end());
    EXPECT_NE(std::search(stored.begin(), stored.end(), kAddText.begin(), kAddText.end()),
              stored.end());

    for (std::size_t k = 1; k <= log.size() + 1; ++k) {
      SCOPED_TRACE((short_write ? "short write " : "failed write ") + std::to_string(k) + " of " +
                   std::to_string(log.size()) +
                   (k <= log.size()
                        ? " (" + log[k - 1].file + " at " + std::to_string(log[k - 1].offset) + ")"
                        : ""));
      restore_history();
      FaultFiles files;
      (short_write ? files.short_write_at : files.fail_write_at) = static_cast<int>(k);
      const Outcome outcome = run_session(files, small_pool);
      EXPECT_EQ(outcome.fatal, k <= log.size());
      EXPECT_EQ(outcome.box, k <= log.size());
      // Records: exactly what the session stored before the fault. The headers are checked
      // by the history check: a stop between a record and its header can at worst leave a
      // slot unused.
      for (const std::string& f : kRecordFiles) {
        std::vector<std::uint8_t> want = expected_bytes(originals_[f], log, f, k, short_write);
        std::vector<std::uint8_t> have = file_bytes(f);
        ASSERT_GE(have.size(), static_cast<std::size_t>(kRecordHeaderSize)) << f;
        want.erase(want.begin(), want.begin() + kRecordHeaderSize);
        have.erase(have.begin(), have.begin() + kRecordHeaderSize);
        EXPECT_TRUE(have == want) << f << " holds other records than the session stored";
      }
      // An index that a later run would accept must be sound as it is.
      if (indexes_usable()) {
        EXPECT_EQ(check(), "") << "indexes that the programs would use";
      }
      rebuild();
      EXPECT_EQ(check(), "") << "after a rebuild";
      if (HasFailure()) return;
    }
    std::printf("[ faults   ] %zu %s writes survived\n", log.size(),
                short_write ? "short" : "failed");
  }

 private:
  std::map<std::string, std::vector<std::uint8_t>> originals_;
  comment_record added_{};
};

TEST_F(QvnoteFaultTest, EveryFailedWriteEndsThroughTheBox) {
  inject_every_write(false, false);
}
TEST_F(QvnoteFaultTest, EveryShortWriteEndsThroughTheBox) {
  inject_every_write(true, false);
}
TEST_F(QvnoteFaultTest, EveryFailedWriteWithEvictions) {
  inject_every_write(false, true);
}
TEST_F(QvnoteFaultTest, EveryShortWriteWithEvictions) {
  inject_every_write(true, true);
}
TEST_F(QvnoteFaultTest, EveryPowerCutKeepsWhatWasShownStored) {
  cut_power_everywhere(false);
}
TEST_F(QvnoteFaultTest, EveryPowerCutWithEvictions) {
  cut_power_everywhere(true);
}

}  // namespace

}  // namespace qvnote
