// Operating-system services: break signals, running and replacing programs, program
// lookup, file names without regard to case, free memory, background threads, and the end
// of the process.
//
// Threads: everything here is for the main thread, except the Worker calls noted below,
// fail_if_worker and cpu_count, which any thread may call. A Worker is started, waited for and
// destroyed by the one thread that owns it (a worker thread may own Workers of its own).
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// ---- Break. SIGINT, SIGTERM, SIGHUP and SIGQUIT only set a flag; poll_break acts on it.
inline constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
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
// each directory of PATH. A name without a directory is then looked for under the name a
// Linux user installs it as, without ".EXE" or ".COM" and in lower case (QVSEEK.EXE as
// qvseek), in the same directories. Returns the path found, or "" with errno set to ENOENT.
std::string find_program(const std::string& name);
// Replaces the running program (exec) with args as its whole argument list (args[0]
// included). Returns only on failure, with the error number (ENOENT when not found).
int replace_program(const std::string& name, const std::vector<std::string>& args);
// Runs a program as a child with args as its argument list and waits for it. Returns 0
// when it ran (exit status ignored), else the error number (ENOENT when not found).
int run_child(const std::string& name, const std::vector<std::string>& args);

// ---- File names. DOS matched them without regard to letter case: path when a file of
// that name exists (or none matches); else the name in its directory that equals the file
// part of path without regard to case (ASCII letters), the first in byte order when
// several do, with the directory part of path kept.
std::string existing_name(const std::string& path);
// True when a directory entry of that name exists (of any kind).
bool file_exists(const std::string& path);

// ---- Memory. Bytes of memory available to the program: what the system reports available,
// or what its memory cgroups still allow when that is less.
std::uint64_t free_memory();
// What the memory cgroups of the process still allow it: the least, over its cgroup and
// every one above it, of the limit less the usage (cgroup v2 memory.max and memory.current,
// v1 memory.limit_in_bytes and memory.usage_in_bytes), the inactive page cache that the
// kernel would drop first counted as free; UINT64_MAX where none sets a limit. root: the
// directory read as / (tests give a tree of their own).
std::uint64_t cgroup_memory_left(const std::string& root = "");

// ---- Processors. The CPUs the process may run on (its affinity mask), at least 1.
int cpu_count();

// ---- Background work: routines run on threads that block the break signals (and no
// other), so that breaks reach the main thread and a fault on a worker is reported as on
// any thread; where no thread can be started, a routine runs at once instead.
class Worker {
 public:
  Worker();
  // Waits. A failure that no wait returned is handed on: to the thread waiting for this
  // one when it is itself a worker, else to the failure report (which ends the program);
  // not while an exception unwinds the stack, which ends the program already.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  // Runs routine(argument) in the background, after waiting for the one before.
  void start(void (*routine)(void*), void* argument);
  // Returns once the routine started last has returned or failed: the code it failed with
  // (fail_if_worker), else 0. While it waits, tick (when given) runs every 50 ms of the
  // steady clock, on the waiting thread.
  std::int16_t wait(void (*tick)() = nullptr);
  // Whether the routine started last has neither returned nor failed yet.
  bool busy() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};
// Waits for every worker of the list (tick as wait runs it): the code the first of them
// failed with, else 0, told once none of them is running any more.
std::int16_t wait_for_all(const std::vector<std::unique_ptr<Worker>>& workers,
                          void (*tick)() = nullptr);
// On a Worker's thread: hands code to the thread that waits for the worker and stops the
// thread for good, without unwinding it (what it holds stays held until the program ends,
// which a fatal error always brings). On any other thread: does nothing.
void fail_if_worker(std::int16_t code);
// Whether a Worker's routine is still running (or stopped by a failure) anywhere.
bool workers_running();
// Runs routine(argument) in the background without waiting for it ever.
void run_detached(void (*routine)(void*), void* argument);
// With true, every routine runs at once on the thread that starts it, as where no thread
// can be started (the fuzz targets, which run thousands of small builds a second).
void run_in_foreground(bool foreground);

// Where a failure goes that a Worker's owner did not wait for: the program's fatal-error
// report, which does not return.
using FailureReport = void (*)(std::int16_t code);
void set_failure_report(FailureReport report);

// ---- The end. Ends the process with status, standard output flushed: through exit when
// no background thread runs, else at once (_Exit), so that nothing of a thread still
// running a routine runs after the end has begun (no exit handler, no static destructor
// beside it). What such a thread was writing is an index that stays marked open.
[[noreturn]] void end_process(int status);

}  // namespace platform
