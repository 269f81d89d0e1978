// The quit double: counts the call and unwinds to the test.
#include "tests/support/quit_double.h"

#include "errors/errors.h"

int quit_calls = 0;

namespace {

void quit_by_throwing() {
  ++quit_calls;
  throw ProgramEnded();
}

}  // namespace

void install_quit_double() {
  set_quit_routine(quit_by_throwing);
}
