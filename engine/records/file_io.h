// The file layer's seam: every record-file and index-file access goes through these calls,
// so that tests can make a read or a write fail or come back short.
//
// Threads: the calls below may be made on any thread (the bulk build reads and writes on
// workers); set_file_ops only while no background work runs, and a FileOps installed by a
// test must be safe to call from several threads at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace fio {

// The operations a file layer needs; the default forwards to the system.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  virtual ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset);
  virtual ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset);
  virtual int close(int fd);
  virtual int fstat(int fd, struct stat* status);
  virtual int unlink(const char* path);
  virtual int fallocate(int fd, off_t length);
  virtual int ftruncate(int fd, off_t length);
  virtual int fdatasync(int fd);
  virtual int fsync(int fd);
  virtual int rename(const char* from, const char* to);
};

// Installs ops (nullptr restores the system's), once every background sync has ended. The
// caller keeps ownership.
void set_file_ops(FileOps* ops);

// Opens a file; returns the descriptor, or -1 with errno set.
int open_file(const char* path, int flags, mode_t mode = 0644);
// errno after open_regular_file refused a file that is not a regular file.
constexpr int NOT_REGULAR_FILE = ENODEV;
// open_file for the files of a history, which must be regular files: a FIFO, device or
// directory is refused with errno NOT_REGULAR_FILE, without waiting for a FIFO's other end
// and without making a terminal the controlling one.
int open_regular_file(const char* path, int flags, mode_t mode = 0644);
// True when the path names something that exists and is not a regular file.
bool is_special_file(const char* path);
int close_file(int fd);
// Whether the regular file can be opened for reading, or for reading and writing (it is
// opened and closed again, unchanged).
bool can_open_for_reading(const char* path);
bool can_open_for_writing(const char* path);
int remove_file(const char* path);
// Closes a descriptor on a background thread, for files whose last close frees many blocks
// (an unnamed temporary file, a removed file); the system's close, not the seam's.
void close_file_in_background(int fd);
// remove_file, with the freeing of the file's blocks left to a background thread (the
// last close of the file frees them), so that replacing a large file does not wait for it.
int remove_file_in_background(const char* path);
// Reserves the blocks of a file's first length bytes ahead of writing them, which makes
// writing them faster; false when the disk has no room (a file system that cannot reserve
// is left as it is).
bool reserve(int fd, off_t length);
// Cuts a file to its first length bytes; false with errno set when that cannot be done.
bool truncate_file(int fd, off_t length);
// Whether sync_data and sync_directory_of reach the disk; on at program start. A tool that
// writes a new history from scratch turns it off: stopped half way, that history is of no
// use anyway.
void set_syncing(bool on);
// Puts what was written to fd on the disk (its data and the size needed to read it back);
// false when the system cannot.
bool sync_data(int fd);
// Starts putting the length bytes written at offset on the disk, without waiting for them,
// so that a later sync_data has less left to do; nothing while syncing is off. A hint only:
// a failure shows at that sync.
void start_writeback(int fd, off_t offset, off_t length);
// sync_data on a thread of its own, so that the caller need not wait for it; one at a time
// for a descriptor, which stays open until wait_for_sync has returned.
void sync_data_in_background(int fd);
// Waits for the background sync of fd, if one was started; false when it failed.
bool wait_for_sync(int fd);
// Puts the directory entries of the directory holding path (created, removed and renamed
// names) on the disk; false when the system cannot.
bool sync_directory_of(const char* path);
// Renames from over to, which lie in one directory, and syncs that directory; false with
// errno set when either fails.
bool replace_file(const char* from, const char* to);
// Reads up to count bytes at offset, retrying interrupted and partial reads until the end
// of the file; returns the bytes read, or -1 on an error.
ssize_t read_at(int fd, void* buffer, std::size_t count, off_t offset);
// Writes all count bytes at offset, retrying partial writes; false when that cannot be done.
bool write_at(int fd, const void* buffer, std::size_t count, off_t offset);

// Little-endian fields of the stored formats.
inline std::int16_t get16(const std::uint8_t* p) {
  return static_cast<std::int16_t>(p[0] | (p[1] << 8));
}
inline std::int32_t get32(const std::uint8_t* p) {
  return static_cast<std::int32_t>(
      static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
      (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
}
inline void put16(std::uint8_t* p, std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  p[0] = static_cast<std::uint8_t>(u);
  p[1] = static_cast<std::uint8_t>(u >> 8);
}
inline void put32(std::uint8_t* p, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  p[0] = static_cast<std::uint8_t>(u);
  p[1] = static_cast<std::uint8_t>(u >> 8);
  p[2] = static_cast<std::uint8_t>(u >> 16);
  p[3] = static_cast<std::uint8_t>(u >> 24);
}

}  // namespace fio
