// The system's file operations behind the seam, and the retrying read and write helpers.
#include "engine/records/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace fio {

// The leading :: in these forwards picks the system call; a plain open here would find this member
// and call itself without end.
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
int FileOps::fstat(int fd, struct stat* status) {
  return ::fstat(fd, status);
}
int FileOps::unlink(const char* path) {
  return ::unlink(path);
}
// Mode 0 from offset 0 also raises the file's size to length when it was shorter, so the size
// alone does not show how much has been written.
int FileOps::fallocate(int fd, off_t length) {
  return ::fallocate(fd, 0, 0, length);
}
int FileOps::ftruncate(int fd, off_t length) {
  return ::ftruncate(fd, length);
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

namespace {
FileOps system_ops;
// Never null, because set_file_ops puts system_ops in place of nullptr; the calls below therefore
// use it unchecked.
FileOps* current_ops = &system_ops;
bool syncing = true;

// Retries a sync that a signal interrupted.
bool retried(int (FileOps::*sync)(int), int fd) {
  int result;
  // A call through a member pointer is still virtual, so an installed FileOps gets its own
  // fdatasync or fsync called.
  do result = (current_ops->*sync)(fd);
  while (result != 0 && errno == EINTR);
  return result == 0;
}

// A sync_data_in_background: its worker, and whether the sync succeeded.
struct BackgroundSync {
  int fd;
  // Set by the worker and read only after worker.wait(), so it needs no lock.
  bool synced = false;
  platform::Worker worker;
};
std::mutex background_mutex;
// Each worker holds a raw pointer to its entry; the unique_ptr keeps that address fixed while the
// vector grows or shrinks.
std::vector<std::unique_ptr<BackgroundSync>> background_syncs;

// Takes fd's background sync out of the list; nullptr when none was started.
std::unique_ptr<BackgroundSync> take_background_sync(int fd) {
  const std::lock_guard<std::mutex> lock(background_mutex);
  for (auto it = background_syncs.begin(); it != background_syncs.end(); ++it) {
    if ((*it)->fd != fd) continue;
    std::unique_ptr<BackgroundSync> sync = std::move(*it);
    background_syncs.erase(it);
    return sync;
  }
  return nullptr;
}

}  // namespace

void set_file_ops(FileOps* ops) {
  // The list is emptied under the lock but waited for outside it, so the mutex is not held during
  // a slow sync.
  std::vector<std::unique_ptr<BackgroundSync>> running;
  {
    const std::lock_guard<std::mutex> lock(background_mutex);
    running.swap(background_syncs);
  }
  // The workers read current_ops, so they must end before it changes.
  for (const auto& sync : running) sync->worker.wait();
  current_ops = ops ? ops : &system_ops;
}

int open_file(const char* path, int flags, mode_t mode) {
  return current_ops->open(path, flags | O_CLOEXEC, mode);
}
int open_regular_file(const char* path, int flags, mode_t mode) {
  // O_NONBLOCK makes the open of a FIFO return at once; it changes nothing for a regular
  // file.
  const int fd = open_file(path, flags | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return -1;
  struct stat status {};
  // Checks the opened descriptor rather than the path, so the answer holds for the very file that
  // is returned.
  if (current_ops->fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close_file(fd);
    // Set after close_file, which may itself change errno.
    errno = NOT_REGULAR_FILE;
    return -1;
  }
  return fd;
}
bool is_special_file(const char* path) {
  // stat follows symbolic links: a link to a regular file gives false, as does a path that does
  // not exist.
  struct stat st {};
  return stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}
int close_file(int fd) {
  return current_ops->close(fd);
}
namespace {
bool can_open(const char* path, int flags) {
  const int fd = open_regular_file(path, flags);
  if (fd < 0) return false;
  close_file(fd);
  return true;
}
}  // namespace

bool can_open_for_reading(const char* path) {
  return can_open(path, O_RDONLY);
}
bool can_open_for_writing(const char* path) {
  // Without O_CREAT a missing file gives false and is not created.
  return can_open(path, O_RDWR);
}

int remove_file(const char* path) {
  return current_ops->unlink(path);
}

void close_file_in_background(int fd) {
  // The descriptor travels inside the pointer value itself, so there is no allocation for the
  // thread to free.
  platform::run_detached(
      [](void* descriptor) {
        ::close(static_cast<int>(reinterpret_cast<std::intptr_t>(descriptor)));
      },
      reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
}

int remove_file_in_background(const char* path) {
  // Opened before the unlink, since the open descriptor is what keeps the blocks from being freed
  // there. If the open fails, the file is still removed, just without the deferral.
  const int fd = open_regular_file(path, O_RDONLY);
  const int result = remove_file(path);
  if (fd >= 0) close_file_in_background(fd);
  return result;
}

bool reserve(int fd, off_t length) {
  // Only ENOSPC and EFBIG count as failure; any other error, such as EOPNOTSUPP, returns true and
  // the later writes allocate the blocks.
  return current_ops->fallocate(fd, length) == 0 || (errno != ENOSPC && errno != EFBIG);
}

bool truncate_file(int fd, off_t length) {
  int result;
  do result = current_ops->ftruncate(fd, length);
  while (result != 0 && errno == EINTR);
  return result == 0;
}

void set_syncing(bool on) {
  syncing = on;
}

bool sync_data(int fd) {
  return !syncing || retried(&FileOps::fdatasync, fd);
}

void start_writeback(int fd, off_t offset, off_t length) {
  if (syncing) ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

void sync_data_in_background(int fd) {
  auto sync = std::make_unique<BackgroundSync>();
  sync->fd = fd;
  // Taken before the move below empties sync; the object itself stays where it is on the heap.
  BackgroundSync& started = *sync;
  {
    const std::lock_guard<std::mutex> lock(background_mutex);
    background_syncs.push_back(std::move(sync));
  }
  started.worker.start(
      [](void* state) {
        auto& s = *static_cast<BackgroundSync*>(state);
        s.synced = sync_data(s.fd);
      },
      &started);
}

bool wait_for_sync(int fd) {
  // Taking the entry out makes this the owner, so it is destroyed on return, after the worker has
  // ended. A second wait for the same fd finds nothing and returns true.
  const std::unique_ptr<BackgroundSync> sync = take_background_sync(fd);
  if (!sync) return true;
  sync->worker.wait();
  return sync->synced;
}

bool sync_directory_of(const char* path) {
  if (!syncing) return true;
  const char* slash = std::strrchr(path, '/');
  // "a.dat" gives ".", "/a.dat" gives "/", and "data/a.dat" gives "data".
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

ssize_t read_at(int fd, void* buffer, std::size_t count, off_t offset) {
  auto* p = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    // For 100 bytes at offset 10, a first read of 60 leads to a second one for 40 bytes at offset
    // 70, stored from p + 60. The explicit offset leaves the descriptor's file position alone.
    ssize_t n = current_ops->pread(fd, p + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes read before the error are not reported, though they are already in the buffer.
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
  // A count of 0 succeeds without any call.
  while (done < count) {
    ssize_t n = current_ops->pwrite(fd, p + done, count - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Parts stored by earlier rounds stay in the file, so after false the range may be partly
      // written.
      return false;
    }
    if (n == 0) return false;  // nothing stored: the disk is full
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace fio
