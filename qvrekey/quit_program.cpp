// The re-indexer's quit_program: chain to the next program, or end with status 1.
#include "errors/errors.h"
#include "platform/platform.h"
#include "qvrekey/rekey.h"

void quit_program() {
  leave_program();
  platform::end_process(1);
}
