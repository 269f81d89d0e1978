// Operating-system services: break signals, running and replacing programs, program
// lookup, free memory, and background threads.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// ---- Break. SIGINT, SIGTERM, SIGHUP and SIGQUIT only set a flag; poll_break acts on it.
using BreakHandler = void (*)();
// Installs the signal handlers (once; SIGXFSZ ignored) and makes handler the routine a
// break calls.
void set_break_handler(BreakHandler handler);
// Marks a break as pending (the signal handlers and an ended keyboard stream do this).
void raise_break();
bool break_pending();
// When a break is pending and a handler is set: clears the flag and calls the handler.
void poll_break();
// Back to the initial state: no handler, no pending break (for tests).
void reset_break();

// ---- Programs. Lookup: the name as given, then with ".COM" and ".EXE" appended when it
// has no extension; in the current directory (or the directory the name gives), then in
// each directory of PATH. Returns the path found, or "" with errno set to ENOENT.
std::string find_program(const std::string& name);
// Replaces the running program (exec) with args as its whole argument list (args[0]
// included). Returns only on failure, with the error number (ENOENT when not found).
int replace_program(const std::string& name, const std::vector<std::string>& args);
// Runs a program as a child with args as its argument list and waits for it. Returns 0
// when it ran (exit status ignored), else the error number (ENOENT when not found).
int run_child(const std::string& name, const std::vector<std::string>& args);

// ---- Memory. Bytes of memory available to the program.
std::uint64_t free_memory();

// ---- Background work: routines run on threads with every signal blocked, so that breaks
// reach the main thread; where no thread can be started, a routine runs at once instead.
class Worker {
 public:
  Worker();
  ~Worker();  // waits
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Runs routine(argument) in the background, after waiting for the one before.
  void start(void (*routine)(void*), void* argument);
  // Returns once the routine started last has returned or failed: the code it failed with
  // (fail_if_worker), else 0. While it waits, tick (when given) runs every 50 ms.
  std::int16_t wait(void (*tick)() = nullptr);

  struct State;

 private:
  pthread_t thread_{};
  std::unique_ptr<State> state_;
};
// On a Worker's thread: hands code to the thread that waits for the worker and ends the
// thread, unwinding its stack. On any other thread: does nothing.
void fail_if_worker(std::int16_t code);
// Runs routine(argument) in the background without waiting for it ever.
void run_detached(void (*routine)(void*), void* argument);

}  // namespace platform
