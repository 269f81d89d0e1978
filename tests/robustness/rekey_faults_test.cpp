// Fault injection into a qvrekey run: the k-th write fails, or comes back short, for every
// k in turn. Each time the program ends through the "Disk i/o error, probably full" box,
// the record files are as they were, an index left looking closed is sound, and a later
// complete rebuild gives a history that checks. And power cuts during a run: no index file
// is ever missing or looks closed while it does not match the records.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/records/file_io.h"
#include "engine/tree/index_file.h"
#include "tests/qvrekey/rekey_fixture.h"
#include "tests/robustness/crash_files.h"
#include "tests/robustness/fault_files.h"

namespace qvrekey {

namespace {

const std::array<std::string, 3> kRecordFiles{"BASE.D01", "BASE.D02", "BASE.D03"};
const std::array<std::string, 4> kIndexFiles{"BASE.X11", "BASE.X12", "BASE.X21", "BASE.X31"};
const char kDiskBox[] = " A system error has occured:  Disk i/o error, probably full";

class RekeyFaultTest : public RekeyTest {
 protected:
  void SetUp() override {
    RekeyTest::SetUp();
    std::string output;
    // The rebuild builds every index in bulk and never uses the node pool: the faults fall
    // on the marks of the old indexes as open, the new index files, the key sorter's
    // temporary files, the index blocks the build writes and the headers at the close.
    ASSERT_EQ(
        run_command(std::string(QVHIST_PATH) + " make " + std::filesystem::current_path().string() +
                        " --base BASE.LOG --events 900 --seed 4 --freed 20",
                    output),
        0)
        << output;
    for (const std::string& f : kRecordFiles) originals_[f] = file_bytes(f);
  }

  // One run of the program with the seam installed; true when it ended through the box.
  bool run_with(fio::FileOps& files) {
    fio::set_file_ops(&files);
    const Result result = run({"BASE.LOG"});
    fio::set_file_ops(nullptr);
    EXPECT_TRUE(result.ended) << "every way out goes through quit_program";
    const bool box = shown(14, 11, static_cast<int>(sizeof kDiskBox - 1)) == kDiskBox;
    restart();  // the process ends: files still open are left as they are
    return box;
  }

  static std::string check() {
    std::string output;
    if (run_command(std::string(QVHIST_PATH) + " check . BASE.LOG", output) == 0) return "";
    return output.empty() ? "qvhist check failed" : output;
  }

  void inject_every_write(bool short_write) {
    FaultFiles clean;
    ASSERT_FALSE(run_with(clean));
    ASSERT_EQ(check(), "");
    const std::size_t writes = clean.log.size();
    for (std::size_t k = 1; k <= writes + 1; ++k) {
      SCOPED_TRACE((short_write ? "short write " : "failed write ") + std::to_string(k) + " of " +
                   std::to_string(writes));
      FaultFiles files;
      (short_write ? files.short_write_at : files.fail_write_at) = static_cast<int>(k);
      EXPECT_EQ(run_with(files), k <= writes);
      for (const std::string& f : kRecordFiles) {
        EXPECT_TRUE(file_bytes(f) == originals_[f]) << f << " changed";
      }
      bool usable = true;
      for (const std::string& f : kIndexFiles) usable &= index_would_open(f);
      if (usable) {
        EXPECT_EQ(check(), "") << "indexes that the programs would use";
      }
      if (HasFailure()) return;
    }
    FaultFiles rebuild;
    ASSERT_FALSE(run_with(rebuild));
    EXPECT_EQ(check(), "") << "after a complete rebuild";
    std::printf("[ faults   ] %zu %s writes survived\n", writes, short_write ? "short" : "failed");
  }

  // Puts the index files of another history (same layout, other records) in place: closed
  // but stale, the worst a rebuild can start from.
  static void put_stale_indexes() {
    std::string output;
    ASSERT_EQ(run_command(std::string(QVHIST_PATH) + " make other --base BASE.LOG --events 900 " +
                              "--seed 5 --freed 20",
                          output),
              0)
        << output;
    for (const std::string& f : kIndexFiles) put_file_bytes(f, file_bytes("other/" + f));
    std::filesystem::remove_all("other");
  }

  // The run under the power-cut seam, then a cut after every k-th step. On every image the
  // record files are as they were and every index file is there: the new one, or the old one
  // (marked open, or as it was while no new one is in place); a rebuild makes them all new.
  // A cut after the run has ended leaves every index new.
  void cut_power_everywhere() {
    std::map<std::string, std::vector<std::uint8_t>> rebuilt;
    for (const std::string& f : kIndexFiles) rebuilt[f] = file_bytes(f);
    put_stale_indexes();
    std::map<std::string, std::vector<std::uint8_t>> stale;
    for (const std::string& f : kIndexFiles) stale[f] = file_bytes(f);
    CrashFiles files;
    ASSERT_FALSE(run_with(files));
    for (const std::string& f : kIndexFiles) {
      ASSERT_TRUE(file_bytes(f) == rebuilt[f]) << f << " is not what a rebuild writes";
    }

    std::size_t rebuilds = 0;
    const std::size_t images =
        for_each_power_cut(files, 40, 3, [&](std::size_t s, const CrashFiles::Files& image) {
          SCOPED_TRACE("power cut after step " + std::to_string(s) + " of " +
                       std::to_string(files.steps()));
          for (const std::string& f : kRecordFiles) {
            EXPECT_TRUE(image.count(f) != 0 && image.at(f) == originals_[f]) << f << " changed";
          }
          int renewed = 0, left_closed = 0;
          for (const std::string& f : kIndexFiles) {
            if (image.count(f) == 0) {
              ADD_FAILURE() << f << " is missing";
              continue;
            }
            const std::vector<std::uint8_t>& bytes = image.at(f);
            if (bytes == rebuilt[f]) {
              ++renewed;
            } else if (bytes == stale[f]) {
              ++left_closed;
            } else {
              IndexHeader header;
              if (bytes.size() >= static_cast<std::size_t>(kIndexHeaderSize)) {
                decode_index_header(bytes.data(), header);
              }
              EXPECT_NE(header.open_flag, 0) << f << " looks closed but is neither old nor new";
            }
          }
          EXPECT_FALSE(renewed > 0 && left_closed > 0)
              << "an old index looks closed beside a new one";
          if (s == files.steps()) {
            EXPECT_EQ(renewed, static_cast<int>(kIndexFiles.size()))
                << "a rebuild that has ended is not whole on the disk";
          }
          if (renewed < static_cast<int>(kIndexFiles.size())) {
            ++rebuilds;
            put_image(image);
            FaultFiles clean;
            EXPECT_FALSE(run_with(clean));
            for (const std::string& f : kIndexFiles) {
              EXPECT_TRUE(file_bytes(f) == rebuilt[f]) << f << " after a rebuild";
              EXPECT_FALSE(std::filesystem::exists(f + kReplacementSuffix))
                  << "left after a rebuild";
            }
          }
          return !HasFailure();
        });
    std::printf("[ power    ] %zu steps, %zu images, %zu rebuilt\n", files.steps(), images,
                rebuilds);
  }

 private:
  std::map<std::string, std::vector<std::uint8_t>> originals_;
};

TEST_F(RekeyFaultTest, EveryFailedWriteEndsThroughTheBox) {
  inject_every_write(false);
}
TEST_F(RekeyFaultTest, EveryShortWriteEndsThroughTheBox) {
  inject_every_write(true);
}
TEST_F(RekeyFaultTest, EveryPowerCutLeavesEachIndexNewOrRefused) {
  cut_power_everywhere();
}

}  // namespace

}  // namespace qvrekey
