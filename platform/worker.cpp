// Background threads. They block the break signals only, so that breaks reach the main
// thread while a fault on a worker (SIGSEGV, SIGBUS, SIGFPE, SIGABRT) is handled and
// reported as on any thread. A worker that meets a fatal error hands its code to the thread
// waiting for it and stops where it is, its stack left as it was: a fatal error ends the
// program, so nothing the worker holds is needed again, and nothing is unwound through
// frames that cannot be unwound.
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

#include "platform/platform.h"

namespace platform {

struct Worker::State {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::int16_t code = 0;
  void (*routine)(void*) = nullptr;
  void* argument = nullptr;
};

namespace {

// Threads started and not yet returned from their routine (a stopped worker never does).
std::atomic<int> running_threads{0};
// Of them, Workers' threads whose routine has not returned.
std::atomic<int> running_workers{0};
bool foreground_only = false;
FailureReport failure_report = nullptr;

thread_local Worker::State* this_worker = nullptr;

void finish(Worker::State& state, std::int16_t code) {
  const std::lock_guard<std::mutex> lock(state.mutex);
  state.done = true;
  state.code = code;
  state.finished.notify_all();
}

// The thread's own reference keeps the state alive until the thread no longer touches it,
// so that the waiting side may release its reference as soon as it sees done.
void run_worker(std::shared_ptr<Worker::State> state) {
  this_worker = state.get();
  state->routine(state->argument);
  this_worker = nullptr;
  running_workers.fetch_sub(1, std::memory_order_release);
  finish(*state, 0);
}

// What a thread is started with: a routine and its argument, or a worker's state.
struct Start {
  void (*routine)(void*) = nullptr;
  void* argument = nullptr;
  std::shared_ptr<Worker::State> worker;
};

void* run_thread(void* start) {
  {
    std::unique_ptr<Start> owned(static_cast<Start*>(start));
    if (owned->worker) {
      run_worker(std::move(owned->worker));
    } else {
      owned->routine(owned->argument);
    }
  }
  running_threads.fetch_sub(1, std::memory_order_release);
  return nullptr;
}

// Starts a detached thread that inherits a mask blocking the break signals; false when no
// thread can be started.
bool start_thread(std::unique_ptr<Start> start) {
  if (!start || foreground_only) return false;
  sigset_t breaks, old;
  sigemptyset(&breaks);
  for (int sig : kBreakSignals) sigaddset(&breaks, sig);
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_sigmask(SIG_BLOCK, &breaks, &old);
  running_threads.fetch_add(1, std::memory_order_relaxed);
  pthread_t thread;
  const bool started = pthread_create(&thread, &attributes, run_thread, start.get()) == 0;
  if (started) {
    start.release();  // the thread owns it now
  } else {
    running_threads.fetch_sub(1, std::memory_order_relaxed);
  }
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
  // While the stack unwinds the program is ending another way already (a test's quit).
  if (code != 0 && std::uncaught_exceptions() == 0) hand_on(code);
}

void Worker::start(void (*routine)(void*), void* argument) {
  if (const std::int16_t code = wait()) hand_on(code);
  state_ = std::shared_ptr<State>(new (std::nothrow) State, std::default_delete<State>());
  if (state_) {
    state_->routine = routine;
    state_->argument = argument;
    std::unique_ptr<Start> start(new (std::nothrow) Start{nullptr, nullptr, state_});
    running_workers.fetch_add(1, std::memory_order_relaxed);  // counted from the start
    if (start_thread(std::move(start))) return;
    running_workers.fetch_sub(1, std::memory_order_relaxed);
    state_.reset();
  }
  routine(argument);
}

std::int16_t Worker::wait(void (*tick)()) {
  if (!state_) return 0;
  State& state = *state_;
  std::unique_lock<std::mutex> lock(state.mutex);
  while (!state.done) {
    if (tick == nullptr) {
      state.finished.wait(lock);
      continue;
    }
    // wait_for measures on the steady clock.
    if (state.finished.wait_for(lock, std::chrono::milliseconds(50), [&] { return state.done; }))
      break;
    lock.unlock();
    tick();
    lock.lock();
  }
  const std::int16_t code = state.code;
  lock.unlock();
  state_.reset();
  return code;
}

bool Worker::busy() const {
  if (!state_) return false;
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return !state_->done;
}

void fail_if_worker(std::int16_t code) {
  if (this_worker == nullptr) return;
  Worker::State& state = *this_worker;
  this_worker = nullptr;
  finish(state, code);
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
  if (!start_thread(std::unique_ptr<Start>(new (std::nothrow) Start{routine, argument, nullptr}))) {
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
