// The base file check: strips the directory from the base file name, checks the header
// line, derives the history file names and adapts the sizes to the stored record length.
#pragma once

enum : int {
  BASE_OK = 0,
  BASE_MISSING = 1,      // the base file cannot be opened
  BASE_NO_HEADER = 2,    // neither of the first two lines is a valid header
  BASE_BAD_HISTORY = 3,  // the .D01 header is short, or its record length gives a path
                         // width outside 1 to 130
};

int check_base_file(char* name);
