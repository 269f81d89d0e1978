// The system's file operations behind the seam, and the retrying read and write helpers.
#include "engine/records/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace fio {

int FileOps::open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
ssize_t FileOps::pread(int fd, void* buffer, std::size_t count, off_t offset) {
  return ::pread(fd, buffer, count, offset);
}
ssize_t FileOps::pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  return ::pwrite(fd, buffer, count, offset);
}
int FileOps::close(int fd) {
  return ::close(fd);
}
int FileOps::unlink(const char* path) {
  return ::unlink(path);
}
int FileOps::fallocate(int fd, off_t length) {
  return ::fallocate(fd, 0, 0, length);
}
int FileOps::fdatasync(int fd) {
  return ::fdatasync(fd);
}
int FileOps::fsync(int fd) {
  return ::fsync(fd);
}
int FileOps::rename(const char* from, const char* to) {
  return ::rename(from, to);
}
int FileOps::sync_file_range(int fd, off_t offset, off_t count) {
  return ::sync_file_range(fd, offset, count, SYNC_FILE_RANGE_WRITE);
}

namespace {
FileOps system_ops;
FileOps* current_ops = &system_ops;
bool syncing = true;

// Files whose write-back starts as they are written: the range written since the last start.
// An entry is taken and given back on the main thread while no other thread writes; its
// range is kept by the one thread that writes its file.
constexpr off_t kWriteBehindBytes = 4 << 20;
struct WriteBehind {
  std::atomic<int> fd{-1};
  off_t from = 0;
  off_t to = 0;
};
WriteBehind write_behind[16];

WriteBehind* write_behind_of(int fd) {
  for (WriteBehind& w : write_behind) {
    if (w.fd.load(std::memory_order_relaxed) == fd) return &w;
  }
  return nullptr;
}

// Notes count bytes written at offset, and starts their write-back once enough have
// gathered or the writing moves elsewhere in the file.
void note_written(int fd, off_t offset, std::size_t count) {
  WriteBehind* w = write_behind_of(fd);
  if (w == nullptr) return;
  if (offset != w->to || w->to - w->from >= kWriteBehindBytes) {
    if (w->to > w->from) current_ops->sync_file_range(fd, w->from, w->to - w->from);
    w->from = offset;
  }
  w->to = offset + static_cast<off_t>(count);
}

// Retries a sync that a signal interrupted.
bool retried(int (FileOps::*sync)(int), int fd) {
  int result;
  do result = (current_ops->*sync)(fd);
  while (result != 0 && errno == EINTR);
  return result == 0;
}

}  // namespace

void set_file_ops(FileOps* ops) {
  current_ops = ops ? ops : &system_ops;
}

int open_file(const char* path, int flags, mode_t mode) {
  return current_ops->open(path, flags | O_CLOEXEC, mode);
}
int close_file(int fd) {
  return current_ops->close(fd);
}
bool can_open_for_reading(const char* path) {
  const int fd = open_file(path, O_RDONLY);
  if (fd < 0) return false;
  close_file(fd);
  return true;
}

int remove_file(const char* path) {
  return current_ops->unlink(path);
}

void close_file_in_background(int fd) {
  platform::run_detached(
      [](void* descriptor) {
        ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(descriptor)));
      },
      reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
}

int remove_file_in_background(const char* path) {
  const int fd = open_file(path, O_RDONLY);
  const int result = remove_file(path);
  if (fd >= 0) close_file_in_background(fd);
  return result;
}

bool reserve(int fd, off_t length) {
  return current_ops->fallocate(fd, length) == 0 || (errno != ENOSPC && errno != EFBIG);
}

void set_syncing(bool on) {
  syncing = on;
}

bool sync_data(int fd) {
  return !syncing || retried(&FileOps::fdatasync, fd);
}

bool sync_directory_of(const char* path) {
  if (!syncing) return true;
  const char* slash = std::strrchr(path, '/');
  const std::string directory = slash == nullptr ? "."
                                : slash == path  ? "/"
                                                 : std::string(path, slash);
  const int fd = open_file(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const bool synced = retried(&FileOps::fsync, fd);
  close_file(fd);
  return synced;
}

bool replace_file(const char* from, const char* to) {
  return current_ops->rename(from, to) == 0 && sync_directory_of(to);
}

void start_write_behind(int fd) {
  for (WriteBehind& w : write_behind) {
    int free = -1;
    if (w.fd.compare_exchange_strong(free, fd)) {
      w.from = w.to = 0;
      return;
    }
  }
  // Every entry taken: the file is written back when it is synced, only later.
}

void stop_write_behind(int fd) {
  if (WriteBehind* w = write_behind_of(fd)) w->fd.store(-1);
}

ssize_t read_at(int fd, void* buffer, std::size_t count, off_t offset) {
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = current_ops->pread(fd, p + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;  // end of file
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

bool write_at(int fd, const void* buffer, std::size_t count, off_t offset) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = current_ops->pwrite(fd, p + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // nothing stored: the disk is full
    done += static_cast<std::size_t>(n);
  }
  note_written(fd, offset, count);
  return true;
}

}  // namespace fio
