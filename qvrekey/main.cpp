// QVREKEY: rebuilds every index file of a history from its record files.
#include "errors/errors.h"
#include "errors/parting_words.h"
#include "platform/platform.h"
#include "qvrekey/rekey.h"

namespace {

// The re-indexer's quit routine: chain to the next program, or end with status 1.
void quit() {
  qvrekey::leave_program();
  write_parting_lines();
  platform::end_process(1);
}

}  // namespace

int main(int argc, char** argv) {
  set_quit_routine(quit);
  return qvrekey::qvrekey_main(argc, argv, tw::make_terminal_backend);
}
