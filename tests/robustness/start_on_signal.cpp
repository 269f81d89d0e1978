// Starts a program when a shared start signal comes, so that programs started this way
// begin at the same moment: creates READY to say that it waits, spins until the file GO
// exists, then runs the program in its place.
// With --fill-stdout it first fills its standard output (a pipe or FIFO) to the brim, so
// that the program's first write there waits until the reader drains it: a program that
// has taken the history's lock then holds it until the test lets it go on.
// Usage: start_on_signal READY GO [--fill-stdout] PROGRAM [ARGUMENT...]
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Writes to fd until it would block.
bool fill(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  static char block[4096];
  std::memset(block, '.', sizeof block);
  // Whole blocks first, then single bytes for the room a block no longer fits in.
  for (std::size_t size : {sizeof block, std::size_t{1}}) {
    while (write(fd, block, size) > 0) {
    }
  }
  const bool full = errno == EAGAIN;
  return fcntl(fd, F_SETFL, flags) == 0 && full;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 3;
  const bool fill_stdout = argc > 3 && std::strcmp(argv[3], "--fill-stdout") == 0;
  if (fill_stdout) ++first;
  if (argc <= first) {
    std::fputs("usage: start_on_signal READY GO [--fill-stdout] PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  if (fill_stdout && !fill(STDOUT_FILENO)) {
    std::perror("start_on_signal: standard output cannot be filled");
    return 2;
  }
  const int ready = open(argv[1], O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (ready < 0) {
    std::perror(argv[1]);
    return 2;
  }
  close(ready);
  while (access(argv[2], F_OK) != 0) sched_yield();
  execv(argv[first], argv + first);
  std::perror(argv[first]);
  return 127;
}
