// Engine error codes, their messages, the program-wide error variable, and the fatal path:
// the report of a fatal code and the end of the program, each a routine that the program
// registers at start-up. Nothing here draws; the screen's report is show_system_error
// (message_box.h).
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
  // Fatal too, but none of the eight: an index builder found its own work inconsistent, a
  // fault of the program and not damage of a file (that is ERR_INDEX_CORRUPT). It has no
  // entry in the two tables; system_error reports it with inconsistency_message.
  ERR_INCONSISTENT = 9,
};

// The engine error code. A failed open also leaves the system's error number here.
extern std::int16_t db_error;

// Message texts and fatal flags, indexed by code - 1.
extern const char* const error_messages[8];
extern const std::int16_t error_is_fatal[8];
// The message of ERR_INCONSISTENT: "Internal error in index build".
extern const char* const inconsistency_message;

// Reports db_error: returns at once for a code that is not fatal; for a fatal code hands
// its message to the registered fatal report, then calls quit_program. Never returns then.
void system_error();

// Shows the message of a fatal code to the user (it may wait for a key), then returns.
using FatalReport = void (*)(const char* message);
// Makes report the one system_error calls; nullptr restores report_fatal_plainly.
void set_fatal_report(FatalReport report);
// The report without a screen: " A system error has occured:  " and the message, as one
// line on standard error.
void report_fatal_plainly(const char* message);

// Sets db_error to a fatal code, marks that a fatal error was raised, and calls
// system_error; never returns.
[[noreturn]] void fatal_error(std::int16_t code);

// True once fatal_error has been called: the program is ending in the middle of an
// operation, so nothing that could be half changed may be written back as consistent.
extern bool fatal_error_raised;

// db_error 0 and no fatal error raised (tests). The registered routines stay: they are the
// program's wiring, not its state.
void errors_reset();

// Ends the program; must not return.
using QuitRoutine = void (*)();
// Makes routine the one quit_program calls; nullptr restores the default, exit status 1.
void set_quit_routine(QuitRoutine routine);
// Ends the program through the registered routine.
[[noreturn]] void quit_program();
