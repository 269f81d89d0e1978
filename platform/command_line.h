// The words a program answers before it does any work: --help, -h and --version.
#pragma once

namespace platform {

// When first_word is "--help" or "-h", writes usage; when it is "--version", writes
// "<program> <version>" and a newline; both on standard output. Returns whether it
// answered (the program then ends with status 0). Any other word is left to the caller.
bool answer_help_or_version(const char* first_word, const char* program, const char* usage);

}  // namespace platform
