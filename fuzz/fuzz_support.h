// Shared by the fuzz targets: a quit routine that unwinds back to the target, files held in
// memory behind the file seam, the engine's reset, and a check that stops on a broken rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/records/file_io.h"

// What quit_program throws: the program would have ended here, with db_error as it was.
struct FuzzQuit {
  std::int16_t code;
};

// Files kept in memory: open, read, write, reserve, cut, sync, close and unlink as the system
// would do them
// (an unnamed temporary file, O_TMPFILE, included; every file a regular file), except that a file
// cannot grow beyond kMaxFileSize (a write there fails as on a full disk). For one thread at a
// time.
class MemoryFiles : public fio::FileOps {
 public:
  static constexpr std::size_t kMaxFileSize = 64u << 20;

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) override;
  ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override;
  int close(int fd) override;
  int fstat(int fd, struct stat* status) override;
  int unlink(const char* path) override;
  int fallocate(int fd, off_t length) override;
  int ftruncate(int fd, off_t length) override;
  // Memory holds what is written at once: a sync of an open file succeeds.
  int fdatasync(int fd) override;
  int fsync(int fd) override;

  void put(const std::string& name, const std::uint8_t* data, std::size_t size);
  // The file's bytes, or nullptr when there is none of that name.
  const std::vector<std::uint8_t>* get(const std::string& name) const;
  // Forgets every file and every open descriptor.
  void clear();

 private:
  struct Open {
    std::string name;
    bool writable;
  };
  // Gives fd's file length bytes, or at least length bytes when only growing.
  int resize(int fd, off_t length, bool only_growing);
  std::map<std::string, std::vector<std::uint8_t>> files_;
  std::map<int, Open> open_;
  int next_fd_ = 1000;
};

// Reads the input byte by byte; 0 once it is used up.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The memory files, installed behind the file seam by fuzz_begin.
MemoryFiles& memory_files();

// Starts one input: engine, table layer, kit (on a memory screen) and break state back to
// the program's initial state, memory files empty and installed, no error raised.
void fuzz_begin();
// Stops with a report (a finding for the fuzzer) when a rule that must hold does not.
void fuzz_require(bool holds, const char* what);
// Stops with a report: the program ended (with quit's code) where it must not have.
[[noreturn]] void fuzz_report_quit(const FuzzQuit& quit, const char* what);
