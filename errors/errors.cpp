// The engine error variable, the message tables of the error codes, and the fatal path
// through the routines the program registered.
#include "errors/errors.h"

#include <cstdio>

#include "platform/platform.h"

std::int16_t db_error = 0;

const char* const error_messages[8] = {
    "Record not found",      "No prior record",
    "End of file",           "Beginning of file",
    "Record already exists", "Not enough memory",
    "Index corrupted",       "Disk i/o error, probably full",
};

const std::int16_t error_is_fatal[8] = {0, 0, 0, 0, 0, 1, 1, 1};

const char* const inconsistency_message = "Internal error in index build";

bool fatal_error_raised = false;

namespace {

FatalReport fatal_report = report_fatal_plainly;
QuitRoutine quit_routine = nullptr;

// A background failure that its owner did not wait for is reported as any fatal error.
[[maybe_unused]] const bool reports_background_failures =
    (platform::set_failure_report(fatal_error), true);

}  // namespace

void errors_reset() {
  db_error = 0;
  fatal_error_raised = false;
}

void fatal_error(std::int16_t code) {
  platform::fail_if_worker(code);  // a background worker hands the error on instead
  db_error = code;
  fatal_error_raised = true;
  system_error();
  quit_program();  // system_error does not return for a fatal code
}

void system_error() {
  if (db_error == ERR_INCONSISTENT) {
    fatal_report(inconsistency_message);
    quit_program();
  }
  if (db_error < 1 || db_error > 8 || error_is_fatal[db_error - 1] == 0) return;
  fatal_report(error_messages[db_error - 1]);
  quit_program();
}

void set_fatal_report(FatalReport report) {
  fatal_report = report != nullptr ? report : report_fatal_plainly;
}

void report_fatal_plainly(const char* message) {
  std::fprintf(stderr, " A system error has occured:  %s\n", message);
}

void set_quit_routine(QuitRoutine routine) {
  quit_routine = routine;
}

void quit_program() {
  if (quit_routine != nullptr) quit_routine();
  platform::end_process(1);  // the default, and the end should a routine return after all
}
