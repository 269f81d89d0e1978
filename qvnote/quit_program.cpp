// quit_program of the comment program: the one way it ends after start-up.
#include "errors/errors.h"
#include "platform/platform.h"
#include "qvnote/startup.h"
#include "textwin/textwin.h"

void quit_program() {
  leave_program();
  tw::shutdown();
  platform::end_process(1);
}
