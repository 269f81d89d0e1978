// Runs a shell command for a test and collects what it prints.
#pragma once

#include <string>

// Runs command through the shell; output receives its standard output and standard error.
// Returns its exit status, or -1 when it could not be run or did not exit normally.
int run_command(const std::string& command, std::string& output);
