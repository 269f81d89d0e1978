// The words a program answers before it does any work: --help, -h and --version.
#include "platform/command_line.h"

#include <cstdio>
#include <cstring>

namespace platform {

bool answer_help_or_version(const char* first_word, const char* program, const char* usage) {
  if (std::strcmp(first_word, "--help") == 0 || std::strcmp(first_word, "-h") == 0) {
    std::fputs(usage, stdout);
  } else if (std::strcmp(first_word, "--version") == 0) {
    std::printf("%s %s\n", program, QV_VERSION);
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
}

}  // namespace platform
