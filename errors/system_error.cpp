// The reporter the engine calls after setting db_error: fatal codes are shown in a box,
// then the program ends.
#include <cstdio>

#include "errors/errors.h"
#include "errors/message_box.h"
#include "textwin/textwin.h"

void system_error() {
  if (db_error < 1 || db_error > 8 || error_is_fatal[db_error - 1] == 0) return;
  const char* message = error_messages[db_error - 1];
  if (!tw::active()) {
    // No screen: the same text as a plain line.
    std::fprintf(stderr, " A system error has occured:  %s\n", message);
    quit_program();
  }
  if (tw::win_open(13, 10, 18, 70, tw::BORDER_DOUBLE, 0x4E, 0x4F) == 0) quit_program();
  tw::win_puts(" A system error has occured:  ");
  tw::win_puts(message);
  show_prompt(3);
  tw::cursor_hide();
  tw::key_wait_fresh();
  tw::win_close();
  quit_program();
}
