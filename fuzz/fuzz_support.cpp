// Support of the fuzz targets: a quit routine unwinding to the target, memory files, reset.
#include "fuzz/fuzz_support.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "engine/tree/index_file.h"
#include "errors/errors.h"
#include "errors/message_box.h"
#include "platform/platform.h"
#include "textwin/memory_backend.h"

namespace {

// Lets the engine run inside the fuzzing process on files held in memory. fuzz_begin, called
// before the engine is used for an input, installs those files and resets the shared state; from
// then on a descriptor leads through open_ to a name, and the name through files_ to the bytes.
// When the engine quits, the routine here throws db_error in a FuzzQuit for the target to catch,
// while a broken rule aborts the process so that the fuzzer records the input.
void quit_by_throwing() {
  throw FuzzQuit{db_error};
}

}  // namespace

int MemoryFiles::open(const char* path, int flags, mode_t) {
  // O_TMPFILE shares a bit with O_DIRECTORY, so all of its bits are compared; testing for any one
  // of them would also catch a plain directory open.
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    // An unnamed file in the directory: a name of its own that no other open can give.
    const std::string name = std::string(path) + "/\x01unnamed" + std::to_string(next_fd_);
    files_[name];
    open_[next_fd_] = Open{name, true};
    return next_fd_++;
  }
  auto file = files_.find(path);
  if (file == files_.end()) {
    if ((flags & O_CREAT) == 0) {
      errno = ENOENT;
      return -1;
    }
    file = files_.emplace(path, std::vector<std::uint8_t>{}).first;
  }
  const bool writable = (flags & O_ACCMODE) != O_RDONLY;
  if ((flags & O_TRUNC) != 0 && writable) file->second.clear();
  open_[next_fd_] = Open{path, writable};
  return next_fd_++;
}

int MemoryFiles::fstat(int fd, struct stat* status) {
  auto o = open_.find(fd);
  if (o == open_.end()) {
    errno = EBADF;
    return -1;
  }
  *status = {};
  status->st_mode = S_IFREG | 0644;
  status->st_size = static_cast<off_t>(files_[o->second.name].size());
  return 0;
}

ssize_t MemoryFiles::pread(int fd, void* buffer, std::size_t count, off_t offset) {
  auto o = open_.find(fd);
  if (o == open_.end() || offset < 0) {
    errno = EBADF;
    return -1;
  }
  const std::vector<std::uint8_t>& bytes = files_[o->second.name];
  // Besides reporting the end of the file, this keeps the subtraction below from wrapping. In a
  // 10-byte file, a read of 4 at offset 8 gives 2 bytes.
  if (static_cast<std::size_t>(offset) >= bytes.size()) return 0;
  std::size_t n = std::min(count, bytes.size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, bytes.data() + offset, n);
  return static_cast<ssize_t>(n);
}

ssize_t MemoryFiles::pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  auto o = open_.find(fd);
  if (o == open_.end() || !o->second.writable || offset < 0) {
    errno = EBADF;
    return -1;
  }
  const auto end = static_cast<std::size_t>(offset) + count;
  // Checked before the resize, so a refused write leaves the file unchanged; ending exactly at the
  // limit is allowed.
  if (end > kMaxFileSize) {
    errno = EFBIG;
    return -1;
  }
  std::vector<std::uint8_t>& bytes = files_[o->second.name];
  // A gap is filled with zeros: 2 bytes written at offset 10 of a 4-byte file make it 12 long,
  // with bytes 4 to 9 zero.
  if (bytes.size() < end) bytes.resize(end);
  std::memcpy(bytes.data() + offset, buffer, count);
  return static_cast<ssize_t>(count);
}

int MemoryFiles::close(int fd) {
  if (open_.erase(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

int MemoryFiles::unlink(const char* path) {
  if (files_.erase(path) == 0) {
    errno = ENOENT;
    return -1;
  }
  return 0;
}

int MemoryFiles::resize(int fd, off_t length, bool only_growing) {
  auto o = open_.find(fd);
  if (o == open_.end() || !o->second.writable) {
    errno = EBADF;
    return -1;
  }
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  const auto size = static_cast<std::size_t>(length);
  if (size > kMaxFileSize) {
    errno = EFBIG;
    return -1;
  }
  std::vector<std::uint8_t>& bytes = files_[o->second.name];
  // For a 100-byte file and a length of 40, fallocate leaves 100 bytes and ftruncate cuts to 40;
  // for 200, both grow it with zeros.
  if (!only_growing || bytes.size() < size) bytes.resize(size);
  return 0;
}

int MemoryFiles::fallocate(int fd, off_t length) {
  return resize(fd, length, true);
}

int MemoryFiles::ftruncate(int fd, off_t length) {
  return resize(fd, length, false);
}

int MemoryFiles::fdatasync(int fd) {
  if (open_.count(fd) == 0) {
    errno = EBADF;
    return -1;
  }
  return 0;
}

int MemoryFiles::fsync(int fd) {
  return fdatasync(fd);
}

void MemoryFiles::put(const std::string& name, const std::uint8_t* data, std::size_t size) {
  files_[name].assign(data, data + size);
}

// The pointer refers to the stored bytes themselves: later writes show through it, and it dangles
// once unlink or clear removes the entry.
const std::vector<std::uint8_t>* MemoryFiles::get(const std::string& name) const {
  auto file = files_.find(name);
  return file == files_.end() ? nullptr : &file->second;
}

// next_fd_ runs on, so a descriptor left from an earlier input fails with EBADF instead of
// reaching a new file.
void MemoryFiles::clear() {
  files_.clear();
  open_.clear();
}

MemoryFiles& memory_files() {
  static MemoryFiles files;
  return files;
}

void fuzz_begin() {
  fio::set_file_ops(&memory_files());
  df_reset();
  ix_reset();
  db_reset();
  memory_files().clear();
  tw::start_memory_kit();  // a fatal error shows its box there and ends without a key
  platform::reset_break();
  errors_reset();
  set_fatal_report(show_system_error);
  set_quit_routine(quit_by_throwing);
}

void fuzz_require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz: rule broken: %s\n", what);
  std::abort();
}

void fuzz_report_quit(const FuzzQuit& quit, const char* what) {
  std::fprintf(stderr, "fuzz: program ended with code %d: %s\n", quit.code, what);
  std::abort();
}
