// The history browser start: QVSEEK runs as a child over a blank screen while the history
// files are closed.
#include "qvnote/history_browser.h"

#include <cerrno>

#include "engine/table/table.h"
#include "errors/errors.h"
#include "errors/message_box.h"
#include "logdb/history_lock.h"
#include "platform/platform.h"
#include "qvnote/startup.h"
#include "textwin/textwin.h"

namespace qvnote {

namespace {

// The box that tells why QVSEEK could not be started; it waits for a key.
void show_start_failure(int error) {
  if (tw::win_open(15, 10, 19, 70, tw::BORDER_DOUBLE, 0x4E, 0x4F) == 0) quit_program();
  tw::win_print_at(0, 0, 0x4F, "  Browse and search files failed...");
  tw::win_print_at(1, 0, 0x4F,
                   error == ENOENT ? "     Program QVSEEK.EXE does not exist"
                                   : "     Insufficient memory to load QVSEEK.EXE");
  show_prompt(2);
  tw::cursor_hide();
  tw::key_wait_fresh();
  tw::win_close();
}

}  // namespace

void start_history_browser() {
  // Every cached node and record-file header goes to disk before the browser reads them,
  // and the history is free for it.
  db_close();
  unlock_history();
  if (tw::win_open(0, 0, tw::kRows - 1, tw::kCols - 1, tw::BORDER_NONE, 0x17, 0x17) == 0) {
    quit_program();
  }
  tw::suspend();
  const int error = platform::run_child("QVSEEK.EXE", {"?", base_name_arg});
  tw::resume();
  if (error != 0) show_start_failure(error);
  tw::win_close();
  tw::cursor_hide();
  tw::hotkey_bind(tw::KEY_ESC, quit_program);
  tw::hotkey_bind(tw::KEY_CTRL_C, quit_program);
  platform::set_break_handler(ctrl_break_handler);
  reopen_tables();
}

}  // namespace qvnote
