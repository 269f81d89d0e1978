// Browse benchmark: qvnote's comment list on a made history (memory backend), timing the
// program's own work for PgDn, for Down, for a first page filled through a filter that lets
// about one comment in 100,000 through and for one of the names that begin with three given
// characters.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/table/table.h"
#include "logdb/log_tables.h"
#include "qvnote/browse_list.h"
#include "qvnote/startup.h"
#include "tests/support/quit_double.h"
#include "textwin/memory_backend.h"
#include "textwin/textwin.h"

using namespace qvnote;

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

tw::MemoryBackend* keys = nullptr;

std::unique_ptr<tw::Backend> memory_backend() {
  auto backend = std::make_unique<tw::MemoryBackend>();
  keys = backend.get();
  return backend;
}

// Starts qvnote on HIST.LOG in the current directory. With no key scripted, its key loop
// ends through quit_program at the first read, leaving the tables open and the first
// page built.
bool start_qvnote() {
  char program[] = "qvnote";
  char base[] = "HIST.LOG";
  char* argv[] = {program, base, nullptr};
  try {
    qvnote_main(2, argv, memory_backend);
  } catch (const ProgramEnded&) {
    return keys != nullptr;
  }
  return false;
}

struct Timing {
  std::vector<double> ms;
  double first = 0;  // the first press, on a pool that has not seen those nodes yet
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[ms.size() / 2];
  }
  double percentile(double p) {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0
                      : ms[std::min(ms.size() - 1,
                                    static_cast<std::size_t>(p * static_cast<double>(ms.size())))];
  }
  double max() { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Times presses of key in the list; Home (not timed) starts again when the list has
// reached its end.
Timing time_key(int key, int presses) {
  Timing t;
  for (int i = 0; i < presses; ++i) {
    if (browse_page.end_flag) {
      keys->push_key(tw::KEY_HOME);
      handle_browse_key();
    }
    keys->push_key(key);
    auto start = Clock::now();
    handle_browse_key();
    t.ms.push_back(ms_since(start));
    if (i == 0) t.first = t.ms[0];
  }
  return t;
}

// A file (name, extension, directory) with about wanted comments; sets the filter to let
// exactly its comments through and returns how many there are. same_name: the comments of
// every file of that name, which the list reads to judge the extension and directory.
int narrow_filter(int wanted, int& same_name) {
  std::map<std::string, int> counts;
  comment_record r{};
  auto* buffer = reinterpret_cast<std::uint8_t*>(&r);
  for (int rc = db_first(TABLE_COMMENTS, 1, buffer); rc == 0;
       rc = db_next(TABLE_COMMENTS, 1, buffer)) {
    ++counts[std::string(r.file_name, 8) + std::string(r.file_ext, 3) +
             std::string(r.path, static_cast<std::size_t>(path_width))];
  }
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (std::abs(it->second - wanted) < std::abs(best->second - wanted)) best = it;
  }
  if (best == counts.end()) return 0;
  const std::string& file = best->first;
  same_name = 0;
  for (const auto& [other, count] : counts) {
    if (other.compare(0, 8, file, 0, 8) == 0) same_name += count;
  }
  std::memcpy(list_filter.name_pattern, file.data(), 8);
  std::memcpy(list_filter.ext_pattern, file.data() + 8, 3);
  std::memset(list_filter.path_pattern, ' ', sizeof list_filter.path_pattern - 1);
  std::memcpy(list_filter.path_pattern, file.data() + 11, static_cast<std::size_t>(path_width));
  return best->second;
}

// Times show_first_page under the filter in force; listed is the rows it fills.
double time_first_page(int& listed) {
  const auto start = Clock::now();
  show_first_page();
  const double ms = ms_since(start);
  listed = 0;
  while (listed < kPageRows && browse_page.markers[listed]) ++listed;
  return ms;
}

int run(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  install_quit_double();
  long events = 1000000;
  std::string work = "/tmp/qvbench";
  int presses = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--events" && i + 1 < argc) {
      events = std::atol(argv[++i]);
    } else if (arg == "--dir" && i + 1 < argc) {
      work = argv[++i];
    } else if (arg == "--presses" && i + 1 < argc) {
      presses = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: browse_bench [--events N] [--presses N] [--dir DIR]\n");
      return 2;
    }
  }
  const std::string bin = fs::canonical("/proc/self/exe").parent_path().string();
  const std::string dir = work + "/" + std::to_string(events);
  if (!fs::exists(dir + "/HIST.LOG")) {
    std::printf("%ld events: making the history...\n", events);
    std::fflush(stdout);
    fs::create_directories(dir);
    if (run(bin + "/qvhist make " + dir + " --events " + std::to_string(events) + " >/dev/null") !=
        0) {
      std::fprintf(stderr, "qvhist make failed\n");
      return 1;
    }
  }
  fs::current_path(dir);
  auto start = Clock::now();
  if (!start_qvnote()) {
    std::fprintf(stderr, "qvnote did not reach its list in %s\n", dir.c_str());
    return 1;
  }
  const double first_page = ms_since(start);

  Timing page_down = time_key(tw::KEY_PGDN, presses);
  keys->push_key(tw::KEY_HOME);
  handle_browse_key();
  Timing down = time_key(tw::KEY_DOWN, presses);

  const int wanted = static_cast<int>(std::max(1L, events / 100000));
  int same_name = 0;
  const int passing = narrow_filter(wanted, same_name);
  int listed = 0;
  const double filtered = time_first_page(listed);
  // The first three characters of that file's name, then "*"; any extension and directory.
  const std::string prefix(list_filter.name_pattern, 3);
  std::memcpy(list_filter.name_pattern, (prefix + "*    ").c_str(), 8);
  std::memcpy(list_filter.ext_pattern, "*  ", 3);
  list_filter.path_pattern[0] = '*';
  int prefix_listed = 0;
  const double prefix_page = time_first_page(prefix_listed);

  std::printf(
      "\nqvnote's list on %ld events (memory backend), the program's own time:\n\n"
      "  start-up to the first page       %9.2f ms\n"
      "  PgDn   (%d presses)  first %7.3f ms  median %7.3f ms  99%% %7.3f ms  max %7.3f ms\n"
      "  Down   (%d presses)  first %7.3f ms  median %7.3f ms  99%% %7.3f ms  max %7.3f ms\n"
      "  first page through a filter passing %d of %ld comments: %.2f ms, %d rows listed\n"
      "    (%d comments of that name read)\n"
      "  first page of the names beginning with \"%s\": %.2f ms, %d rows listed\n",
      events, first_page, presses, page_down.first, page_down.median(), page_down.percentile(0.99),
      page_down.max(), presses, down.first, down.median(), down.percentile(0.99), down.max(),
      passing, events, filtered, listed, same_name, prefix.c_str(), prefix_page, prefix_listed);
  db_close();
  tw::shutdown();
  return 0;
}
