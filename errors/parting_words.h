// The plain words a program leaves on the terminal once its screen is gone: one line on
// what ended it and what to do, one on a next program that could not be started, and
// qvrekey's summary. The lines are kept until the program's exit path writes them, after
// the screen is cleared; a program replaced by its next program writes nothing.
#pragma once

#include <cstdio>
#include <string>

// The name that begins every line ("qvnote", "qvrekey"); set at start-up.
void set_parting_program(const char* name);

// Keeps "name: " and the formatted text as a line for stream (standard error for what went
// wrong). At most four lines are kept; later ones are dropped.
[[gnu::format(printf, 2, 3)]] void add_parting_line(std::FILE* stream, const char* format, ...);

// Writes the kept lines in the order they were added, each on its stream, and forgets them.
void write_parting_lines();

// The kept lines, each ended by a new line (tests).
std::string parting_lines();
// No lines and no name (the program's initial state).
void parting_lines_reset();

// The lines of the start-up boxes and of the chaining, alike in both programs. base is the
// base file name without its directory, as the screen shows it.
// error: the system's error number of the failed open.
void part_base_file_missing(const char* base, int error);
void part_not_a_base_file(const char* base);
// missing: the history files that cannot be opened, separated by ", ".
void part_history_missing(const char* base, const std::string& missing);
void part_history_damaged(const char* base);
void part_history_unwritable(const char* base, int error);
void part_indexes_unwritable(const char* base, int error);
void part_base_file_not_regular(const char* base);
void part_history_not_regular(const char* base);
void part_history_in_use(const char* base);
// error: the system's error number of the refused lock.
void part_history_unlockable(const char* base, int error);
void part_next_program_failed(const char* next, int error);
