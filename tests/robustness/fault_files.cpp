// Fault-injecting file seam with a write log, and helpers for comparing files.
#include "tests/robustness/fault_files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "engine/tree/index_file.h"

// Remembers the path under its descriptor, because pwrite is given only the number. A reused
// number simply takes the new path.
int FaultFiles::open(const char* path, int flags, mode_t mode) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  const int fd = CountingFileOps::open(path, flags, mode);
  if (fd >= 0) names_[fd] = path;
  return fd;
}

int FaultFiles::close(int fd) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  names_.erase(fd);
  return CountingFileOps::close(fd);
}

ssize_t FaultFiles::pwrite(int fd, const void* buffer, std::size_t count, off_t offset) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  // The write is logged before it is made, with all the bytes asked for, so one that then fails or
  // comes back short still has its place.
  log.push_back({names_[fd], offset, std::vector<std::uint8_t>(p, p + count)});
  return CountingFileOps::pwrite(fd, buffer, count, offset);
}

std::vector<std::uint8_t> file_bytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void put_file_bytes(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(name, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// k counts the writes to all files together, so the index moves on even past another file's
// writes. With k of 3, the first two entries are applied whole if they belong to file, and the
// third is dropped or halved.
std::vector<std::uint8_t> expected_bytes(const std::vector<std::uint8_t>& before,
                                         const std::vector<FaultFiles::Write>& log,
                                         const std::string& file, std::size_t k, bool short_write) {
  std::vector<std::uint8_t> bytes = before;
  for (std::size_t i = 0; i < log.size() && i + 1 <= k; ++i) {
    const FaultFiles::Write& w = log[i];
    if (w.file != file) continue;
    std::size_t n = w.bytes.size();
    if (i + 1 == k) {
      if (!short_write) break;
      // Whole-number division rounds down: 872 bytes become 436, and 5 become 2.
      n /= 2;
    }
    const auto at = static_cast<std::size_t>(w.offset);
    if (bytes.size() < at + n) bytes.resize(at + n);
    std::copy_n(w.bytes.begin(), n, bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return bytes;
}

bool index_would_open(const std::string& name) {
  const std::vector<std::uint8_t> bytes = file_bytes(name);
  // This comes before decoding, and also turns away a missing file, which file_bytes returns as
  // empty.
  if (bytes.size() < static_cast<std::size_t>(kNodeSize)) return false;
  IndexHeader header;
  decode_index_header(bytes.data(), header);
  return header.open_flag == 0 && ix_header_problem(header) == nullptr;
}
