// Break signals: each signal only sets the flag; poll_break runs the handler once.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/platform.h"

namespace {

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
    EXPECT_EQ(current.sa_flags & SA_RESTART, 0) << sig;
  }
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
  platform::raise_break();
  platform::poll_break();
  EXPECT_EQ(handler_calls, 0);
}

}  // namespace
