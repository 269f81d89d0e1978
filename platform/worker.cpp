// Background threads with every signal blocked, so that breaks reach the main thread. A
// worker that meets a fatal error hands its code to the thread waiting for it and ends
// (its stack unwound, so what it held is released); the waiting thread then reports it.
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <memory>
#include <new>

#include "platform/platform.h"

namespace platform {

struct Worker::State {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t finished = PTHREAD_COND_INITIALIZER;
  bool done = false;
  std::int16_t code = 0;
  void (*routine)(void*) = nullptr;
  void* argument = nullptr;
};

namespace {

thread_local Worker::State* this_worker = nullptr;

void finish(Worker::State& state, std::int16_t code) {
  pthread_mutex_lock(&state.mutex);
  state.done = true;
  state.code = code;
  pthread_cond_signal(&state.finished);
  pthread_mutex_unlock(&state.mutex);
}

void* run_worker(void* state) {
  auto* s = static_cast<Worker::State*>(state);
  this_worker = s;
  s->routine(s->argument);
  finish(*s, 0);
  return nullptr;
}

struct Detached {
  void (*routine)(void*);
  void* argument;
};

void* run_detached_start(void* start) {
  const std::unique_ptr<Detached> owned(static_cast<Detached*>(start));
  owned->routine(owned->argument);
  return nullptr;
}

// pthread_create for a thread that inherits a mask blocking every signal.
bool start_thread(pthread_t& thread, void* (*start)(void*), void* argument) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const bool started = pthread_create(&thread, nullptr, start, argument) == 0;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

}  // namespace

Worker::Worker() = default;

Worker::~Worker() {
  wait();
}

void Worker::start(void (*routine)(void*), void* argument) {
  wait();
  state_.reset(new (std::nothrow) State);
  if (state_) {
    state_->routine = routine;
    state_->argument = argument;
    if (start_thread(thread_, run_worker, state_.get())) return;
    state_.reset();
  }
  routine(argument);
}

std::int16_t Worker::wait(void (*tick)()) {
  if (!state_) return 0;
  State& state = *state_;
  pthread_mutex_lock(&state.mutex);
  while (!state.done) {
    if (tick == nullptr) {
      pthread_cond_wait(&state.finished, &state.mutex);
      continue;
    }
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 50'000'000;
    if (until.tv_nsec >= 1'000'000'000) {
      until.tv_nsec -= 1'000'000'000;
      ++until.tv_sec;
    }
    pthread_cond_timedwait(&state.finished, &state.mutex, &until);
    if (state.done) break;
    pthread_mutex_unlock(&state.mutex);
    tick();
    pthread_mutex_lock(&state.mutex);
  }
  pthread_mutex_unlock(&state.mutex);
  const std::int16_t code = state.code;
  pthread_join(thread_, nullptr);
  state_.reset();
  return code;
}

void fail_if_worker(std::int16_t code) {
  if (this_worker == nullptr) return;
  Worker::State& state = *this_worker;
  this_worker = nullptr;
  finish(state, code);
  pthread_exit(nullptr);
}

void run_detached(void (*routine)(void*), void* argument) {
  std::unique_ptr<Detached> start(new (std::nothrow) Detached{routine, argument});
  pthread_t thread;
  if (start && start_thread(thread, run_detached_start, start.get())) {
    start.release();  // the thread owns it now
    pthread_detach(thread);
    return;
  }
  routine(argument);
}

}  // namespace platform
