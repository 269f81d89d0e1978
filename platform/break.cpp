// Break signals: SIGINT, SIGTERM, SIGHUP and SIGQUIT set a flag that console calls act on.
#include <csignal>

#include "platform/platform.h"

namespace platform {
namespace {

volatile std::sig_atomic_t break_flag = 0;
BreakHandler break_handler = nullptr;
bool signals_installed = false;

extern "C" void on_break_signal(int) {
  break_flag = 1;
}

}  // namespace

void set_break_handler(BreakHandler handler) {
  break_handler = handler;
  if (signals_installed) return;
  // No SA_RESTART: a blocking read returns with EINTR so that the break is seen at once.
  struct sigaction action {};
  action.sa_handler = on_break_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  for (int sig : kBreakSignals) sigaction(sig, &action, nullptr);
  // A write past the file size limit then fails (EFBIG) like any write that cannot be done,
  // instead of killing the program in the middle of a change.
  std::signal(SIGXFSZ, SIG_IGN);
  signals_installed = true;
}

void raise_break() {
  break_flag = 1;
}

bool break_pending() {
  return break_flag != 0;
}

void poll_break() {
  if (!break_flag || !break_handler) return;
  break_flag = 0;
  break_handler();
}

void reset_break() {
  break_handler = nullptr;
  break_flag = 0;
}

}  // namespace platform
