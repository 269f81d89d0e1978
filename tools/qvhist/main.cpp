// qvhist: makes, checks, dumps and exports histories. Commands work inside DIR, where the
// history files lie beside their base file.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/table/table.h"
#include "errors/errors.h"
#include "logdb/log_tables.h"
#include "platform/command_line.h"
#include "platform/platform.h"
#include "tools/qvhist/history.h"

namespace {

// Turns the command line into one call of make_history, check_history, dump_history or
// export_history and their result into the exit status. main picks a Command by its first word,
// read_options fills a Request through take_option, and the command's run function gets the
// remaining operands. A command enters DIR before it calls its operation, because the operations
// look for their files in the current directory. getopt's globals optind, optopt and optarg carry
// state between the parsing steps, so optind has to be read after read_options and before anything
// else parses.
const char kHelp[] =
    "usage: qvhist make DIR --events N [--seed S] [--path-width W] [--freed K]\n"
    "                       [--dup-main K] [--missing-comments K] [--high-bytes]\n"
    "                       [--base NAME] [--force]\n"
    "       qvhist check DIR BASE\n"
    "       qvhist dump DIR BASE [--table T] [--index N]\n"
    "       qvhist export DIR BASE [--format csv|json]\n"
    "       qvhist --help | --version\n"
    "\n"
    "The history tool. DIR is the directory of the history; BASE its base file there.\n"
    "\n"
    "  make    writes a base file and a consistent sample history in DIR (created when\n"
    "          missing), its indexes built as qvrekey builds them. A directory that\n"
    "          already holds the history of NAME is refused unless --force is given.\n"
    "    --events N            logged events (Main Database records); required\n"
    "    --seed S              seed of the sample's contents (1)\n"
    "    --path-width W        characters of the path field, 1 to 130 (130)\n"
    "    --freed K             records freed in each record file after writing (0)\n"
    "    --dup-main K          events written twice to the Main Database (0)\n"
    "    --missing-comments K  events without a comment record (0)\n"
    "    --high-bytes          some names and directories with code page 437 letters\n"
    "    --base NAME           the base file's name (HIST.LOG)\n"
    "    --force               replace a history that is already there\n"
    "  check   verifies every record file and free chain, every index against its\n"
    "          records and every rule of the trees; prints a line per file and per\n"
    "          problem. Never writes.\n"
    "  dump    prints the records of every table (or of --table T: 0 Main, 1 Comments,\n"
    "          2 Disk Space Database), each table under a heading line, comment lines\n"
    "          numbered 1 to 10; with --index N the entries of that index of the table\n"
    "          in key order. Text is shown in UTF-8 from code page 437. Never writes.\n"
    "  export  writes every event with its comment lines to standard output in UTF-8:\n"
    "          the Main Database joined with the Comments Database on the .X11 key\n"
    "          (path, name, extension, date, time), in record order, then the comments\n"
    "          that have no event. The column \"match\" says which records a row joins:\n"
    "          \"event and comment\", \"event without comment\", \"comment without\n"
    "          event\"; \"duplicate event\" and \"duplicate comment\" mark records whose\n"
    "          key an earlier record of their table holds (a rebuild indexes the\n"
    "          earlier one only). Reads the record files only; never writes.\n"
    "          Columns: match, main_record, comment_record (record numbers, empty or\n"
    "          null when there is none), log_date, log_time, file_name, file_ext,\n"
    "          path, change_type (C changed, D deleted, other added; empty or null\n"
    "          without an event), line_1 to line_10 (JSON: comment_lines, a list of\n"
    "          ten, null without a comment); texts without their trailing blanks.\n"
    "    --format csv          RFC 4180 CSV with a heading row (the default)\n"
    "    --format json         one JSON object a line\n"
    "\n"
    "The base file and the history files are found under any letter case, as DOS\n"
    "found them (base.log, base.d01 ...), and used under the names they have.\n"
    "Options may come in any order, also as --option=value.\n"
    "Exit status: 0 done (check: no problem); 1 the work failed or check found\n"
    "problems; 2 the command line is wrong.\n";

// A command-line error: what is wrong and the usage, on standard error.
int usage_error(const std::string& problem) {
  // The result is the exit status for a wrong command line, so a caller can return this call
  // directly.
  std::fprintf(stderr, "qvhist: %s\n", problem.c_str());
  std::fputs("Try 'qvhist --help' for more information.\n", stderr);
  return 2;
}

int show_help() {
  std::fputs(kHelp, stdout);
  return 0;
}

// A whole non-negative decimal number, or -1.
long number(const char* text) {
  // errno is cleared first because strtol sets it on overflow but leaves it alone on success. An
  // empty text leaves end at text, and "12x" leaves it at the x, so both give -1. Leading blanks
  // and a plus sign pass, as strtol skips them.
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) return -1;
  return value;
}

// Changes the working directory of the whole process, so a relative path used afterwards is
// relative to DIR. A failure to create the directory is not reported here: chdir then fails too,
// and its errno gives the message.
bool enter(const char* dir, bool create) {
  std::error_code error;
  if (create) std::filesystem::create_directories(dir, error);
  if (chdir(dir) != 0) {
    std::fprintf(stderr, "qvhist: cannot enter %s: %s\n", dir, std::strerror(errno));
    return false;
  }
  return true;
}

// Codes of options without a short form start at 256, above any character, so read_options can
// tell them from a short option's letter in optopt. Help keeps 'h', so -h and --help arrive as the
// same code.
enum OptionCode : int {
  OPT_HELP = 'h',
  OPT_EVENTS = 256,
  OPT_SEED,
  OPT_PATH_WIDTH,
  OPT_FREED,
  OPT_DUP_MAIN,
  OPT_MISSING_COMMENTS,
  OPT_HIGH_BYTES,
  OPT_BASE,
  OPT_FORCE,
  OPT_TABLE,
  OPT_INDEX,
  OPT_FORMAT,
};

// The null flag in each entry makes getopt_long return the entry's code. The all-zero entry ends
// the table for getopt_long and for option_name. A command has its own table, so an option of
// another command is unknown to it.
const option kMakeOptions[] = {
    {"events", required_argument, nullptr, OPT_EVENTS},
    {"seed", required_argument, nullptr, OPT_SEED},
    {"path-width", required_argument, nullptr, OPT_PATH_WIDTH},
    {"freed", required_argument, nullptr, OPT_FREED},
    {"dup-main", required_argument, nullptr, OPT_DUP_MAIN},
    {"missing-comments", required_argument, nullptr, OPT_MISSING_COMMENTS},
    {"high-bytes", no_argument, nullptr, OPT_HIGH_BYTES},
    {"base", required_argument, nullptr, OPT_BASE},
    {"force", no_argument, nullptr, OPT_FORCE},
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};
const option kCheckOptions[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};
const option kDumpOptions[] = {
    {"table", required_argument, nullptr, OPT_TABLE},
    {"index", required_argument, nullptr, OPT_INDEX},
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};
const option kExportOptions[] = {
    {"format", required_argument, nullptr, OPT_FORMAT},
    {"help", no_argument, nullptr, OPT_HELP},
    {nullptr, 0, nullptr, 0},
};

// What a command line asks for, after its options have been read.
struct Request {
  MakeOptions make;
  // Tells "--events 0", which is accepted, from a missing --events, which make_command refuses.
  bool have_events = false;
  bool force = false;
  // -1 stands for every table. It can only come from this default, since number never returns a
  // negative value for a valid text.
  long table = -1;
  // 0 asks for the records themselves; index entries are printed from 1 up.
  long index = 0;
  ExportFormat format = ExportFormat::kCsv;
  bool help = false;
};

// Takes one option's value into the request; "" when it is right, else what is wrong.
std::string take_option(int code, const char* value, Request& r) {
  // Options without a number are handled here and return at once. The flags among them must not
  // reach number below, because getopt_long gives them no value to parse.
  switch (code) {
    case OPT_HELP:
      r.help = true;
      return "";
    case OPT_HIGH_BYTES:
      r.make.high_bytes = true;
      return "";
    case OPT_FORCE:
      r.force = true;
      return "";
    case OPT_BASE:
      if (*value == '\0') return "--base needs a name";
      r.make.base = value;
      return "";
    case OPT_FORMAT:
      if (std::strcmp(value, "csv") == 0) {
        r.format = ExportFormat::kCsv;
      } else if (std::strcmp(value, "json") == 0) {
        r.format = ExportFormat::kJson;
      } else {
        return std::string("unknown format ") + value + " (csv or json)";
      }
      return "";
    default:
      break;
  }
  // What gets this far takes a number, so one check serves all the cases below.
  const long n = number(value);
  if (n < 0) return std::string("not a whole number: ") + value;
  switch (code) {
    case OPT_EVENTS:
      r.make.events = n;
      r.have_events = true;
      break;
    case OPT_SEED:
      r.make.seed = static_cast<std::uint64_t>(n);
      break;
    case OPT_PATH_WIDTH:
      // The range is checked while n is still a long, so the cast to int below cannot change the
      // value.
      if (n < 1 || n > kMaxPathWidth) return "the path width must be 1 to 130";
      r.make.path_width = static_cast<int>(n);
      break;
    case OPT_FREED:
      r.make.freed = n;
      break;
    case OPT_DUP_MAIN:
      r.make.dup_main = n;
      break;
    case OPT_MISSING_COMMENTS:
      r.make.missing_comments = n;
      break;
    case OPT_TABLE:
      r.table = n;
      break;
    case OPT_INDEX:
      r.index = n;
      break;
    default:
      break;
  }
  return "";
}

// The long name of the option whose code is code.
std::string option_name(const option* options, int code) {
  // Used for messages only, so a code that is not in the table gives "?" and not a failure.
  for (const option* o = options; o->name; ++o) {
    if (o->val == code) return std::string("--") + o->name;
  }
  return "?";
}

// Reads the options of a command (argv[0] is the command word) in any order, moving the
// operands behind them; operands then start at argv[optind]. "" or what is wrong.
std::string read_options(int argc, char** argv, const option* options, Request& r) {
  // Silences getopt's own messages, as the problems are returned as text and printed by
  // usage_error.
  opterr = 0;
  optind = 1;
  for (;;) {
    // The leading colon makes a missing value come back as ':' and not as '?', which keeps the two
    // messages apart. getopt_long also takes an unambiguous beginning of a long name, such as --ev
    // for --events.
    const int code = getopt_long(argc, argv, ":h", options, nullptr);
    if (code == -1) return "";
    if (code == '?') {
      // '?' covers several cases, told apart by optopt. "--force=yes" leaves the code of --force
      // there, which is above 255; an unknown "-x" leaves the letter x; an unknown long option
      // leaves 0, and its word is the one just passed, at optind - 1.
      if (optopt >= 256) return option_name(options, optopt) + " takes no value";
      if (optopt != 0) return "unknown option -" + std::string(1, static_cast<char>(optopt));
      return "unknown option " + std::string(argv[optind - 1]);
    }
    if (code == ':') return "no value after " + std::string(argv[optind - 1]);
    // Values are stored as they are met, so of "--seed 1 --seed 2" the second holds. Reading stops
    // at the first problem.
    const std::string problem = take_option(code, optarg, r);
    if (!problem.empty()) return option_name(options, code) + ": " + problem;
  }
}

int make_command(char** operands, Request& r) {
  // Checked before DIR is entered, so that a wrong command line does not create a directory.
  if (!r.have_events) return usage_error("make needs --events N");
  if (!enter(operands[0], true)) return 1;
  // This has to follow enter, since the lookup works in the current directory. With --force the
  // lookup is skipped.
  if (!r.force) {
    const std::string present = history_file_present(r.make.base);
    if (!present.empty()) {
      std::fprintf(stderr, "qvhist: %s already holds a history (%s); give --force to replace it\n",
                   operands[0], present.c_str());
      return 1;
    }
  }
  return make_history(r.make, stderr);
}

int check_command(char** operands, Request&) {
  if (!enter(operands[0], false)) return 1;
  // The count of problems is reduced to 0 or 1 because an exit status keeps only its low eight
  // bits: 256 problems returned as they are would read as success.
  return check_history(operands[1], stdout, stderr) == 0 ? 0 : 1;
}

int dump_command(char** operands, Request& r) {
  if (r.table > kMaxTables || r.index > kMaxIndexes) return usage_error("no such table or index");
  if (!enter(operands[0], false)) return 1;
  // The casts come after the upper bounds were tested as long, so a huge number cannot wrap into a
  // small one. A table of -1 passes through unchanged.
  return dump_history(operands[1], static_cast<int>(r.table), static_cast<int>(r.index), stdout,
                      stderr);
}

int export_command(char** operands, Request& r) {
  if (!enter(operands[0], false)) return 1;
  // Rows and messages go to different streams, so redirected output holds the export alone.
  return export_history(operands[1], r.format, stdout, stderr);
}

// main compares the operand count with operands before it calls run, which is why the run
// functions index their operands without checking.
struct Command {
  const char* name;
  const option* options;
  int operands;  // DIR, or DIR and BASE
  const char* operand_names;
  int (*run)(char** operands, Request& r);
};

const Command kCommands[] = {
    {"make", kMakeOptions, 1, "DIR", make_command},
    {"check", kCheckOptions, 2, "DIR and BASE", check_command},
    {"dump", kDumpOptions, 2, "DIR and BASE", dump_command},
    {"export", kExportOptions, 2, "DIR and BASE", export_command},
};

// A fatal engine error has been reported on standard error; the tool stops.
void end_on_fatal_error() {
  platform::end_process(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Set before any command can reach the engine, so a fatal error there ends the tool with status
  // 1.
  set_quit_routine(end_on_fatal_error);
  if (argc < 2) return usage_error("no command given");
  const std::string word = argv[1];
  // Comes before the command lookup, which would call --help an unknown command.
  if (platform::answer_help_or_version(argv[1], "qvhist", kHelp)) return 0;
  const Command* command = nullptr;
  for (const Command& c : kCommands) {
    if (word == c.name) command = &c;
  }
  if (!command) return usage_error("unknown command " + word);

  Request request;
  // Shifted by one so that the command word takes the place of the program name, which getopt
  // skips.
  const std::string problem = read_options(argc - 1, argv + 1, command->options, request);
  if (!problem.empty()) return usage_error(problem);
  // Tested before the operands are counted, so "qvhist dump --help" works without DIR and BASE. A
  // wrong option on the same line is still reported first.
  if (request.help) return show_help();
  // For "qvhist dump D B --table 1" argc is 6. getopt_long moves D and B behind the option and
  // leaves optind at 3, so 6 - 1 - 3 = 2 operands remain, and argv + 1 + 3 points at D.
  const int operands = argc - 1 - optind;
  if (operands != command->operands) {
    return usage_error(std::string(command->name) + " takes " + command->operand_names +
                       (operands < command->operands ? "" : ", nothing more"));
  }
  return command->run(argv + 1 + optind, request);
}
