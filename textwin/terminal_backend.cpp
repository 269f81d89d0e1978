// The ncursesw backend (being written): for now no terminal is offered.
#include "textwin/textwin.h"

namespace tw {
std::unique_ptr<Backend> make_terminal_backend() {
  return nullptr;
}
}  // namespace tw
