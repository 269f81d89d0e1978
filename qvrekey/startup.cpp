// Start-up of the re-indexer: command line, break hook, screen, base file and record file
// checks; and the body of quit_program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/tree/index_file.h"
#include "errors/errors.h"
#include "errors/message_box.h"
#include "errors/parting_words.h"
#include "logdb/base_file.h"
#include "logdb/history_files.h"
#include "logdb/history_lock.h"
#include "logdb/log_tables.h"
#include "platform/command_line.h"
#include "platform/platform.h"
#include "qvrekey/rekey.h"

namespace qvrekey {

std::int16_t arg_count = 0;
char base_name[kBaseNameMax + 1] = {};
char next_program[kNextProgramMax + 1] = {};
std::int16_t table_list[kMaxTables + 1] = {-1};
char shown_base_name[kBaseNameMax + 1] = {};
bool indexes_incomplete = false;

namespace {

constexpr char kUsage[] =
    "Usage: qvrekey BASE [NEXT]\n"
    "       qvrekey --help | --version\n"
    "Rebuild every index file of a history from its record files.\n"
    "\n"
    "  BASE  the history's base file; it and the history files (BASE.LOG gives\n"
    "        BASE.D01 ... BASE.X31) are used in the current directory: run qvrekey\n"
    "        in the history's directory\n"
    "  NEXT  a program started in place of qvrekey when it ends, with the\n"
    "        arguments ? and BASE\n"
    "\n"
    "In a terminal (80 x 25 at least) it shows a running count; with standard\n"
    "output not a terminal it reports each table's count as plain text. Ends with\n"
    "status 1, also after a complete rebuild, unless NEXT is started.\n"
    "More: man qvrekey.\n";

constexpr tw::PlacedText kFixedTexts[] = {
    {0, 10, 0x4F, "Re-Index All VANTARELL LOG Files"},
    {0, 55, 0x47, "Base File:"},
    {24, 70, 0x4F, "[ESC]=Quit"},
    {15, 27, 0x1E, "Total Indexed:"},
};

int refuse_invocation(const char* reason) {
  // The screen is cleared first, as the kit does when it starts.
  if (isatty(STDOUT_FILENO)) std::fputs("\x1b[H\x1b[2J", stdout);
  std::fputs("\n\nInvocation of QVREKEY.EXE is invalid...", stdout);
  std::fputs(reason, stdout);
  std::fflush(stdout);
  return 1;
}

// Shows a box, then ends the program.
[[noreturn]] void abort_with_box(void (*box)()) {
  box();
  quit_program();
}

void draw_screen() {
  if (tw::win_open(0, 0, tw::kRows - 1, tw::kCols - 1, tw::BORDER_NONE, 0x1E, 0x1E) == 0) {
    quit_program();
  }
  tw::win_fill(0, 0, 0, tw::kCols - 1, ' ', 0x4F);
  tw::win_fill(tw::kRows - 1, 0, tw::kRows - 1, tw::kCols - 1, ' ', 0x4F);
  tw::win_print_texts(kFixedTexts);
}

// Every record file can be opened for reading (all are tried), else the box; a base file
// without a header leaves names that no file has.
void refuse_missing_record_files(int check_result) {
  const std::string missing = unreadable_history_files(table_list, false);
  if (missing.empty()) return;
  if (check_result == BASE_NO_HEADER) {
    part_not_a_base_file(shown_base_name);
  } else {
    part_history_missing(shown_base_name, missing);
  }
  abort_with_box(msg_history_missing);
}

// A record file that cannot be opened for writing, is damaged, or holds records of
// another length than its table's is refused before any index file is re-created.
void refuse_unusable_record_files() {
  for (const std::int16_t* t = table_list; *t != -1; ++t) {
    const int h = df_open(db_tables[*t].record_file);
    if (h < 0 && db_error != DF_DAMAGED) {
      part_history_unwritable(shown_base_name, db_error);
      abort_with_box(msg_history_unwritable);
    }
    const bool right_length =
        h >= 0 && df_slots[h].header.record_length == db_tables[*t].record_length;
    if (h >= 0) df_close(h);
    if (!right_length) {
      part_history_damaged(shown_base_name);
      abort_with_box(msg_history_damaged);
    }
  }
}

// What ended the program before the indexes were whole, and what to do.
void part_unfinished_rebuild() {
  const char* base = shown_base_name;
  if (!fatal_error_raised) {
    add_parting_line(stderr,
                     "stopped before the end: the index files of %s are left marked open; "
                     "run qvrekey %s again to rebuild them",
                     base, base);
  } else if (db_error == ERR_DISK_IO) {
    add_parting_line(stderr,
                     "a file of %s could not be read or written (Disk i/o error, probably full); "
                     "make room on the disk, then run qvrekey %s again",
                     base, base);
  } else if (db_error == ERR_INDEX_CORRUPT) {
    add_parting_line(stderr,
                     "an index file of %s could not be rebuilt (Index corrupted); run qvrekey "
                     "%s again",
                     base, base);
  } else {
    add_parting_line(stderr, "there was not enough memory to rebuild the indexes of %s", base);
  }
}

// Whether a new file can be made beside name's file (its link target): one is made under the
// name a replacement takes and removed again. False with errno set when it cannot.
bool can_create_beside(const std::string& replaced) {
  const std::string probe = replaced + kReplacementSuffix;
  const int fd = fio::open_file(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) return false;
  fio::close_file(fd);
  return fio::remove_file(probe.c_str()) == 0;
}

// Why the existing file replaced cannot be marked open and replaced, or nullptr when it
// can (a file that is missing can be made anew).
const char* unwritable_reason(const std::string& replaced) {
  const int fd = fio::open_file(replaced.c_str(), O_RDWR | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? nullptr : std::strerror(errno);
  struct stat file;
  const bool regular = fstat(fd, &file) == 0 && S_ISREG(file.st_mode);
  fio::close_file(fd);
  return regular ? nullptr : "not a regular file";
}

// Before anything is changed: every index file (or the file its symbolic link leads to) can
// be written, and a new file can be made beside it; otherwise a box says which and why.
void refuse_unwritable_index_files() {
  for (const std::int16_t* t = table_list; *t != -1; ++t) {
    for (int i = 0; i < db_index_count(*t); ++i) {
      const char* name = db_tables[*t].index_files[i];
      const std::string replaced = ix_replaced_file(name);
      const char* reason =
          replaced.empty() ? "a symbolic link to nothing" : unwritable_reason(replaced);
      if (reason != nullptr) {
        add_parting_line(stderr, "the index file %s cannot be written (%s); nothing was changed",
                         name, reason);
        msg_index_file_unwritable(name, reason);
        quit_program();
      }
      if (!can_create_beside(replaced)) {
        const char* why = std::strerror(errno);
        add_parting_line(stderr,
                         "no file can be made beside the index file %s (%s); nothing was changed",
                         name, why);
        msg_index_directory_unwritable(name, why);
        quit_program();
      }
    }
  }
}

}  // namespace

void rekey_reset() {
  arg_count = 0;
  std::memset(base_name, 0, sizeof base_name);
  std::memset(next_program, 0, sizeof next_program);
  table_list[0] = -1;
  record_count = 0;
  std::memset(shown_base_name, 0, sizeof shown_base_name);
  indexes_incomplete = false;
}

void ctrl_break_handler() {
  quit_program();
}

void build_table_list() {
  int n = 0;
  for (int t = 0; t < kMaxTables && db_tables[t].record_length != 0; ++t) {
    table_list[n++] = static_cast<std::int16_t>(t);
  }
  table_list[n] = -1;
}

void leave_program() {
  unlock_history();
  ix_discard_replacements();  // a run that ends early leaves the old index files
  if (indexes_incomplete || fatal_error_raised) part_unfinished_rebuild();
  if (arg_count == 3) {
    tw::suspend();
    const int error = platform::replace_program(next_program, {"?", base_name});
    tw::resume();
    part_next_program_failed(next_program, error);
  }
  if (tw::active()) {
    tw::clear_screen();
    tw::cursor_show();
    tw::flush();
    tw::shutdown();
  }
}

int qvrekey_main(int argc, char** argv, BackendFactory make_backend) {
  if (argc < 2) return refuse_invocation("\n   Invoke as: QVREKEY <base file name>\n\n");
  // Answered with status 0 before anything else; never taken as a base file name.
  if (platform::answer_help_or_version(argv[1], "qvrekey", kUsage)) return 0;
  // Over-long arguments are refused rather than cut: a cut name would name another file.
  if (std::strlen(argv[1]) > kBaseNameMax) {
    return refuse_invocation("\n   The base file name may have at most 255 characters.\n\n");
  }
  if (argc == 3 && std::strlen(argv[2]) > kNextProgramMax) {
    return refuse_invocation("\n   The next program's name may have at most 255 characters.\n\n");
  }
  arg_count = static_cast<std::int16_t>(argc);
  std::strcpy(base_name, argv[1]);
  if (argc == 3) std::strcpy(next_program, argv[2]);
  platform::set_break_handler(ctrl_break_handler);
  set_fatal_report(show_system_error);
  set_parting_program("qvrekey");

  // Without a terminal the same work runs with its reports in plain text; a terminal of a
  // type that cannot serve is refused.
  if (std::unique_ptr<tw::Backend> backend = make_backend()) {
    tw::init(std::move(backend));
    tw::hotkey_bind(tw::KEY_CTRL_C, ctrl_break_handler);  // raw mode: Ctrl-C is a key
    draw_screen();
  } else if (const std::string refusal = tw::terminal_refusal(); !refusal.empty()) {
    std::fprintf(stderr, "qvrekey: %s\n", refusal.c_str());
    return 1;
  }

  log_tables_reset();
  char* name = argv[1];
  const int result = check_base_file(name, HistoryAccess::exclusive);
  const int open_error = errno;  // of the base file's open, or of the lock, when they fail
  std::strcpy(shown_base_name, name);
  tw::win_print_at(0, 66, 0x4E, name);
  if (result == BASE_MISSING) {
    part_base_file_missing(name, open_error);
    msg_base_file_missing();
    tw::clear_screen();
    tw::cursor_show();
    quit_program();
  }
  if (result == BASE_NOT_REGULAR) {
    part_base_file_not_regular(name);
    msg_base_file_not_regular();
    tw::clear_screen();
    tw::cursor_show();
    quit_program();
  }
  if (result == BASE_BAD_HISTORY) {
    part_history_damaged(name);
    abort_with_box(msg_history_damaged);
  }
  if (result == BASE_IN_USE) {
    part_history_in_use(name);
    abort_with_box(msg_history_in_use);
  }
  if (result == BASE_LOCK_FAILED) {
    part_history_unlockable(name, open_error);
    abort_with_box(msg_history_unlockable);
  }

  build_table_list();
  // Index files that are not regular files are the replacement check's, which names them.
  if (!history_files_regular(table_list, false)) {
    part_history_not_regular(name);
    abort_with_box(msg_history_not_regular);
  }
  refuse_missing_record_files(result);
  refuse_unusable_record_files();
  refuse_unwritable_index_files();
  reindex_tables();
}

}  // namespace qvrekey
