// Fuzz target: an arbitrary base file and .D01 header through check_base_file. The check
// must end with one of its results and leave names and sizes that fit each other: a path
// width of 1 to 130 with the record and key lengths that follow from it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "fuzz/fuzz_support.h"
#include "logdb/base_file.h"
#include "logdb/log_tables.h"

namespace {

// The first argument as typed, the base file it names, and the record file it gives.
struct Name {
  const char* typed;
  const char* base;
  const char* d01;
};
constexpr Name kNames[] = {
    {"BASE.LOG", "BASE.LOG", "BASE.D01"},
    {"C:\\LOGS\\BASE.LOG", "BASE.LOG", "BASE.D01"},
    {"logs/deep/BASE.LOG", "BASE.LOG", "BASE.D01"},
    {"NODOT", "NODOT", "NODOT.D01"},
    {"LONGERNAME.LOG", "LONGERNAME.LOG", "LONGERNAME.D01"},
    {"a.b.c", "a.b.c", "a.D01"},
    {"C:hist.log", "C:hist.log", "C:hist.D01"},
};
constexpr std::size_t kNameCount = sizeof kNames / sizeof kNames[0];

std::string work_dir;
int start_dir = -1;  // the directory the fuzzer runs in, kept for its own files

void write_file(const char* name, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(name, "wb");
  fuzz_require(f != nullptr, "the work directory takes files");
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

void remove_work_files() {
  for (const Name& n : kNames) {
    unlink(n.base);
    unlink(n.d01);
  }
}

// Sizes of the log tables for a path width.
void require_sizes(int width) {
  fuzz_require(path_width == width, "path_width");
  fuzz_require(db_tables[TABLE_MAIN].record_length == 71 + width, "Main Database record length");
  fuzz_require(db_tables[TABLE_COMMENTS].record_length == 742 + width,
               "Comments Database record length");
  fuzz_require(db_tables[TABLE_MAIN].key_lengths[0] == 25 + width &&
                   db_tables[TABLE_MAIN].key_lengths[1] == 25 + width &&
                   db_tables[TABLE_COMMENTS].key_lengths[0] == 25 + width,
               "key lengths of .X11, .X12 and .X21");
  fuzz_require(db_tables[TABLE_DISK_SPACE].record_length == 30 &&
                   db_tables[TABLE_DISK_SPACE].key_lengths[0] == 15,
               "the Disk Space Database keeps its sizes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* root = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string templ = std::string(root) + "/qv-base-fuzz-XXXXXX";
  fuzz_require(mkdtemp(templ.data()) != nullptr, "a work directory");
  work_dir = templ;
  start_dir = open(".", O_RDONLY | O_DIRECTORY);
  fuzz_require(start_dir >= 0, "the start directory");
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
  });
  return 0;
}

// Input: a byte choosing the name, a byte L (0: no .D01 file; else a .D01 of the next L - 1
// bytes), then the base file's text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  fuzz_require(chdir(work_dir.c_str()) == 0, "the work directory");
  fuzz_begin();
  fio::set_file_ops(nullptr);
  log_tables_reset();
  remove_work_files();
  const Name& name = kNames[data[0] % kNameCount];
  const std::size_t d01_size = data[1] == 0 ? 0 : std::min<std::size_t>(data[1] - 1u, size - 2);
  if (data[1] != 0) write_file(name.d01, data + 2, d01_size);
  write_file(name.base, data + 2 + d01_size, size - 2 - d01_size);

  char arg[kNameSize];
  std::strcpy(arg, name.typed);
  const int result = check_base_file(arg);
  fuzz_require(std::strcmp(arg, name.base) == 0, "the directory is removed from the name");
  switch (result) {
    case BASE_OK: {
      fuzz_require(std::strcmp(db_tables[TABLE_MAIN].record_file, name.d01) == 0,
                   "the record file's name is derived");
      if (data[1] == 0) {
        require_sizes(130);
        break;
      }
      fuzz_require(path_width >= 1 && path_width <= 130, "a usable path width");
      require_sizes(path_width);
      // The engine agrees with the check on the record length of what it may open.
      const int h = df_open(name.d01);
      if (h >= 0) {
        fuzz_require(df_slots[h].header.record_length == db_tables[TABLE_MAIN].record_length,
                     "the record file's length is the table's");
        df_reset();
      }
      break;
    }
    case BASE_MISSING:
      fuzz_require(false, "a base file that exists is found");
      break;
    case BASE_NO_HEADER:
      fuzz_require(std::strcmp(db_tables[TABLE_MAIN].record_file, "XXXXXXXX.D01") == 0,
                   "without a header the names keep their templates");
      require_sizes(130);
      break;
    case BASE_BAD_HISTORY:
      require_sizes(130);
      break;
    default:
      fuzz_require(false, "check_base_file's result is one of its four");
  }
  fuzz_require(fchdir(start_dir) == 0, "back to the start directory");
  return 0;
}
