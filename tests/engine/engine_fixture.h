// Shared fixture for engine tests: a private temporary directory, a fresh engine state,
// and a file seam that counts and can fail reads and writes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/records/file_io.h"

// Counts the calls that reach the files and can make the k-th read or write fail or come
// back short (k counted from 1; 0 = never).
class CountingFileOps : public fio::FileOps {
 public:
  ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) override;
  ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override;
  int reads = 0;
  int writes = 0;
  int fail_write_at = 0;
  int fail_read_at = 0;
  int short_write_at = 0;  // that write stores half its bytes, then every later one fails
  int short_read_at = 0;   // that read returns half its bytes

 protected:
  // Background threads of the engine read and write too: the counts stay in step.
  std::recursive_mutex mutex_;
};

// A file seam under which opening for writing a file whose name holds part fails with
// EACCES, as for a file without write permission (the tests run as root, whom permissions
// do not stop).
class UnwritableFiles : public fio::FileOps {
 public:
  explicit UnwritableFiles(const char* part) : part_(part) {}
  int open(const char* path, int flags, mode_t mode) override {
    if ((flags & O_ACCMODE) != O_RDONLY && std::strstr(path, part_)) {
      errno = EACCES;
      return -1;
    }
    return FileOps::open(path, flags, mode);
  }

 private:
  const char* part_;
};

class EngineTest : public ::testing::Test {
 protected:
  // The directory is made here, not in SetUp, so that derived fixtures can name files in
  // their member initialisers.
  EngineTest();
  void SetUp() override;
  void TearDown() override;
  // Path of a file inside the test's directory.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  CountingFileOps ops_;

 private:
  std::string dir_;
};
