// The re-indexer: command line, start-up checks, the re-index loop and the way it ends.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/table/table.h"
#include "textwin/textwin.h"

namespace qvrekey {

constexpr int kBaseNameMax = 255;     // characters of base_name
constexpr int kNextProgramMax = 255;  // characters of next_program

// Argument count of the command line, program name included; 3: a next program was given.
extern std::int16_t arg_count;
// The first argument exactly as typed, directory included; handed to the next program.
extern char base_name[kBaseNameMax + 1];
// The second argument, kept only when the argument count is 3.
extern char next_program[kNextProgramMax + 1];
// The tables to re-index, ended by -1.
extern std::int16_t table_list[kMaxTables + 1];
// Records read from the table being indexed.
extern std::int32_t record_count;
// The base file name without its directory, as the screen shows it.
extern char shown_base_name[kBaseNameMax + 1];
// From the first index file marked open to the close of the rebuilt tables: an end now
// leaves index files to be rebuilt.
extern bool indexes_incomplete;

// Back to the state before start-up.
void rekey_reset();

using BackendFactory = std::unique_ptr<tw::Backend> (*)();

// Runs the program: start-up checks, then the re-index loop, which ends through
// quit_program. Returns, with the exit status, only for --help, -h or --version as first
// word (0), a command line that is refused or a terminal whose type cannot serve
// (tw::terminal_refusal).
// When make_backend gives nullptr (no terminal) the program runs without a screen and
// reports in plain text.
int qvrekey_main(int argc, char** argv, BackendFactory make_backend);

// The break routine: ends the program through quit_program.
void ctrl_break_handler();

// Lists every described table (record length not 0), ended by -1.
void build_table_list();

// Re-creates every index file empty, opens the tables, inserts the keys of every live
// record of each table with a running count, closes the tables and calls quit_program.
// Esc (or a break) ends the program at once, leaving the tables open.
[[noreturn]] void reindex_tables();

// What quit_program does before the process ends: releases the history's lock and keeps
// the parting words of an unfinished rebuild; with a next program, hands the terminal over
// and replaces the program with it (arguments "?" and base_name); returns only when there
// was none or it could not be started, with the screen cleared, the cursor shown and the
// kit stopped.
void leave_program();

}  // namespace qvrekey
