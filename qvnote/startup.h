// Start-up of the comment program: command line, screen, help, main window, base file and
// history checks, the browse loop, and the way the program ends.
#pragma once

#include <cstdint>
#include <memory>

#include "textwin/textwin.h"

namespace qvnote {

constexpr int kBaseNameMax = 255;     // characters of base_name_arg
constexpr int kNextProgramMax = 255;  // characters of next_program

// Colour parts of the browse-list rows; a row attribute is a foreground OR a background.
struct ListColours {
  std::int16_t normal_background;
  std::int16_t normal_bar;
  std::int16_t normal_text;
  std::int16_t highlight_background;
  std::int16_t highlight_bar;
  std::int16_t highlight_text;
};

// Argument count of the command line, program name included; 3: a next program was given.
extern std::int16_t arg_count;
// The first argument exactly as typed; passed to the next program and to the history browser.
extern char base_name_arg[kBaseNameMax + 1];
// The second argument, kept only when the argument count is 3.
extern char next_program[kNextProgramMax + 1];
extern ListColours list_colours;
// Handle of the full-screen main window (0 until it is open).
extern int main_window;
// The table list the program opens: Main, Comments and Disk Space Database.
extern const std::int16_t qvnote_tables[4];

// Back to the state before start-up (arguments, colours, main window, quit guard).
void startup_reset();

using BackendFactory = std::unique_ptr<tw::Backend> (*)();

// Runs the program: start-up, then the browse loop, which ends only through quit_program.
// Returns the exit status of the ways out that do not pass quit_program: --help, -h or
// --version as first word (0), the usage message, an argument that is too long, no
// terminal or one whose type cannot serve (make_backend gave nullptr), and missing history
// files without a next program that could be started. The kit is left running (the caller
// stops it).
int qvnote_main(int argc, char** argv, BackendFactory make_backend);

// The Ctrl-Break (break signal) routine: ends the program through quit_program.
void ctrl_break_handler();
// Called by the kit each time the help window has opened: gives it a shadow.
void help_window_opened();
// Writes the fixed texts of the main screen and the initial option values.
void draw_main_screen();

// Checks that the seven history files exist, then opens the tables and runs the browse
// list for ever. Returns only after telling the user that history files are missing.
void run_browser();
// True when every record and index file of the history can be opened for reading.
bool history_files_present();
// Opens the tables (a history file that cannot be opened for writing, or a damaged record
// file, ends the program with a box), hides the cursor, shows the first page and drops
// type-ahead.
void start_browse_list();
// Takes the history's lock again (it was released while the tables were closed) and opens
// the tables. When another program took the lock meanwhile, or it cannot be taken: its box,
// then the program ends as when the history files are missing (next program included).
void reopen_tables();

// What quit_program does before the process ends: closes every table and releases the
// history's lock, then, when a next program was named, replaces the program with it
// (arguments "?" and base_name_arg); returns only when there was none or it could not be
// started, after clearing the screen and showing the cursor. A second call (a failure
// while ending) closes nothing again.
void leave_program();

}  // namespace qvnote
