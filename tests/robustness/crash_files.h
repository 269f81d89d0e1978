// A file seam that simulates power cuts. It passes every call on to the system and records
// the steps that change the files of the current directory: writes and size changes per
// file, file syncs, names made, renamed and removed, directory syncs. From the record it makes
// the files that a power cut after any step could leave: everything synced by then, and any
// subset of the rest in any order (data per file; names in the order they were changed).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/records/file_io.h"

class CrashFiles : public fio::FileOps {
 public:
  using Files = std::map<std::string, std::vector<std::uint8_t>>;

  // The regular files of the current directory as they are now count as on the disk.
  CrashFiles();

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t pwrite(int fd, const void* buffer, std::size_t count, off_t offset) override;
  int close(int fd) override;
  int unlink(const char* path) override;
  int fallocate(int fd, off_t length) override;
  int ftruncate(int fd, off_t length) override;
  int fdatasync(int fd) override;
  int fsync(int fd) override;
  int rename(const char* from, const char* to) override;

  // Records a point at which the program has told its user what it did (a screen shown).
  void mark();

  // Steps recorded so far. Writes that follow one another unsynced are taken file by file,
  // so that the steps do not depend on how threads writing different files interleaved.
  std::size_t steps() const;
  // The marks among the first s steps.
  std::size_t marks_in(std::size_t s) const;
  // The files a power cut after the first s steps could leave. Variant 0 keeps only what
  // was synced, variant 1 everything done; higher variants keep a subset of the unsynced
  // changes, applied in an order drawn from a generator seeded with the variant and s.
  Files image(std::size_t s, unsigned variant) const;

 private:
  struct Step {
    enum Kind { kWrite, kResize, kSync, kNames, kDirectorySync, kMark } kind;
    int file = -1;  // kWrite, kResize, kSync: the file's number
    off_t offset = 0;
    bool extend_only = false;  // kResize: the size grows to offset, never shrinks
    std::vector<std::uint8_t> bytes;
    // kNames: names that now lead to a file's number (-1: to none), all at once
    std::vector<std::pair<std::string, int>> names;
  };

  void record(Step step);
  // Records the size change that result (0 when the system made it) reports; returns result.
  int resized(int fd, int result, off_t length, bool extend_only);
  const std::vector<Step>& settled() const;
  // The number of the file now under name (tracked names only), or -1.
  int file_named(const std::string& name) const;

  mutable std::recursive_mutex mutex_;
  std::vector<Step> steps_;
  mutable std::vector<Step> settled_;
  mutable std::size_t settled_count_ = 0;
  std::map<int, int> descriptors_;    // to the file's number, -1 for the directory
  std::map<std::string, int> names_;  // as the program sees them now
  std::map<std::string, int> initial_names_;
  std::vector<std::vector<std::uint8_t>> initial_bytes_;  // by file number; empty for new ones
};

// Makes the regular files of the current directory those of files, no more and no less.
void put_image(const CrashFiles::Files& files);

// Calls check(s, image) for the images of power cuts after every k-th step (k chosen so that
// about cuts cuts are made, and after the last step), each in variants 0 to variants - 1,
// every distinct image once, until check returns false; returns the images checked.
std::size_t for_each_power_cut(
    const CrashFiles& files, std::size_t cuts, unsigned variants,
    const std::function<bool(std::size_t s, const CrashFiles::Files& image)>& check);
