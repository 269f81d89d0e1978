// Free memory within the process's memory cgroups: v2 and v1 hierarchies laid out in a tree
// of their own, read as the system's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

// Stands for no limit at all. Being the largest value, it loses to any real limit when the least
// is taken.
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t MB = 1 << 20;

struct File {
  // Has no leading slash: joining an absolute path to root_ would drop root_ and lead into the
  // real system.
  const char* path;  // under the root
  std::string text;
};

struct CgroupCase {
  const char* name;
  std::vector<File> files;
  std::uint64_t left;
};

const char kV2Mount[] = "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
// The memory controller has a v1 mount of its own here, and the cgroup2 mount beside it holds no
// memory files in the tree, so the limit has to come from the v1 names.
const char kV1Mounts[] =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

std::string number(std::uint64_t n) {
  return std::to_string(n) + "\n";
}

// What is left in one cgroup is its limit less its usage, with inactive page cache taken off the
// usage: 900 - (850 - 700) = 750 MB in the page cache case. Usage over the limit gives 0, not a
// wrapped value. The least over the cgroup and those above it counts: in V2LowerLimitAbove job has
// no limit, so box decides with 500 - 300 = 200 MB. The v1 case uses total_inactive_file, 900 -
// (200 - 50) = 750 MB, and passes over inactive_file.
const CgroupCase kCases[] = {
    {"V2LimitOfItsOwn",
     {{"proc/self/cgroup", "0::/box/job\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/box/job/memory.max", number(900 * MB)},
      {"sys/fs/cgroup/box/job/memory.current", number(100 * MB)}},
     800 * MB},
    {"V2LowerLimitAbove",
     {{"proc/self/cgroup", "0::/box/job\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/box/memory.max", number(500 * MB)},
      {"sys/fs/cgroup/box/memory.current", number(300 * MB)},
      {"sys/fs/cgroup/box/job/memory.max", "max\n"},
      {"sys/fs/cgroup/box/job/memory.current", number(250 * MB)}},
     200 * MB},
    {"V2InactivePageCacheCountsAsFree",
     {{"proc/self/cgroup", "0::/job\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/job/memory.max", number(900 * MB)},
      {"sys/fs/cgroup/job/memory.current", number(850 * MB)},
      {"sys/fs/cgroup/job/memory.stat",
       "anon 50\nfile 800\nactive_file 100\ninactive_file " + std::to_string(700 * MB) + "\n"}},
     750 * MB},
    {"V2UsageAboveTheLimit",
     {{"proc/self/cgroup", "0::/job\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/job/memory.max", number(64 * MB)},
      {"sys/fs/cgroup/job/memory.current", number(65 * MB)}},
     0},
    {"V2NoLimit",
     {{"proc/self/cgroup", "0::/job\n"},
      {"proc/self/mountinfo", kV2Mount},
      {"sys/fs/cgroup/job/memory.max", "max\n"},
      {"sys/fs/cgroup/job/memory.current", number(65 * MB)}},
     kNone},
    {"V1MemoryController",
     {{"proc/self/cgroup", "5:cpu:/\n4:memory:/api/job\n0::/\n"},
      {"proc/self/mountinfo", kV1Mounts},
      {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
      {"sys/fs/cgroup/memory/api/job/memory.limit_in_bytes", number(900 * MB)},
      {"sys/fs/cgroup/memory/api/job/memory.usage_in_bytes", number(200 * MB)},
      {"sys/fs/cgroup/memory/api/job/memory.stat",
       "cache 1\ninactive_file 1\ntotal_inactive_file " + std::to_string(50 * MB) + "\n"}},
     750 * MB},
    {"NoCgroupFiles", {}, kNone},
};

class CgroupMemoryTest : public testing::TestWithParam<CgroupCase> {
 protected:
  void SetUp() override {
    // mkdtemp writes the made name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/qv-cgroup-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_P(CgroupMemoryTest, TheLeastLeftOverItsCgroups) {
  for (const File& file : GetParam().files) {
    const fs::path path = root_ / file.path;
    fs::create_directories(path.parent_path());
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // it is read below.
    std::ofstream(path) << file.text;
  }
  EXPECT_EQ(platform::cgroup_memory_left(root_.string()), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(Layouts, CgroupMemoryTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CgroupCase>& param_info) {
                           // gtest accepts only letters, digits and underscores here, and each
                           // name must be unique.
                           return std::string(param_info.param.name);
                         });

}  // namespace
