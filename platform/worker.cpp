// Background threads with every signal blocked, so that breaks reach the main thread.
#include <pthread.h>
#include <signal.h>

#include <memory>
#include <new>

#include "platform/platform.h"

namespace platform {

namespace {

struct Start {
  void (*routine)(void*);
  void* argument;
};

void* run_start(void* start) {
  const std::unique_ptr<Start> owned(static_cast<Start*>(start));
  owned->routine(owned->argument);
  return nullptr;
}

// Starts routine(argument) on a new thread that inherits a mask blocking every signal;
// false when no thread can be started.
bool start_thread(pthread_t& thread, void (*routine)(void*), void* argument) {
  std::unique_ptr<Start> start(new (std::nothrow) Start{routine, argument});
  if (!start) return false;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const bool started = pthread_create(&thread, nullptr, run_start, start.get()) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (started) start.release();  // the thread owns it now
  return started;
}

}  // namespace

Worker::~Worker() {
  wait();
}

void Worker::start(void (*routine)(void*), void* argument) {
  wait();
  pthread_t thread;
  if (!start_thread(thread, routine, argument)) {
    routine(argument);
    return;
  }
  thread_ = thread;
  running_ = true;
}

void Worker::wait() {
  if (!running_) return;
  pthread_join(thread_, nullptr);
  running_ = false;
}

void run_detached(void (*routine)(void*), void* argument) {
  pthread_t thread;
  if (!start_thread(thread, routine, argument)) {
    routine(argument);
    return;
  }
  pthread_detach(thread);
}

}  // namespace platform
