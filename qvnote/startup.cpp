// Start-up of the comment program, its browse loop, and the body of quit_program.
#include "qvnote/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "errors/errors.h"
#include "errors/message_box.h"
#include "errors/parting_words.h"
#include "logdb/base_file.h"
#include "logdb/history_files.h"
#include "logdb/history_lock.h"
#include "logdb/log_tables.h"
#include "platform/command_line.h"
#include "platform/platform.h"
#include "qvnote/browse_list.h"

namespace qvnote {

namespace {

constexpr char kUsage[] =
    "Usage: qvnote BASE [NEXT]\n"
    "       qvnote --help | --version\n"
    "Maintain and browse the comments of the file events of a history.\n"
    "\n"
    "  BASE  the history's base file; it and the history files (BASE.LOG gives\n"
    "        BASE.D01 ... BASE.X31) are used in the current directory: run qvnote\n"
    "        in the history's directory\n"
    "  NEXT  a program started in place of qvnote when it ends, with the\n"
    "        arguments ? and BASE\n"
    "\n"
    "Needs a terminal of at least 80 x 25. Ends with status 1 unless NEXT is\n"
    "started. Keys, files and troubleshooting: man qvnote.\n";

constexpr ListColours kColourListColours{0x10, 0x0F, 0x07, 0x40, 0x0F, 0x07};
constexpr ListColours kMonochromeListColours{0x00, 0x0F, 0x07, 0x70, 0x00, 0x00};

// The main screen after its two bars; the last four are the initial option values.
constexpr tw::PlacedText kMainScreenTexts[] = {
    {0, 10, 0x4F, "Maintain and Browse File Comments"},
    {0, 55, 0x47, "Base File:"},
    {1, 2, 0x1E, "File:"},
    {1, 24, 0x1E, "Path:"},
    {2, 2, 0x1E, "From:"},
    {2, 24, 0x1E, "To:"},
    {24, 0, 0x4F, "[F1]=Help"},
    {24, 12, 0x4F, "[F3]=Options"},
    {24, 28, 0x4F, "[F5]=Delete"},
    {24, 44, 0x4F, "PGUP PGDN HOME END \x18\x19\x1B\x1A"},
    {24, 70, 0x4F, "[ESC]=Quit"},
    {1, 8, 0x1F, "*.*"},
    {1, 30, 0x1F, "*"},
    {2, 8, 0x1F, "00/00/0000"},
    {2, 30, 0x1F, "99/99/9999"},
};

// Set once quit_program has begun, so that a failure while ending does not start over.
bool leaving = false;
// The base file name without its directory, as the screen shows it; for the parting words.
char shown_base_name[kBaseNameMax + 1] = {};
// An index file was marked open before the tables were opened: it was not closed properly.
bool found_index_left_open = false;

int refuse_invocation(const char* reason) {
  std::fputs("\n\nInvocation of QVNOTE.EXE is invalid...", stdout);
  std::fputs(reason, stdout);
  std::fflush(stdout);
  return 1;
}

// Hands the terminal over and replaces the program with next_program; returns (with the
// terminal taken back) only when that fails.
void chain_to_next_program(const char* base_name) {
  tw::suspend();
  const int error = platform::replace_program(next_program, {"?", base_name});
  tw::resume();
  part_next_program_failed(next_program, error);
}

// Clears the screen and shows the cursor, on the terminal at once.
void clear_for_exit() {
  tw::clear_screen();
  tw::cursor_show();
  tw::flush();
}

// Shows a box, then ends the program with the screen cleared and the cursor shown.
[[noreturn]] void abort_with_box(void (*box)()) {
  box();
  clear_for_exit();
  quit_program();
}

// Ends the way the program ends when the history files are missing: the screen cleared
// and, with a next program, that program started in place of this one with the base
// file's name as shown. Returns only when there was no next program or it did not start.
void leave_without_history() {
  clear_for_exit();
  if (arg_count == 3) chain_to_next_program(shown_base_name);
}

// The box for a history that another program holds, or that cannot be locked (error: why).
void refuse_locked_history(bool in_use, int error) {
  if (in_use) {
    part_history_in_use(shown_base_name);
    msg_history_in_use();
  } else {
    part_history_unlockable(shown_base_name, error);
    msg_history_unlockable();
  }
}

// A record file that exists but was not opened (not writable, or damaged) is refused
// before anything is written.
void refuse_unopened_tables() {
  for (const std::int16_t* t = qvnote_tables; *t != -1; ++t) {
    if (db_state[*t].record_handle != -1) continue;
    if (db_error == DF_DAMAGED) {
      part_history_damaged(shown_base_name);
      abort_with_box(msg_history_damaged);
    }
    part_history_unwritable(shown_base_name, db_error);
    abort_with_box(msg_history_unwritable);
  }
}

// What a fatal engine error means for the user, and what to do.
void part_fatal_error() {
  const char* base = shown_base_name;
  switch (db_error) {
    case ERR_INDEX_CORRUPT:
      if (found_index_left_open) {
        add_parting_line(stderr,
                         "the index files of %s were not closed properly; rebuild them with: "
                         "qvrekey %s",
                         base, base);
      } else {
        add_parting_line(stderr,
                         "an index file of %s is damaged (Index corrupted); rebuild the indexes "
                         "with: qvrekey %s",
                         base, base);
      }
      break;
    case ERR_DISK_IO:
      add_parting_line(stderr,
                       "a file of %s could not be read or written (Disk i/o error, probably "
                       "full); make room on the disk, then rebuild the indexes with: qvrekey %s",
                       base, base);
      break;
    default:
      add_parting_line(stderr, "there was not enough memory to work on %s (Not enough memory)",
                       base);
      break;
  }
}

}  // namespace

std::int16_t arg_count = 0;
char base_name_arg[kBaseNameMax + 1] = {};
char next_program[kNextProgramMax + 1] = {};
ListColours list_colours = kColourListColours;
int main_window = 0;
const std::int16_t qvnote_tables[4] = {TABLE_MAIN, TABLE_COMMENTS, TABLE_DISK_SPACE, -1};

void startup_reset() {
  arg_count = 0;
  std::memset(base_name_arg, 0, sizeof base_name_arg);
  std::memset(next_program, 0, sizeof next_program);
  list_colours = kColourListColours;
  main_window = 0;
  leaving = false;
  std::memset(shown_base_name, 0, sizeof shown_base_name);
  found_index_left_open = false;
}

void ctrl_break_handler() {
  quit_program();
}

void help_window_opened() {
  tw::win_shadow(0x07);
}

void draw_main_screen() {
  tw::win_fill(0, 0, 0, tw::kCols - 1, ' ', 0x4F);
  tw::win_fill(tw::kRows - 1, 0, tw::kRows - 1, tw::kCols - 1, ' ', 0x4F);
  tw::win_print_texts(kMainScreenTexts);
}

bool history_files_present() {
  return unreadable_history_files(qvnote_tables, true).empty();
}

void start_browse_list() {
  // A file that cannot be written is refused as such, not as a damaged index.
  if (!every_history_file(qvnote_tables, true, fio::can_open_for_writing)) {
    part_indexes_unwritable(shown_base_name, errno);
    abort_with_box(msg_history_unwritable);
  }
  found_index_left_open = index_left_open(qvnote_tables);
  db_open("", qvnote_tables);
  refuse_unopened_tables();
  tw::cursor_hide();
  show_first_page();
  tw::key_flush();
}

void run_browser() {
  if (!history_files_present()) {
    msg_history_missing();
    return;
  }
  start_browse_list();
  for (;;) handle_browse_key();
}

void reopen_tables() {
  const int lock = lock_history(HistoryAccess::exclusive);
  if (lock != LOCK_OK) {
    refuse_locked_history(lock == LOCK_IN_USE, errno);
    leave_without_history();
    leaving = true;  // nothing is open, and the next program has been tried
    quit_program();
  }
  db_open("", qvnote_tables);
}

void leave_program() {
  if (!leaving) {
    leaving = true;
    if (fatal_error_raised) part_fatal_error();
    db_close();
    unlock_history();
    if (arg_count == 3) chain_to_next_program(base_name_arg);
  }
  clear_for_exit();
}

int qvnote_main(int argc, char** argv, BackendFactory make_backend) {
  // The screen is cleared when the kit starts; the usage message goes to a plain terminal.
  if (argc < 2) return refuse_invocation("\n   Invoke as: QVNOTE <base file name>\n\n");
  // Answered with status 0 before anything else; never taken as a base file name.
  if (platform::answer_help_or_version(argv[1], "qvnote", kUsage)) return 0;
  platform::set_break_handler(ctrl_break_handler);
  set_fatal_report(show_system_error);
  set_parting_program("qvnote");

  // Over-long arguments are refused: a cut name would open or start the wrong file.
  if (std::strlen(argv[1]) > kBaseNameMax) {
    return refuse_invocation("\n   The base file name may have at most 255 characters.\n\n");
  }
  if (argc == 3 && std::strlen(argv[2]) > kNextProgramMax) {
    return refuse_invocation("\n   The next program's name may have at most 255 characters.\n\n");
  }
  arg_count = static_cast<std::int16_t>(argc);
  std::strcpy(base_name_arg, argv[1]);
  if (argc == 3) std::strcpy(next_program, argv[2]);

  std::unique_ptr<tw::Backend> backend = make_backend();
  if (!backend) {
    const std::string refusal = tw::terminal_refusal();
    if (refusal.empty()) {
      std::fputs("qvnote: needs a terminal (standard input and output must be a terminal)\n",
                 stderr);
    } else {
      std::fprintf(stderr, "qvnote: %s\n", refusal.c_str());
    }
    return 1;
  }
  tw::init(std::move(backend));
  if (tw::monochrome()) list_colours = kMonochromeListColours;
  tw::help_define("QV.HLP", tw::KEY_F1, 0x4E, 0x4F, 0x4F, 0x74, help_window_opened);
  tw::help_push(kListHelp);

  main_window = tw::win_open(0, 0, tw::kRows - 1, tw::kCols - 1, tw::BORDER_NONE, 0x1E, 0x1E);
  if (main_window == 0) quit_program();
  draw_main_screen();

  // The check adapts the log tables' descriptors and cuts the directory off this copy;
  // base_name_arg keeps the name as typed. It also takes the history's lock.
  log_tables_reset();
  char base_name[kBaseNameMax + 1];
  std::strcpy(base_name, argv[1]);
  const int base = check_base_file(base_name, HistoryAccess::exclusive);
  const int open_error = errno;  // of the base file's open, or of the lock, when they fail
  std::strcpy(shown_base_name, base_name);
  tw::win_print_at(0, 66, 0x4E, base_name);
  if (base == BASE_MISSING) {
    part_base_file_missing(base_name, open_error);
    abort_with_box(msg_base_file_missing);
  }
  if (base == BASE_NOT_REGULAR) {
    part_base_file_not_regular(base_name);
    abort_with_box(msg_base_file_not_regular);
  }
  if (base == BASE_BAD_HISTORY) {
    part_history_damaged(base_name);
    abort_with_box(msg_history_damaged);
  }

  // Breaks are acted on only at key reads and key tests, never inside a table operation.
  tw::hotkey_bind(tw::KEY_ESC, quit_program);
  tw::hotkey_bind(tw::KEY_CTRL_C, quit_program);
  if (base == BASE_IN_USE || base == BASE_LOCK_FAILED) {
    refuse_locked_history(base == BASE_IN_USE, open_error);
  } else if (!history_files_regular(qvnote_tables, true)) {
    part_history_not_regular(base_name);
    msg_history_not_regular();
  } else {
    run_browser();
    // The history files are missing.
    if (base == BASE_NO_HEADER) {
      part_not_a_base_file(base_name);
    } else {
      part_history_missing(base_name, unreadable_history_files(qvnote_tables, true));
    }
  }
  leave_without_history();
  return 1;
}

}  // namespace qvnote
