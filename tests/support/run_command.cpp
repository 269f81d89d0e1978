// Shell commands for tests, with their output.
#include "tests/support/run_command.h"

#include <sys/wait.h>

#include <cstdio>

int run_command(const std::string& command, std::string& output) {
  output.clear();
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose gives a wait status, not an exit code; a shell ended by a signal fails WIFEXITED and so
  // also returns -1.
  const int status = pclose(pipe);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
