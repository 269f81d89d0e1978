// Free memory: what the system can give the program without swapping, within what the memory
// cgroups of the process still allow (a container's limit).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "platform/platform.h"

namespace platform {

namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

std::uint64_t system_available() {
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kib = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
      found = std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1;
    }
    std::fclose(f);
    if (found) return static_cast<std::uint64_t>(kib) * 1024;
  }
  const long pages = sysconf(_SC_AVPHYS_PAGES);
  const long page_size = sysconf(_SC_PAGESIZE);
  if (pages < 0 || page_size < 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

// The number a cgroup file starts with; kUnlimited when it says "max" or cannot be read.
std::uint64_t read_number(const std::string& file) {
  std::ifstream in(file);
  std::string word;
  if (!(in >> word) || word.find_first_not_of("0123456789") != std::string::npos) {
    return kUnlimited;
  }
  return std::stoull(word);
}

// The value of name in a memory.stat file, 0 when it is not there.
std::uint64_t stat_value(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value) {
    if (key == name) return value;
  }
  return 0;
}

// Whether a comma-separated list holds the word.
bool lists(const std::string& list, const std::string& word) {
  std::istringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    if (item == word) return true;
  }
  return false;
}

// A memory cgroup hierarchy: where it is mounted, the path of its root there, the process's
// cgroup in it, and the names of its files.
struct Hierarchy {
  std::string mount_point, mount_root, cgroup;
  const char* limit;
  const char* usage;
  const char* inactive_file;  // in memory.stat
};

// Limit less usage at the cgroup and every cgroup above it up to the mount, the least.
std::uint64_t left_in(const Hierarchy& h) {
  std::string path = h.cgroup;
  if (h.mount_root != "/" && path.compare(0, h.mount_root.size(), h.mount_root) == 0) {
    path.erase(0, h.mount_root.size());
  }
  std::uint64_t left = kUnlimited;
  for (;;) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    const std::string dir = h.mount_point + path;
    const std::uint64_t limit = read_number(dir + "/" + h.limit);
    if (limit != kUnlimited) {
      const std::uint64_t usage = read_number(dir + "/" + h.usage);
      const std::uint64_t droppable =
          std::min(usage, stat_value(dir + "/memory.stat", h.inactive_file));
      const std::uint64_t used = usage == kUnlimited ? 0 : usage - droppable;
      left = std::min(left, limit > used ? limit - used : 0);
    }
    if (path.empty()) return left;
    const std::size_t slash = path.rfind('/');
    path.erase(slash == std::string::npos ? 0 : slash);
  }
}

}  // namespace

std::uint64_t cgroup_memory_left(const std::string& root) {
  // hierarchy-ID:controllers:path; "0::path" is the unified (v2) hierarchy.
  std::string v2_cgroup, v1_cgroup;
  bool has_v2 = false, has_v1 = false;
  std::ifstream cgroups(root + "/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      has_v2 = true;
      v2_cgroup = line.substr(second + 1);
    } else if (lists(controllers, "memory")) {
      has_v1 = true;
      v1_cgroup = line.substr(second + 1);
    }
  }
  std::uint64_t left = kUnlimited;
  // ID parent major:minor root mount-point options [optional...] - type source super-options
  std::ifstream mounts(root + "/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, mount_root, mount_point, word, type, source, options;
    fields >> id >> parent >> device >> mount_root >> mount_point;
    while (fields >> word && word != "-") {
    }
    fields >> type >> source >> options;
    if (type == "cgroup2" && has_v2) {
      left = std::min(left, left_in({root + mount_point, mount_root, v2_cgroup, "memory.max",
                                     "memory.current", "inactive_file"}));
    } else if (type == "cgroup" && has_v1 && lists(options, "memory")) {
      left = std::min(left,
                      left_in({root + mount_point, mount_root, v1_cgroup, "memory.limit_in_bytes",
                               "memory.usage_in_bytes", "total_inactive_file"}));
    }
  }
  return left;
}

std::uint64_t free_memory() {
  return std::min(system_available(), cgroup_memory_left());
}

}  // namespace platform
