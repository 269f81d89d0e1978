// Background threads. They block the break signals only, so that breaks reach the main
// thread while a fault on a worker (SIGSEGV, SIGBUS, SIGFPE, SIGABRT) is handled and
// reported as on any thread. A Worker keeps its thread from one routine to the next, so that
// a Worker started thousands of times (a batch or a run at a time) starts a thread once. A worker
// that meets a fatal error hands its code to the thread waiting for it and stops where it is, its
// stack left as it was: a fatal error ends the program, so nothing the worker holds is needed
// again, and nothing is unwound through frames that cannot be unwound.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/platform.h"

namespace platform {

// Shared by a Worker and its thread, under the mutex; changed is notified at every change.
struct Worker::State {
  std::mutex mutex;
  std::condition_variable changed;
  void (*routine)(void*) = nullptr;  // given to the thread and not taken yet
  void* argument = nullptr;
  bool running = false;   // a routine given has not returned nor failed
  std::int16_t code = 0;  // of the failure of the routine last run, until waited for
  bool served = false;    // a thread serves the state
  bool let_go = false;    // the Worker is gone: its thread ends
};

namespace {

// Threads running a routine (a stopped worker never returns from its).
std::atomic<int> running_threads{0};
// Of them, Workers' threads whose routine has not returned.
std::atomic<int> running_workers{0};
bool foreground_only = false;
FailureReport failure_report = nullptr;

thread_local Worker::State* this_worker = nullptr;

// A Worker's thread: runs each routine given until the Worker lets go. Its own reference
// keeps the state alive for as long as it touches it.
void serve(std::shared_ptr<Worker::State> state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->routine != nullptr || state->let_go; });
    if (state->routine == nullptr) return;
    void (*routine)(void*) = std::exchange(state->routine, nullptr);
    void* argument = state->argument;
    lock.unlock();
    this_worker = state.get();
    routine(argument);
    this_worker = nullptr;
    running_workers.fetch_sub(1, std::memory_order_release);
    running_threads.fetch_sub(1, std::memory_order_release);
    lock.lock();
    state->running = false;
    state->changed.notify_all();
  }
}

// What a thread is started with: a routine and its argument, or a worker's state.
struct Start {
  void (*routine)(void*) = nullptr;
  void* argument = nullptr;
  std::shared_ptr<Worker::State> worker;
};

void* run_thread(void* start) {
  std::unique_ptr<Start> owned(static_cast<Start*>(start));
  if (owned->worker) {
    serve(std::move(owned->worker));
    return nullptr;
  }
  owned->routine(owned->argument);
  running_threads.fetch_sub(1, std::memory_order_release);
  return nullptr;
}

// Starts a detached thread that inherits a mask blocking the break signals; false when no
// thread can be started. The caller counts it as running once it is given a routine.
bool start_thread(std::unique_ptr<Start> start) {
  if (!start || foreground_only) return false;
  sigset_t breaks, old;
  sigemptyset(&breaks);
  for (int sig : kBreakSignals) sigaddset(&breaks, sig);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_sigmask(SIG_BLOCK, &breaks, &old);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, run_thread, start.get()) == 0;
  if (started) start.release();  // the thread owns it now
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

// A failure that the thread waiting for a worker did not ask for: handed on to the thread
// waiting above when this one is a worker, else reported as a fatal error.
void hand_on(std::int16_t code) {
  fail_if_worker(code);
  if (failure_report != nullptr) failure_report(code);
  std::fprintf(stderr, "background work failed with code %d\n", code);
  std::abort();
}

}  // namespace

Worker::Worker() = default;

Worker::~Worker() {
  const std::int16_t code = wait();
  if (state_) {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->let_go = true;
    state_->changed.notify_all();
  }
  // While the stack unwinds the program is ending another way already (a test's quit).
  if (code != 0 && std::uncaught_exceptions() == 0) hand_on(code);
}

void Worker::start(void (*routine)(void*), void* argument) {
  if (const std::int16_t code = wait()) hand_on(code);
  if (!state_ && !foreground_only) {
    state_ = std::shared_ptr<State>(new (std::nothrow) State, std::default_delete<State>());
  }
  if (state_) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The thread, started at the first routine or after a failure stopped the one before,
    // waits for the lock before it looks for a routine.
    if (!state_->served) {
      state_->served =
          start_thread(std::unique_ptr<Start>(new (std::nothrow) Start{nullptr, nullptr, state_}));
    }
    if (state_->served) {
      state_->routine = routine;
      state_->argument = argument;
      state_->running = true;
      running_threads.fetch_add(1, std::memory_order_relaxed);  // counted from the start
      running_workers.fetch_add(1, std::memory_order_relaxed);
      state_->changed.notify_all();
      return;
    }
  }
  routine(argument);
}

std::int16_t Worker::wait(void (*tick)()) {
  if (!state_) return 0;
  State& state = *state_;
  std::unique_lock<std::mutex> lock(state.mutex);
  while (state.running) {
    if (tick == nullptr) {
      state.changed.wait(lock);
      continue;
    }
    // wait_for measures on the steady clock.
    if (state.changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return !state.running; }))
      break;
    lock.unlock();
    tick();
    lock.lock();
  }
  return std::exchange(state.code, 0);
}

bool Worker::busy() const {
  if (!state_) return false;
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->running;
}

std::int16_t wait_for_all(const std::vector<std::unique_ptr<Worker>>& workers, void (*tick)()) {
  std::int16_t failed = 0;
  for (const auto& worker : workers) {
    const std::int16_t code = worker->wait(tick);
    if (failed == 0) failed = code;
  }
  return failed;
}

void fail_if_worker(std::int16_t code) {
  if (this_worker == nullptr) return;
  Worker::State& state = *this_worker;
  this_worker = nullptr;
  {
    // This thread serves no more: a routine started later gets a thread of its own.
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.running = false;
    state.code = code;
    state.served = false;
    state.changed.notify_all();
  }
  for (;;) pause();
}

void set_failure_report(FailureReport report) {
  failure_report = report;
}

bool workers_running() {
  return running_workers.load(std::memory_order_acquire) > 0;
}

void run_in_foreground(bool foreground) {
  foreground_only = foreground;
}

void run_detached(void (*routine)(void*), void* argument) {
  running_threads.fetch_add(1, std::memory_order_relaxed);
  if (!start_thread(std::unique_ptr<Start>(new (std::nothrow) Start{routine, argument, nullptr}))) {
    running_threads.fetch_sub(1, std::memory_order_relaxed);
    routine(argument);
  }
}

int cpu_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(CPU_COUNT(&set), 1);
}

void end_process(int status) {
  std::fflush(nullptr);
  if (running_threads.load(std::memory_order_acquire) > 0) std::_Exit(status);
  std::exit(status);
}

}  // namespace platform
