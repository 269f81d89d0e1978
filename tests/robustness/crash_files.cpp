// The power-cut seam: steps recorded as the program runs, images made from them afterwards.
#include "tests/robustness/crash_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string_view>

namespace fs = std::filesystem;

namespace {

// Names in the current directory are the ones tracked.
bool tracked_name(const char* path) {
  // A slash anywhere makes a path untracked, so ./BASE.D01 is passed on to the system but leaves
  // no step.
  return std::strchr(path, '/') == nullptr;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

CrashFiles::CrashFiles() {
  for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    // A file's number is its index in initial_bytes_, so the number must be taken before the bytes
    // are pushed.
    names_[entry.path().filename().string()] = static_cast<int>(initial_bytes_.size());
    initial_bytes_.push_back(read_bytes(entry.path()));
  }
  // names_ moves on with each call from here, while image() replays the recorded steps from this
  // unchanging copy.
  initial_names_ = names_;
}

void CrashFiles::record(Step step) {
  steps_.push_back(std::move(step));
}

int CrashFiles::file_named(const std::string& name) const {
  auto it = names_.find(name);
  return it == names_.end() ? -1 : it->second;
}

int CrashFiles::open(const char* path, int flags, mode_t mode) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  int existing = file_named(path);
  const int fd = FileOps::open(path, flags, mode);
  // O_TMPFILE shares bits with O_DIRECTORY on Linux, so all its bits are compared; testing for any
  // set bit would also catch a plain open of the directory.
  if (fd < 0 || (flags & O_TMPFILE) == O_TMPFILE) return fd;
  // The system reuses descriptor numbers, so an entry left under this number must not send writes
  // to another file's record.
  descriptors_.erase(fd);
  if (std::strcmp(path, ".") == 0 && (flags & O_DIRECTORY) != 0) {
    // The -1 makes a later fdatasync of this descriptor count as a directory sync, and keeps
    // writes and size changes on it out of the record.
    descriptors_[fd] = -1;
  } else if (tracked_name(path)) {
    if (existing == -1 && (flags & O_CREAT) != 0) {
      // A created file takes the next number and starts with no bytes. Its name is a step of its
      // own, so a cut before the next directory sync can lose the name even when the data was
      // synced.
      existing = static_cast<int>(initial_bytes_.size());
      initial_bytes_.emplace_back();
      names_[path] = existing;
      record({Step::kNames, -1, 0, false, {}, {{path, existing}}});
    } else if (existing != -1 && (flags & O_TRUNC) != 0) {
      record({Step::kResize, existing, 0, false, {}, {}});
    }
    // A name that is still unknown here, such as a symbolic link skipped by the constructor, gets
    // no entry, and its writes go unrecorded.
    if (existing != -1) descriptors_[fd] = existing;
  }
  return fd;
}

ssize_t CrashFiles::pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  const ssize_t n = FileOps::pwrite(fd, buffer, count, offset);
  auto it = descriptors_.find(fd);
  if (n > 0 && it != descriptors_.end() && it->second != -1) {
    const auto* p = static_cast<const std::uint8_t*>(buffer);
    // Only the n bytes the system reports as written are kept, so a short write is replayed as
    // short.
    record({Step::kWrite, it->second, offset, false, std::vector<std::uint8_t>(p, p + n), {}});
  }
  return n;
}

int CrashFiles::close(int fd) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  descriptors_.erase(fd);
  return FileOps::close(fd);
}

int CrashFiles::unlink(const char* path) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int result = FileOps::unlink(path);
  // Only the name goes. The file's number and its steps stay, because open descriptors may still
  // write to it and an image may still hold the old name.
  if (result == 0 && names_.erase(path) != 0) {
    record({Step::kNames, -1, 0, false, {}, {{path, -1}}});
  }
  return result;
}

int CrashFiles::fallocate(int fd, off_t length) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  return resized(fd, FileOps::fallocate(fd, length), length, true);
}

int CrashFiles::ftruncate(int fd, off_t length) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  return resized(fd, FileOps::ftruncate(fd, length), length, false);
}

// The length travels in the step's offset field. With extend_only, a length of 4096 grows a file
// of 872 bytes to 4096 but leaves one of 8192 alone; without it, both end at 4096.
int CrashFiles::resized(int fd, int result, off_t length, bool extend_only) {
  auto it = descriptors_.find(fd);
  if (result == 0 && it != descriptors_.end() && it->second != -1) {
    record({Step::kResize, it->second, length, extend_only, {}, {}});
  }
  return result;
}

int CrashFiles::fdatasync(int fd) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int result = FileOps::fdatasync(fd);
  auto it = descriptors_.find(fd);
  // A failed sync leaves no step, so the changes before it stay pending and a cut may still lose
  // them.
  if (result == 0 && it != descriptors_.end()) {
    record(it->second == -1 ? Step{Step::kDirectorySync, -1, 0, false, {}, {}}
                            : Step{Step::kSync, it->second, 0, false, {}, {}});
  }
  return result;
}

int CrashFiles::fsync(int fd) {
  return fdatasync(fd);  // the same in this model: data and the size needed to read it
}

int CrashFiles::rename(const char* from, const char* to) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int result = FileOps::rename(from, to);
  const int file = file_named(from);
  if (result == 0 && file != -1 && tracked_name(to)) {
    names_.erase(from);
    names_[to] = file;
    // Both names change in one step, so that no image shows the file under both names or under
    // neither because of a half-done rename. A file that to led to before keeps its number but
    // loses this name.
    record({Step::kNames, -1, 0, false, {}, {{to, file}, {from, -1}}});
  }
  return result;
}

void CrashFiles::mark() {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  record({Step::kMark, -1, 0, false, {}, {}});
}

// The sorted copy is rebuilt only when the number of steps has changed, which is enough because
// steps_ is only ever appended to. A rebuild replaces the contents behind references handed out
// earlier.
const std::vector<CrashFiles::Step>& CrashFiles::settled() const {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (settled_count_ == steps_.size()) return settled_;
  // Each run of data steps between two other steps, file by file, each file's in its order.
  settled_ = steps_;
  auto is_data = [](const Step& s) { return s.kind == Step::kWrite || s.kind == Step::kResize; };
  for (auto run = settled_.begin(); run != settled_.end();) {
    auto end = std::find_if_not(run, settled_.end(), is_data);
    // The sort has to be stable, since overlapping writes to one file give other bytes in another
    // order. Steps for files 1, 0, 1, 0 become 0, 0, 1, 1, with each pair in its recorded order.
    std::stable_sort(run, end, [](const Step& a, const Step& b) { return a.file < b.file; });
    // The step that ended the run keeps its place, so no write moves across a sync, a name change
    // or a mark.
    run = end == settled_.end() ? end : end + 1;
  }
  settled_count_ = steps_.size();
  return settled_;
}

std::size_t CrashFiles::steps() const {
  return settled().size();
}

// s must not exceed steps(), as it is used unchecked as an iterator offset.
std::size_t CrashFiles::marks_in(std::size_t s) const {
  const std::vector<Step>& all = settled();
  return static_cast<std::size_t>(
      std::count_if(all.begin(), all.begin() + static_cast<long>(s),
                    [](const Step& step) { return step.kind == Step::kMark; }));
}

namespace {

void apply(std::vector<std::uint8_t>& bytes, off_t offset, bool extend_only,
           const std::vector<std::uint8_t>& data, bool is_write) {
  const auto at = static_cast<std::size_t>(offset);
  if (is_write) {
    // A write past the end fills the gap with zeros: 4 bytes at offset 20 in a file of 10 give 24
    // bytes, with 10 to 19 zero.
    if (bytes.size() < at + data.size()) bytes.resize(at + data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<long>(at));
  } else if (!extend_only || bytes.size() < at) {
    bytes.resize(at);
  }
}

}  // namespace

// Replays the first s steps, holding changes back in pending lists until a sync of their file or
// of the directory makes them durable. The variant then decides which of those still pending reach
// the image.
CrashFiles::Files CrashFiles::image(std::size_t s, unsigned variant) const {
  const std::vector<Step>& all = settled();
  std::vector<std::vector<std::uint8_t>> durable;
  {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    durable = initial_bytes_;
  }
  std::vector<std::vector<const Step*>> pending(durable.size());
  std::map<std::string, int> names = initial_names_;
  std::vector<const Step*> pending_names;
  auto apply_step = [&durable](const Step& step) {
    apply(durable[static_cast<std::size_t>(step.file)], step.offset, step.extend_only, step.bytes,
          step.kind == Step::kWrite);
  };
  auto apply_names = [&names](const Step& step) {
    for (const auto& [name, file] : step.names) {
      if (file == -1) {
        names.erase(name);
      } else {
        names[name] = file;
      }
    }
  };
  for (std::size_t i = 0; i < s && i < all.size(); ++i) {
    const Step& step = all[i];
    switch (step.kind) {
      case Step::kWrite:
      case Step::kResize:
        pending[static_cast<std::size_t>(step.file)].push_back(&step);
        break;
      case Step::kSync:
        // A sync settles this file's changes in their order; other files' changes and all name
        // changes stay pending.
        for (const Step* p : pending[static_cast<std::size_t>(step.file)]) apply_step(*p);
        pending[static_cast<std::size_t>(step.file)].clear();
        break;
      case Step::kNames:
        pending_names.push_back(&step);
        break;
      case Step::kDirectorySync:
        for (const Step* p : pending_names) apply_names(*p);
        pending_names.clear();
        break;
      case Step::kMark:
        break;
    }
  }
  // What of the unsynced steps the disk holds.
  std::mt19937 generator(static_cast<std::uint32_t>(variant * 1000003u + s));
  auto chosen = [&](std::vector<const Step*> steps, bool any_order) {
    if (variant == 0) return std::vector<const Step*>{};
    if (variant == 1) return steps;
    std::vector<const Step*> kept;
    for (const Step* p : steps) {
      // Each pending step is kept or dropped on one draw. All files and the names share the
      // generator, so the order of the calls below affects the result.
      if (generator() % 2 == 0) kept.push_back(p);
    }
    // Data steps may land in any order, but name steps keep theirs, because a rename builds on the
    // creation before it.
    if (any_order) std::shuffle(kept.begin(), kept.end(), generator);
    return kept;
  };
  for (std::vector<const Step*>& steps : pending) {
    for (const Step* p : chosen(steps, true)) apply_step(*p);
  }
  for (const Step* p : chosen(pending_names, false)) apply_names(*p);

  Files files;
  // Only files with a surviving name appear. A new file whose name was synced but whose data was
  // not can come out empty.
  for (const auto& [name, file] : names) files[name] = durable[static_cast<std::size_t>(file)];
  return files;
}

void put_image(const CrashFiles::Files& files) {
  // The paths are gathered first because removing entries during a directory iteration leaves it
  // unspecified what the iterator still visits.
  std::vector<fs::path> old;
  for (const fs::directory_entry& entry : fs::directory_iterator(".")) {
    if (entry.is_regular_file() && !entry.is_symlink()) old.push_back(entry.path());
  }
  for (const fs::path& path : old) fs::remove(path);
  for (const auto& [name, bytes] : files) {
    std::ofstream(name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
}

// cuts must not be zero. With 250 steps and 120 cuts, k is 2 and the cuts fall after 0, 2, 4 and
// so on up to 250; with fewer steps than cuts, k is 1.
std::size_t for_each_power_cut(
    const CrashFiles& files, std::size_t cuts, unsigned variants,
    const std::function<bool(std::size_t s, const CrashFiles::Files& image)>& check) {
  const std::size_t steps = files.steps();
  const std::size_t k = std::max<std::size_t>(1, steps / cuts);
  std::set<std::size_t> seen;
  std::size_t checked = 0;
  // The minimum makes the last cut land exactly on steps, which the loop's exit test relies on: 7
  // steps with k of 2 give 0, 2, 4, 6, 7.
  for (std::size_t s = 0;; s = std::min(s + k, steps)) {
    for (unsigned v = 0; v < variants; ++v) {
      const CrashFiles::Files image = files.image(s, v);
      std::size_t digest = 0;
      for (const auto& [name, bytes] : image) {
        const std::string_view contents(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // The map yields names in sorted order, so equal images give equal digests.
        digest = digest * 31 + std::hash<std::string>()(name);
        digest = digest * 31 + std::hash<std::string_view>()(contents);
      }
      // seen spans all cuts and variants; right after a sync with nothing pending, for example,
      // every variant gives the same image.
      if (!seen.insert(digest).second) continue;
      ++checked;
      if (!check(s, image)) return checked;
    }
    if (s == steps) return checked;
  }
}
