// Digests of the index files that qvrekey writes for fixed-seed histories: the insertion
// algorithms alone decide these bytes, so no change to the engine's speed may move them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct FileDigest {
  const char* name;
  std::uint64_t size;
  std::uint64_t fnv1a;
};

struct DigestCase {
  const char* options;  // qvhist make options beyond the events
  long events;
  // The record files come first: when they differ, the made history changed, not the rebuild.
  std::vector<FileDigest> files;
};

// 64-bit FNV-1a of a whole file, with its size.
FileDigest digest_of(const char* name) {
  std::ifstream in(name, std::ios::binary);
  std::vector<char> chunk(1 << 16);
  std::uint64_t size = 0;
  std::uint64_t h = 0xCBF29CE484222325ull;
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    for (std::streamsize i = 0; i < in.gcount(); ++i) {
      h ^= static_cast<unsigned char>(chunk[static_cast<std::size_t>(i)]);
      h *= 0x100000001B3ull;
    }
    size += static_cast<std::uint64_t>(in.gcount());
  }
  return {name, size, h};
}

int run(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1 </dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RebuildDigestTest : public ::testing::TestWithParam<DigestCase> {
 protected:
  void SetUp() override {
    old_dir_ = fs::current_path();
    char tmpl[] = "/tmp/qvdigest-XXXXXX";
    dir_ = mkdtemp(tmpl);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_dir_);
    fs::remove_all(dir_);
  }
  fs::path old_dir_;
  std::string dir_;
};

TEST_P(RebuildDigestTest, QvrekeyWritesTheKnownIndexFiles) {
  const DigestCase& c = GetParam();
  ASSERT_EQ(run(std::string(QVHIST_PATH) + " make . --events " + std::to_string(c.events) + " " +
                c.options),
            0);
  // Other index bytes first, so that the rebuild must replace every file.
  for (const char* name : {"HIST.X11", "HIST.X12", "HIST.X21", "HIST.X31"}) fs::remove(name);
  ASSERT_EQ(run(std::string(QVREKEY_PATH) + " HIST.LOG"), 1);  // ends with 1 after a full run
  for (const FileDigest& want : c.files) {
    FileDigest got = digest_of(want.name);
    EXPECT_EQ(got.size, want.size) << want.name;
    EXPECT_EQ(got.fnv1a, want.fnv1a) << want.name << ": 0x" << std::hex << got.fnv1a;
  }
}

INSTANTIATE_TEST_SUITE_P(
    FixedSeeds, RebuildDigestTest,
    ::testing::Values(
        DigestCase{"--seed 11 --freed 20 --dup-main 10 --missing-comments 5 --high-bytes",
                   1000,
                   {{"HIST.D01", 203020, 0x37E1C4381BC38C3Cull},
                    {"HIST.D02", 867650, 0x1FE1C0A7C1E5281Eull},
                    {"HIST.D03", 1720, 0xD85E0486AF4F4E8Aull},
                    {"HIST.X11", 196608, 0x045E641AA7EA3B1Cull},
                    {"HIST.X12", 200704, 0x00B7F86ABA03D870ull},
                    {"HIST.X21", 196608, 0x4DC86700679178E5ull},
                    {"HIST.X31", 8192, 0x1302DE8377BF1730ull}}},
        DigestCase{"--seed 12 --freed 300 --dup-main 100 --missing-comments 50 --high-bytes",
                   100000,
                   {{"HIST.D01", 20120110, 0x06F3CE9C7BFDFA85ull},
                    {"HIST.D02", 87156410, 0x97E1CD021C0F14B1ull},
                    {"HIST.D03", 152890, 0x7CAE64A55F6EE19Bull},
                    {"HIST.X11", 19320832, 0x6C830124A17B2175ull},
                    {"HIST.X12", 19300352, 0x826FC8A194FA38E5ull},
                    {"HIST.X21", 19263488, 0x7044382F23164C18ull},
                    {"HIST.X31", 102400, 0x0DA305275AECF86Bull}}}),
    [](const ::testing::TestParamInfo<DigestCase>& param_info) {
      return std::to_string(param_info.param.events) + "Events";
    });

}  // namespace
