// Break signals: each signal only sets the flag; poll_break runs the handler once.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "platform/platform.h"

namespace {

// Checks that a break is handled in two steps: a signal or raise_break marks it pending, and the
// registered routine runs later, from poll_break. Handler and pending flag belong to the whole
// process, so the fixture clears them around each test.
int handler_calls = 0;
void count_break() {
  ++handler_calls;
}

class BreakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::reset_break();
    handler_calls = 0;
  }
  void TearDown() override { platform::reset_break(); }
};

TEST_F(BreakTest, EachSignalSetsTheFlagAndPollRunsTheHandlerOnce) {
  platform::set_break_handler(count_break);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(sig);
    handler_calls = 0;
    // raise returns after the signal handler has finished, so the flag can be checked at once.
    ASSERT_EQ(std::raise(sig), 0);
    EXPECT_TRUE(platform::break_pending());
    EXPECT_EQ(handler_calls, 0) << "the signal handler itself must not run the routine";
    platform::poll_break();
    EXPECT_EQ(handler_calls, 1);
    EXPECT_FALSE(platform::break_pending());
    platform::poll_break();
    EXPECT_EQ(handler_calls, 1);
  }
}

TEST_F(BreakTest, HandlersAreInstalledWithoutRestart) {
  platform::set_break_handler(count_break);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction current {};
    ASSERT_EQ(sigaction(sig, nullptr, &current), 0);
    EXPECT_NE(current.sa_handler, SIG_DFL);
    EXPECT_NE(current.sa_handler, SIG_IGN);
    // Without SA_RESTART a blocking call such as a read fails with EINTR, which lets the program
    // get back to polling.
    EXPECT_EQ(current.sa_flags & SA_RESTART, 0) << sig;
  }
}

// Past the file size limit a write fails with EFBIG instead of SIGXFSZ killing the program,
// so that it ends through its own "Disk i/o error" path.
TEST_F(BreakTest, WritePastTheFileSizeLimitFailsInsteadOfKilling) {
  char path[] = "/tmp/qv-fsize-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_NE(fd, -1);
  // The open descriptor keeps the file usable, and it vanishes when the last one closes.
  unlink(path);
  // The lowered limit cannot be raised again without privilege, so it is set in a child only.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    platform::set_break_handler(count_break);
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    const char byte = 'x';
    // Offset 8192 is wholly beyond the limit of 4096, so not even a partial write can succeed.
    const bool refused = pwrite(fd, &byte, 1, 8192) == -1 && errno == EFBIG;
    // _exit keeps the child from running the test program's own exit work.
    _exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(fd);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(BreakTest, PendingBreakWaitsForAHandler) {
  platform::raise_break();
  platform::poll_break();  // no handler yet: the break stays pending
  EXPECT_TRUE(platform::break_pending());
  platform::set_break_handler(count_break);
  platform::poll_break();
  EXPECT_EQ(handler_calls, 1);
}

TEST_F(BreakTest, ResetDropsHandlerAndPendingBreak) {
  platform::set_break_handler(count_break);
  platform::raise_break();
  platform::reset_break();
  EXPECT_FALSE(platform::break_pending());
  // The reset removed the first break, so a new one is needed to show that the handler is gone
  // too.
  platform::raise_break();
  platform::poll_break();
  EXPECT_EQ(handler_calls, 0);
}

}  // namespace
