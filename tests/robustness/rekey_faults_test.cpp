// Fault injection into a qvrekey run: the k-th write fails, or comes back short, for every
// k in turn. Each time the program ends through the "Disk i/o error, probably full" box,
// the record files are as they were, an index left looking closed is sound, and a later
// complete rebuild gives a history that checks.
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
  bool run_with(FaultFiles& files) {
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

 private:
  std::map<std::string, std::vector<std::uint8_t>> originals_;
};

TEST_F(RekeyFaultTest, EveryFailedWriteEndsThroughTheBox) {
  inject_every_write(false);
}
TEST_F(RekeyFaultTest, EveryShortWriteEndsThroughTheBox) {
  inject_every_write(true);
}

}  // namespace

}  // namespace qvrekey
