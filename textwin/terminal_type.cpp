// The terminal type check, apart from the backend: <term.h> defines capability names as
// macros.
#include "textwin/terminal_type.h"

#include <curses.h>
#include <term.h>
#include <unistd.h>

namespace tw {
namespace {

constexpr const char* kRemedy = "; set TERM, e.g. TERM=xterm-256color";

}  // namespace

bool capability_present(const char* capability) {
  // The pointer tests must come before the read: tigetstr gives (char*)-1 for a name that is not a
  // string capability, and that value can't be dereferenced.
  return capability != nullptr && capability != reinterpret_cast<char*>(-1) && *capability;
}

std::string terminal_type_refusal(const char* term) {
  if (!term || !*term) return std::string("no terminal type (TERM is not set)") + kRemedy;
  const std::string quoted = std::string("\"") + term + "\"";
  int error = 0;
  // With an error pointer, setupterm returns a failure; with a null one it would print a message
  // and exit.
  if (setupterm(term, STDOUT_FILENO, &error) != OK) {
    return "unknown terminal type " + quoted + kRemedy;
  }
  // The capabilities are read from cur_term, so both tests must finish before del_curterm frees
  // it.
  const bool can_place_cursor = tigetflag("hc") <= 0 && capability_present(tigetstr("cup"));
  del_curterm(cur_term);
  if (!can_place_cursor) return quoted + " has no cursor addressing" + kRemedy;
  return "";
}

}  // namespace tw
