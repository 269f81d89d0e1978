// A quit_program for tests: it throws ProgramEnded so a test can watch the program end.
#pragma once

#include <stdexcept>

struct ProgramEnded : std::runtime_error {
  ProgramEnded() : std::runtime_error("quit_program called") {}
};

// Number of quit_program calls since the last reset.
extern int quit_calls;
