// quit_program for test executables: counts the call and unwinds to the test.
#include "tests/support/quit_double.h"

#include "errors/errors.h"

int quit_calls = 0;

void quit_program() {
  ++quit_calls;
  throw ProgramEnded();
}
