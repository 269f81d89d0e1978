// The screen's report of a fatal code: the system-error box, which waits for a key.
#include "errors/errors.h"
#include "errors/message_box.h"
#include "textwin/textwin.h"

void show_system_error(const char* message) {
  if (!tw::active()) {
    report_fatal_plainly(message);  // no screen: the same text as a plain line
    return;
  }
  if (tw::win_open(13, 10, 18, 70, tw::BORDER_DOUBLE, 0x4E, 0x4F) == 0) return;
  tw::win_puts(" A system error has occured:  ");
  tw::win_puts(message);
  show_prompt(3);
  tw::cursor_hide();
  tw::key_wait_fresh();
  tw::win_close();
}
