// The history lock: flock() on the Main Database's record file.
#include "logdb/history_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "engine/records/file_io.h"
#include "engine/table/table.h"
#include "logdb/log_tables.h"

namespace {

int lock_fd = -1;

// flock() without waiting; 0, or -1 with errno set.
int try_lock(int fd, HistoryAccess access) {
  const int operation = (access == HistoryAccess::shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  int result;
  while ((result = flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return result;
}

}  // namespace

int lock_history(HistoryAccess access) {
  unlock_history();
  if (access == HistoryAccess::none) return LOCK_OK;
  const char* name = db_tables[TABLE_MAIN].record_file;
  int fd = fio::open_regular_file(name, O_RDONLY);
  if (fd < 0) return LOCK_OK;
  int result = try_lock(fd, access);
  if (result != 0 && errno == EBADF) {
    // An NFS client turns flock() into the server's byte-range locks, whose exclusive form
    // needs a descriptor open for writing.
    fio::close_file(fd);
    fd = fio::open_regular_file(name, O_RDWR);
    if (fd < 0) return LOCK_FAILED;
    result = try_lock(fd, access);
  }
  if (result != 0) {
    const int error = errno;
    fio::close_file(fd);
    errno = error;  // for the caller's message
    return error == EWOULDBLOCK ? LOCK_IN_USE : LOCK_FAILED;
  }
  lock_fd = fd;
  return LOCK_OK;
}

void unlock_history() {
  if (lock_fd == -1) return;
  fio::close_file(lock_fd);
  lock_fd = -1;
}

bool history_locked() {
  return lock_fd != -1;
}
