// The lock of a history, which makes one program of ours at a time work on it: a flock()
// lock on the Main Database's record file. That file is changed in place only (a rebuild
// replaces index files), so every program locks the same file whatever the others do;
// flock() does not care how the file was opened, so a descriptor opened read-only takes
// an exclusive lock too, and a user who may only read the history can lock it. The kernel
// drops the lock when its descriptor is closed (close-on-exec: also when the program is
// replaced) and when the program ends, however it ends.
#pragma once

enum class HistoryAccess {
  none,       // no lock is taken (tests of the base file check)
  shared,     // readers: qvhist check and dump
  exclusive,  // the programs and qvhist make
};

enum : int {
  LOCK_OK = 0,      // locked, or no Main Database record file to lock (a regular file
                    // that can be read): the presence checks report that
  LOCK_IN_USE = 1,  // another program holds a lock that conflicts
  LOCK_FAILED = 2,  // the file system refuses locks (an NFS mount without a lock service);
                    // errno tells why
};

// Locks the history whose names the base file check derived, without waiting; any lock
// held before is released first.
int lock_history(HistoryAccess access);
// Releases the lock (nothing when none is held).
void unlock_history();
bool history_locked();
