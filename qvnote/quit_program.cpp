// quit_program of the comment program: the one way it ends after start-up.
#include <cstdlib>

#include "errors/errors.h"
#include "qvnote/startup.h"
#include "textwin/textwin.h"

void quit_program() {
  leave_program();
  tw::shutdown();
  std::exit(1);
}
