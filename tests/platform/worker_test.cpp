// Background workers: a routine runs and is waited for, the waiting side ticks, and a
// failure on the worker's thread reaches the waiting side with the worker's stack unwound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "platform/platform.h"

namespace {

struct Flag {
  std::atomic<bool>* set;
  ~Flag() { *set = true; }
};

TEST(WorkerTest, RunsTheRoutineAndTicksWhileWaiting) {
  static std::atomic<int> ran{0};
  static int ticks = 0;
  platform::Worker worker;
  worker.start(
      [](void*) {
        usleep(200'000);
        ++ran;
      },
      nullptr);
  EXPECT_EQ(worker.wait([] { ++ticks; }), 0);
  EXPECT_EQ(ran, 1);
  EXPECT_GE(ticks, 2) << "every 50 ms";
  EXPECT_EQ(worker.wait(), 0) << "nothing left to wait for";
}

TEST(WorkerTest, AFailureHandsItsCodeOnAndUnwindsTheWorker) {
  static std::atomic<bool> unwound{false};
  static std::atomic<bool> went_on{false};
  platform::Worker worker;
  worker.start(
      [](void*) {
        Flag flag{&unwound};
        platform::fail_if_worker(8);
        went_on = true;
      },
      nullptr);
  EXPECT_EQ(worker.wait(), 8);
  EXPECT_TRUE(unwound) << "what the worker held is released";
  EXPECT_FALSE(went_on);
}

TEST(WorkerTest, FailingOffAWorkerDoesNothing) {
  platform::fail_if_worker(8);
  SUCCEED();
}

TEST(WorkerTest, StartingAgainWaitsForTheRoutineBefore) {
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

}  // namespace
