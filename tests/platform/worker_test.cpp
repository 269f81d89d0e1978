// Background workers: a routine runs and is waited for, the waiting side ticks, a failure
// on the worker's thread reaches the waiting side, workers block the break signals and no
// other, and the process ends without running anything of a worker still at work.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

namespace {

class WorkerTest : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(WorkerTest, RunsTheRoutineAndTicksWhileWaiting) {
  static std::atomic<int> ticks{0};
  static std::atomic<int> ran{0};
  platform::Worker worker;
  // The routine returns only once the waiting side has ticked twice.
  worker.start(
      [](void*) {
        while (ticks < 2) usleep(1000);
        ++ran;
      },
      nullptr);
  EXPECT_EQ(worker.wait([] { ++ticks; }), 0);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(worker.wait(), 0) << "nothing left to wait for";
}

TEST_F(WorkerTest, AFailureHandsItsCodeOnAndStopsTheWorker) {
  static std::atomic<bool> went_on{false};
  platform::Worker worker;
  worker.start(
      [](void*) {
        platform::fail_if_worker(8);
        went_on = true;
      },
      nullptr);
  EXPECT_EQ(worker.wait(), 8);
  EXPECT_FALSE(went_on);
}

TEST_F(WorkerTest, FailingOffAWorkerDoesNothing) {
  platform::fail_if_worker(8);
  SUCCEED();
}

TEST_F(WorkerTest, StartingAgainWaitsForTheRoutineBefore) {
  static std::atomic<int> order{0};
  static int first = 0, second = 0;
  platform::Worker worker;
  worker.start(
      [](void*) {
        usleep(100'000);
        first = ++order;
      },
      nullptr);
  worker.start([](void*) { second = ++order; }, nullptr);
  EXPECT_EQ(worker.wait(), 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

// A Worker runs its routines on one thread, and on a new one after a failure stopped it.
TEST_F(WorkerTest, KeepsItsThreadUntilAFailureStopsIt) {
  static pid_t ran_on[3];
  platform::Worker worker;
  for (int i = 0; i < 2; ++i) {
    worker.start([](void* at) { *static_cast<pid_t*>(at) = gettid(); }, &ran_on[i]);
    ASSERT_EQ(worker.wait(), 0);
  }
  EXPECT_EQ(ran_on[0], ran_on[1]);
  worker.start([](void*) { platform::fail_if_worker(9); }, nullptr);
  EXPECT_EQ(worker.wait(), 9);
  EXPECT_EQ(worker.wait(), 0) << "the failure is told once";
  worker.start([](void* at) { *static_cast<pid_t*>(at) = gettid(); }, &ran_on[2]);
  EXPECT_EQ(worker.wait(), 0);
  EXPECT_NE(ran_on[0], ran_on[2]);
}

TEST_F(WorkerTest, AFailureNobodyWaitedForIsReported) {
  EXPECT_EXIT(
      {
        platform::set_failure_report([](std::int16_t code) {
          std::fprintf(stderr, "reported %d\n", code);
          std::_Exit(3);
        });
        platform::Worker worker;
        worker.start([](void*) { platform::fail_if_worker(7); }, nullptr);
      },
      testing::ExitedWithCode(3), "reported 7");
}

// A worker's signal mask: the break signals blocked, faults left to their handlers.
TEST_F(WorkerTest, BlocksTheBreakSignalsOnly) {
  static sigset_t mask;
  platform::Worker worker;
  worker.start([](void*) { pthread_sigmask(SIG_BLOCK, nullptr, &mask); }, nullptr);
  ASSERT_EQ(worker.wait(), 0);
  const struct {
    int signal;
    bool blocked;
  } cases[] = {{SIGINT, true},   {SIGTERM, true}, {SIGHUP, true},  {SIGQUIT, true},
               {SIGSEGV, false}, {SIGBUS, false}, {SIGFPE, false}, {SIGABRT, false}};
  for (const auto& c : cases) EXPECT_EQ(sigismember(&mask, c.signal) == 1, c.blocked) << c.signal;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

TEST_F(WorkerTest, ACrashOnAWorkerGetsTheSanitizerReport) {
  if (!kAddressSanitizer) GTEST_SKIP() << "needs AddressSanitizer";
  EXPECT_DEATH(
      {
        platform::Worker worker;
        worker.start(
            [](void*) {
              // An address no page is mapped at (not null, which the other sanitizer sees),
              // hidden from the compiler.
              static volatile std::uintptr_t nowhere = 64;
              *reinterpret_cast<volatile int*>(nowhere) = 1;
            },
            nullptr);
        worker.wait();
      },
      "AddressSanitizer: SEGV");
}

// Ending the process while a worker runs runs no exit handler beside it (nor anything a
// thread sanitizer would report); with no worker running, the exit handlers run.
TEST_F(WorkerTest, EndingTheProcessRunsNothingBesideARunningWorker) {
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        platform::Worker worker;
        worker.start(
            [](void*) {
              for (;;) pause();
            },
            nullptr);
        platform::end_process(1);
      },
      testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("exit handler ran\n", stderr); });
        platform::end_process(1);
      },
      testing::ExitedWithCode(1), "exit handler ran");
}

}  // namespace
