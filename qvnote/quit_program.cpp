// quit_program of the comment program: the one way it ends after start-up.
#include <cstdlib>

#include "errors/errors.h"
#include "errors/parting_words.h"
#include "qvnote/startup.h"
#include "textwin/textwin.h"

void quit_program() {
  leave_program();
  tw::shutdown();
  write_parting_lines();
  std::exit(1);
}
