// The base file check: strips the directory from the base file name, checks the header
// line, derives the history file names and adapts the sizes to the stored record length.
// A base file or history file whose name is missing is found under the name that matches
// it without regard to letter case.
#pragma once

#include "logdb/history_lock.h"

enum : int {
  BASE_OK = 0,
  BASE_MISSING = 1,      // the base file cannot be opened
  BASE_NO_HEADER = 2,    // neither of the first two lines is a valid header
  BASE_BAD_HISTORY = 3,  // the .D01 header is short, or its record length gives a path
                         // width outside 1 to 130
  BASE_NOT_REGULAR = 4,  // the base file is a FIFO, a device or a directory
  BASE_IN_USE = 5,       // another program holds the history's lock
  BASE_LOCK_FAILED = 6,  // the history cannot be locked
};

// Once the history's names are derived and before any history file is read, the history
// is locked for access (lock_history).
int check_base_file(char* name, HistoryAccess access = HistoryAccess::none);

// Rewrites the seven history file names of the log tables from a base file name without
// its directory: the name up to its first '.' and each template's extension. A derived
// name that no file has is replaced by the name of the file that matches it without
// regard to letter case, if any, so that a history is used under the names it has.
void derive_history_file_names(const char* name);
