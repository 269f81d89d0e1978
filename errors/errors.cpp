// The engine error variable and the message tables of the error codes.
#include "errors/errors.h"

#include "platform/platform.h"

std::int16_t db_error = 0;

const char* const error_messages[8] = {
    "Record not found",      "No prior record",
    "End of file",           "Beginning of file",
    "Record already exists", "Not enough memory",
    "Index corrupted",       "Disk i/o error, probably full",
};

const std::int16_t error_is_fatal[8] = {0, 0, 0, 0, 0, 1, 1, 1};

bool fatal_error_raised = false;

namespace {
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
