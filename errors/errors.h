// Engine error codes, their messages, and the program-wide error variable.
#pragma once

#include <cstdint>

// Engine error codes; 1 to 5 come with a result of -1, 6 to 8 are fatal.
enum : std::int16_t {
  ERR_NONE = 0,
  ERR_NOT_FOUND = 1,
  ERR_NO_PRIOR = 2,
  ERR_END_OF_FILE = 3,
  ERR_BEGIN_OF_FILE = 4,
  ERR_EXISTS = 5,
  ERR_NO_MEMORY = 6,
  ERR_INDEX_CORRUPT = 7,
  ERR_DISK_IO = 8,
};

// The engine error code. A failed open also leaves the system's error number here.
extern std::int16_t db_error;

// Message texts and fatal flags, indexed by code - 1.
extern const char* const error_messages[8];
extern const std::int16_t error_is_fatal[8];

// Reports db_error: returns at once for a code that is not fatal; for a fatal code shows
// the system-error box, waits for a key and calls quit_program. Never returns then.
void system_error();

// Sets db_error to a fatal code, marks that a fatal error was raised, and calls
// system_error; never returns.
[[noreturn]] void fatal_error(std::int16_t code);

// True once fatal_error has been called: the program is ending in the middle of an
// operation, so nothing that could be half changed may be written back as consistent.
extern bool fatal_error_raised;

// db_error 0 and no fatal error raised (tests).
void errors_reset();

// Ends the program. Supplied by each program (and by the tests' support library).
[[noreturn]] void quit_program();
