// QVNOTE: maintain and browse the file comments of a history.
#include "errors/errors.h"
#include "errors/parting_words.h"
#include "platform/platform.h"
#include "qvnote/startup.h"
#include "textwin/textwin.h"

namespace {

// The comment program's quit routine: the one way it ends after start-up.
void quit() {
  qvnote::leave_program();
  tw::shutdown();
  write_parting_lines();
  platform::end_process(1);
}

}  // namespace

int main(int argc, char** argv) {
  set_quit_routine(quit);
  const int status = qvnote::qvnote_main(argc, argv, tw::make_terminal_backend);
  tw::shutdown();
  write_parting_lines();
  return status;
}
