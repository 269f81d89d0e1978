// File names as DOS matched them: without regard to letter case.
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>

#include "platform/platform.h"

namespace platform {
namespace {

// Equal when letters are compared without regard to case (ASCII letters only, as DOS).
bool same_ignoring_case(const char* a, const std::string& b) {
  std::size_t i = 0;
  for (; a[i] != '\0' && i < b.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    // Bytes from 0x80 up must be identical, so no part of a UTF-8 character is folded; the
    // unsigned casts keep the argument of tolower in its valid range.
    if (x != y && (x >= 0x80 || y >= 0x80 || std::tolower(x) != std::tolower(y))) return false;
  }
  // Both must end together, or a name would match a longer one that starts with it.
  return a[i] == '\0' && i == b.size();
}

}  // namespace

bool file_exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a dangling link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

std::string existing_name(const std::string& path) {
  if (path.empty() || file_exists(path)) return path;
  const std::size_t slash = path.rfind('/');
  // X.D01 is looked for in ".", /X.D01 in "/" and a/b/X.D01 in a/b.
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string prefix = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string file = path.substr(slash == std::string::npos ? 0 : slash + 1);
  DIR* d = opendir(dir.c_str());
  if (!d) return path;
  std::string best;
  while (const dirent* entry = readdir(d)) {
    if (!same_ignoring_case(entry->d_name, file)) continue;
    // readdir gives the names in no fixed order; keeping the smallest makes the choice the same
    // each time.
    if (best.empty() || best > entry->d_name) best = entry->d_name;
  }
  closedir(d);
  return best.empty() ? path : prefix + best;
}

}  // namespace platform
