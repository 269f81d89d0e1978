// Whether the terminal type in force can serve the full-screen programs.
#pragma once

#include <string>

namespace tw {

// "" when the terminal description of term (the TERM setting; nullptr when unset) is known
// and can place the cursor; else a one-line message that names the problem and the remedy.
// Writes nothing to the terminal.
std::string terminal_type_refusal(const char* term);

// True when a string capability that tigetstr gave is there: not absent, not cancelled,
// not empty.
bool capability_present(const char* capability);

}  // namespace tw
