// The quit routine of the tests: it throws ProgramEnded so a test can watch the program end.
// The support library's main registers it before any test runs.
#pragma once

#include <stdexcept>

struct ProgramEnded : std::runtime_error {
  ProgramEnded() : std::runtime_error("quit_program called") {}
};

// Number of quit_program calls since the last reset.
extern int quit_calls;

// Makes the double the program's quit routine (for executables with a main of their own).
void install_quit_double();
