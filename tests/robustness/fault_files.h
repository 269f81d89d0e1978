// A file seam for fault injection: counts like CountingFileOps (which fails or shortens the
// k-th write) and also keeps every write with its file, offset and bytes, so that a test
// can tell what a run stored before its k-th write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/support/run_command.h"

class FaultFiles : public CountingFileOps {
 public:
  struct Write {
    std::string file;
    off_t offset;
    std::vector<std::uint8_t> bytes;
  };

  int open(const char* path, int flags, mode_t mode) override;
  int close(int fd) override;
  ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override;

  // Every write asked for, the failed and shortened ones included, in order.
  std::vector<Write> log;

 private:
  std::map<int, std::string> names_;
};

// The whole contents of a file; empty when it cannot be read.
std::vector<std::uint8_t> file_bytes(const std::string& name);
void put_file_bytes(const std::string& name, const std::vector<std::uint8_t>& bytes);

// What a file holds after the writes of log before write number k (counted from 1) were
// applied to before, plus half of write k when short_write (a write that comes back short
// stores half its bytes): the file as a run stopped by a fault at write k leaves it, as
// far as the writes of the run before the fault go.
std::vector<std::uint8_t> expected_bytes(const std::vector<std::uint8_t>& before,
                                         const std::vector<FaultFiles::Write>& log,
                                         const std::string& file, std::size_t k, bool short_write);

// Whether ix_open would take the index file as it stands: a whole header block with a
// usable header and the open flag clear. A history whose every index passes this is one
// that the programs would use without a rebuild.
bool index_would_open(const std::string& name);
