// qvhist: makes, checks and dumps histories. Commands work inside DIR, where the history
// files lie beside their base file.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "engine/table/table.h"
#include "errors/errors.h"
#include "tools/qvhist/history.h"

namespace {

const char kUsage[] =
    "usage: qvhist make DIR --events N [--seed S] [--path-width W] [--freed K]\n"
    "                       [--dup-main K] [--high-bytes] [--missing-comments K] [--base NAME]\n"
    "       qvhist check DIR BASE\n"
    "       qvhist dump DIR BASE [--table T] [--index N]\n";

int usage(const char* problem = nullptr) {
  if (problem) std::fprintf(stderr, "qvhist: %s\n", problem);
  std::fputs(kUsage, stderr);
  return 2;
}

// A whole non-negative decimal number, or -1.
long number(const char* text) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0) return -1;
  return value;
}

bool enter(const char* dir, bool create) {
  std::error_code error;
  if (create) std::filesystem::create_directories(dir, error);
  if (chdir(dir) != 0) {
    std::fprintf(stderr, "qvhist: cannot enter %s: %s\n", dir, std::strerror(errno));
    return false;
  }
  return true;
}

int make_command(int argc, char** argv) {
  MakeOptions options;
  bool have_events = false;
  for (int i = 3; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "--high-bytes") {
      options.high_bytes = true;
      continue;
    }
    if (i + 1 >= argc) return usage(("no value after " + option).c_str());
    const char* value = argv[++i];
    if (option == "--base") {
      options.base = value;
      continue;
    }
    long n = number(value);
    if (n < 0) return usage(("not a number: " + option + " " + value).c_str());
    if (option == "--events") {
      options.events = n;
      have_events = true;
    } else if (option == "--seed") {
      options.seed = static_cast<std::uint64_t>(n);
    } else if (option == "--path-width") {
      options.path_width = static_cast<int>(std::min(n, 100000L));
    } else if (option == "--freed") {
      options.freed = n;
    } else if (option == "--dup-main") {
      options.dup_main = n;
    } else if (option == "--missing-comments") {
      options.missing_comments = n;
    } else {
      return usage(("unknown option " + option).c_str());
    }
  }
  if (!have_events) return usage("make needs --events N");
  if (!enter(argv[2], true)) return 1;
  return make_history(options, stderr);
}

int dump_command(int argc, char** argv) {
  long table = -1, index = 0;
  for (int i = 4; i < argc; i += 2) {
    std::string option = argv[i];
    if (i + 1 >= argc) return usage(("no value after " + option).c_str());
    long n = number(argv[i + 1]);
    if (n < 0) return usage(("not a number: " + option + " " + argv[i + 1]).c_str());
    if (option == "--table") {
      table = n;
    } else if (option == "--index") {
      index = n;
    } else {
      return usage(("unknown option " + option).c_str());
    }
  }
  if (table > kMaxTables || index > kMaxIndexes) return usage("no such table or index");
  if (!enter(argv[2], false)) return 1;
  return dump_history(argv[3], static_cast<int>(table), static_cast<int>(index), stdout, stderr);
}

// A fatal engine error has been reported on standard error; the tool stops.
void end_on_fatal_error() {
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  set_quit_routine(end_on_fatal_error);
  if (argc < 3) return usage();
  std::string command = argv[1];
  if (command == "make") return make_command(argc, argv);
  if (command == "check") {
    if (argc != 4) return usage();
    if (!enter(argv[2], false)) return 1;
    return check_history(argv[3], stdout, stderr) == 0 ? 0 : 1;
  }
  if (command == "dump") {
    if (argc < 4) return usage();
    return dump_command(argc, argv);
  }
  return usage(("unknown command " + command).c_str());
}
