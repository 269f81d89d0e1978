// Rebuild benchmark: makes histories with qvhist and times, side by side on each, qvrekey
// rebuilding their indexes without a terminal, SQLite building the same indexes from the
// same rows (default settings, then with its worker threads), PostgreSQL doing the same
// when a server is given (maintenance_work_mem 1 GB and parallel maintenance workers), and
// the floor: reading the record files and writing the index files' bytes. Peers run with
// their syncs off and on; everything once on all the cores the benchmark may use and once
// on two of them. Prints the best time of some runs each, the ratios and the peak memory.
#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/peer_tables.h"
#include "bench/postgres_peer.h"
#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "errors/errors.h"
#include "logdb/log_tables.h"
#include "tools/qvhist/history.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct ChildResult {
  int status = -1;        // exit status, -1 when it did not exit normally
  double seconds = 0;     // wall time from fork to its end
  double peak_mb = 0;     // its peak resident memory
  long read_calls = -1;   // its read system calls (/proc/PID/io syscr), -1 when unknown
  long write_calls = -1;  // its write system calls (syscw)
};

// A field of /proc/PID/io, -1 when it cannot be read.
long io_field(pid_t pid, const char* name) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r");
  if (!f) return -1;
  char key[64];
  long value = -1, v = 0;
  while (std::fscanf(f, "%63[^:]: %ld\n", key, &v) == 2) {
    if (std::strcmp(key, name) == 0) value = v;
  }
  std::fclose(f);
  return value;
}

// Runs body in a child process. Its system call counts are read while it is a zombie, then
// it is reaped with wait4, for its peak memory.
template <typename Body>
ChildResult in_child(Body body) {
  ChildResult result;
  std::fflush(nullptr);
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  result.seconds = seconds_since(start);
  result.read_calls = io_field(pid, "syscr");
  result.write_calls = io_field(pid, "syscw");
  struct rusage usage {};
  int status = 0;
  wait4(pid, &status, 0, &usage);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return result;
}

// Runs a program in dir with standard input from /dev/null and standard output and error
// into log (not a terminal).
ChildResult run_program(const std::string& dir, const std::vector<std::string>& args,
                        const std::string& log) {
  return in_child([&] {
    if (chdir(dir.c_str()) != 0) return 127;
    int in = open("/dev/null", O_RDONLY);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    return 127;
  });
}

// The best (shortest) of runs, with the most memory any of them took.
struct Best {
  double seconds = 0;
  double peak_mb = 0;
  bool measured = false;
  void add(double s, double mb) {
    if (!measured || s < seconds) seconds = s;
    peak_mb = std::max(peak_mb, mb);
    measured = true;
  }
};

// ---- SQLite ----------------------------------------------------------------------------

bool sql(sqlite3* db, const char* statement) {
  char* message = nullptr;
  if (sqlite3_exec(db, statement, nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite: %s: %s\n", statement, message);
  sqlite3_free(message);
  return false;
}

// Loads every live record of the history in the current directory into a new SQLite
// database (the peers' tables, peer_tables()), with its syncs off.
int sqlite_load() {
  if (!load_history_names("HIST.LOG", stderr)) return 1;
  fs::remove("bench.sqlite");
  sqlite3* db = nullptr;
  if (sqlite3_open("bench.sqlite", &db) != SQLITE_OK) return 1;
  sql(db, "PRAGMA journal_mode=OFF");
  sql(db, "PRAGMA synchronous=OFF");
  const std::vector<PeerTable> tables = peer_tables();
  for (int t = 0; t < static_cast<int>(tables.size()); ++t) {
    const PeerTable& table = tables[static_cast<std::size_t>(t)];
    std::string create = std::string("CREATE TABLE ") + table.name + "(";
    std::string insert = std::string("INSERT INTO ") + table.name + " VALUES(";
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      create += std::string(c ? ", " : "") + table.columns[c].name + " BLOB";
      insert += c ? ", ?" : "?";
    }
    if (!sql(db, (create + ")").c_str())) return 1;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, (insert + ")").c_str(), -1, &statement, nullptr);
    sql(db, "BEGIN");
    const bool read = for_each_live_record(t, [&](const std::uint8_t* record) {
      for (std::size_t c = 0; c < table.columns.size(); ++c) {
        const PeerColumn& column = table.columns[c];
        sqlite3_bind_blob(statement, static_cast<int>(c) + 1, record + column.offset,
                          column_width(column), SQLITE_STATIC);
      }
      sqlite3_step(statement);
      sqlite3_reset(statement);
    });
    sql(db, "COMMIT");
    sqlite3_finalize(statement);
    if (!read) return 1;
  }
  sqlite3_close(db);
  return 0;
}

// Builds the four indexes in the loaded database (current directory) and drops them again,
// runs times; threads 0 keeps SQLite's default, synced uses its default journal and
// synchronous=FULL (else neither). Writes the best time and the threads in force to report.
int sqlite_indexes(int report, int runs, int threads, bool synced) {
  sqlite3* db = nullptr;
  if (sqlite3_open("bench.sqlite", &db) != SQLITE_OK) return 1;
  sql(db, synced ? "PRAGMA journal_mode=DELETE" : "PRAGMA journal_mode=OFF");
  sql(db, synced ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
  if (threads > 0) sql(db, ("PRAGMA threads=" + std::to_string(threads)).c_str());
  sqlite3_stmt* statement = nullptr;
  int in_force = 0;
  if (sqlite3_prepare_v2(db, "PRAGMA threads", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    in_force = sqlite3_column_int(statement, 0);
  }
  sqlite3_finalize(statement);
  double best = 0;
  for (int run = 0; run < runs; ++run) {
    sync();
    const auto start = Clock::now();
    for (const char* index : kPeerIndexes) {
      if (!sql(db, index)) return 1;
    }
    const double seconds = seconds_since(start);
    if (run == 0 || seconds < best) best = seconds;
    if (!sql(db, kPeerDropIndexes)) return 1;
  }
  sqlite3_close(db);
  dprintf(report, "%f %d\n", best, in_force);
  return 0;
}

// Runs body in a child that writes a line to a pipe; the line, or nullopt when it failed.
template <typename Body>
std::optional<std::string> child_report(Body body, ChildResult& result) {
  int ends[2];
  if (pipe(ends) != 0) return std::nullopt;
  result = in_child([&] {
    close(ends[0]);
    return body(ends[1]);
  });
  close(ends[1]);
  char text[256] = {};
  ssize_t n = read(ends[0], text, sizeof text - 1);
  close(ends[0]);
  if (result.status != 0 || n <= 0) return std::nullopt;
  return std::string(text, static_cast<std::size_t>(n));
}

// ---- the floor -------------------------------------------------------------------------

constexpr std::size_t kChunk = 1 << 20;

// Reads the three record files of the history in dir and writes as many bytes as its four
// index files hold into new files beside them (synced when synced), then removes those.
// The seconds it took, or a negative number when a file failed.
double floor_seconds(const std::string& dir, bool synced) {
  std::vector<char> buffer(kChunk, 'x');
  const auto start = Clock::now();
  for (const char* ext : {".D01", ".D02", ".D03"}) {
    int fd = open((dir + "/HIST" + ext).c_str(), O_RDONLY);
    if (fd < 0) return -1;
    while (read(fd, buffer.data(), kChunk) > 0) {
    }
    close(fd);
  }
  for (const char* ext : {".X11", ".X12", ".X21", ".X31"}) {
    const auto size = static_cast<std::uintmax_t>(fs::file_size(dir + "/HIST" + ext));
    const std::string copy = dir + "/floor" + ext;
    int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    for (std::uintmax_t done = 0; done < size;) {
      const auto n = static_cast<std::size_t>(std::min<std::uintmax_t>(kChunk, size - done));
      if (write(fd, buffer.data(), n) != static_cast<ssize_t>(n)) return -1;
      done += n;
    }
    if (synced && fsync(fd) != 0) return -1;
    close(fd);
  }
  const double seconds = seconds_since(start);
  for (const char* ext : {".X11", ".X12", ".X21", ".X31"}) fs::remove(dir + "/floor" + ext);
  return seconds;
}

// ---- cores -----------------------------------------------------------------------------

// The CPUs the benchmark was started on, and the two it uses for the two-core runs.
struct Cores {
  cpu_set_t all;
  cpu_set_t two;
  int count(bool pinned) const { return CPU_COUNT(pinned ? &two : &all); }
};

Cores find_cores() {
  Cores c{};
  sched_getaffinity(0, sizeof c.all, &c.all);
  CPU_ZERO(&c.two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &c.all)) {
      CPU_SET(cpu, &c.two);
      ++taken;
    }
  }
  return c;
}

// Runs this process, its children to come and the server's processes on set.
void run_on(const cpu_set_t& set, const std::optional<PostgresPeer>& postgres) {
  sched_setaffinity(0, sizeof set, &set);
  if (postgres) postgres->run_on(set);
}

// ---- one history -----------------------------------------------------------------------

struct Peer {
  std::string name;
  Best off, on;  // syncs off and on
};

struct Pass {
  int cores = 0;
  Best rebuild;
  long read_calls = -1, write_calls = -1;
  Best floor_off, floor_on;
  std::vector<Peer> peers;
};

struct History {
  long events = 0;
  long records = 0;
  double make_seconds = 0;
  bool checked = false;
  std::vector<Pass> passes;
};

// The record slots (live and freed) of the history in dir, from the record-file headers.
long record_slots(const std::string& dir) {
  long slots = 0;
  for (const char* ext : {".D01", ".D02", ".D03"}) {
    std::FILE* f = std::fopen((dir + "/HIST" + ext).c_str(), "rb");
    std::uint8_t header[kRecordHeaderSize] = {};
    if (f && std::fread(header, 1, sizeof header, f) == sizeof header) {
      slots += fio::get32(header + 4) - 1;
    }
    if (f) std::fclose(f);
  }
  return slots;
}

struct Settings {
  std::string bin;
  int runs = 3;
  Cores cores;
  std::optional<PostgresPeer> postgres;
};

void say(const char* format, long events, const char* what) {
  std::printf(format, events, what);
  std::fflush(stdout);
}

bool measure_sqlite(const std::string& dir, const Settings& s, bool pinned, Pass& pass) {
  Peer standard{"SQLite, default", {}, {}};
  Peer threaded{"SQLite, threads", {}, {}};
  for (bool synced : {false, true}) {
    for (Peer* peer : {&standard, &threaded}) {
      const int threads = peer == &threaded ? s.cores.count(pinned) : 0;
      ChildResult child;
      auto line = child_report(
          [&](int report) {
            if (chdir(dir.c_str()) != 0) return 127;
            return sqlite_indexes(report, s.runs, threads, synced);
          },
          child);
      double seconds = 0;
      int in_force = 0;
      if (!line || std::sscanf(line->c_str(), "%lf %d", &seconds, &in_force) != 2) {
        std::fprintf(stderr, "the SQLite index build failed\n");
        return false;
      }
      (synced ? peer->on : peer->off).add(seconds, child.peak_mb);
      if (peer == &threaded) peer->name = "SQLite, threads=" + std::to_string(in_force);
    }
  }
  pass.peers.push_back(standard);
  pass.peers.push_back(threaded);
  return true;
}

bool measure_postgres(const Settings& s, bool pinned, Pass& pass) {
  const int workers = std::max(1, s.cores.count(pinned) - 1);
  Peer peer{"PostgreSQL, 1 GB, " + std::to_string(workers) + " workers", {}, {}};
  for (bool synced : {false, true}) {
    for (int run = 0; run < s.runs; ++run) {
      double peak_mb = 0;
      const double seconds = s.postgres->build_indexes(workers, synced, peak_mb);
      if (seconds < 0) return false;
      (synced ? peer.on : peer.off).add(seconds, peak_mb);
    }
  }
  pass.peers.push_back(peer);
  return true;
}

bool measure_pass(const std::string& dir, const Settings& s, bool pinned, Pass& pass) {
  pass.cores = s.cores.count(pinned);
  run_on(pinned ? s.cores.two : s.cores.all, s.postgres);
  for (int run = 0; run < s.runs; ++run) {
    sync();
    ChildResult r = run_program(dir, {s.bin + "/qvrekey", "HIST.LOG"}, dir + "/qvrekey.log");
    if (r.status != 1) {  // qvrekey ends with 1 after a complete run
      std::fprintf(stderr, "qvrekey failed, see %s/qvrekey.log\n", dir.c_str());
      return false;
    }
    if (!pass.rebuild.measured || r.seconds < pass.rebuild.seconds) {
      pass.read_calls = r.read_calls;
      pass.write_calls = r.write_calls;
    }
    pass.rebuild.add(r.seconds, r.peak_mb);
  }
  for (int run = 0; run < s.runs; ++run) {
    for (bool synced : {false, true}) {
      sync();
      const double seconds = floor_seconds(dir, synced);
      if (seconds < 0) return false;
      (synced ? pass.floor_on : pass.floor_off).add(seconds, 0);
    }
  }
  if (!measure_sqlite(dir, s, pinned, pass)) return false;
  return !s.postgres || measure_postgres(s, pinned, pass);
}

// The sync calls qvrekey makes on the history in dir, counted by strace; "" when strace
// cannot count them.
std::string qvrekey_sync_calls(const std::string& dir, const Settings& s) {
  const std::string counts = dir + "/strace.txt";
  ChildResult r = run_program(dir,
                              {"strace", "-f", "-c", "-o", counts, "-e",
                               "trace=fsync,fdatasync,syncfs,sync_file_range,sync,rename,renameat,"
                               "renameat2",
                               s.bin + "/qvrekey", "HIST.LOG"},
                              dir + "/qvrekey.log");
  if (r.status != 1) return "";
  std::string summary;
  std::FILE* f = std::fopen(counts.c_str(), "r");
  char line[256];
  while (f && std::fgets(line, sizeof line, f)) {
    double percent = 0, seconds = 0;
    long usecs = 0, calls = 0;
    char name[64];
    if (std::sscanf(line, "%lf %lf %ld %ld %*s %63s", &percent, &seconds, &usecs, &calls, name) ==
            5 ||
        std::sscanf(line, "%lf %lf %ld %ld %63s", &percent, &seconds, &usecs, &calls, name) == 5) {
      if (std::strcmp(name, "total") != 0) {
        summary += (summary.empty() ? "" : ", ") + std::to_string(calls) + " " + name;
      }
    }
  }
  if (f) std::fclose(f);
  return summary.empty() ? "none" : summary;
}

bool measure(const std::string& dir, long events, Settings& s, History& h, bool count_syncs,
             std::string& sync_calls) {
  h.events = events;
  fs::remove_all(dir);
  fs::create_directories(dir);
  say("%ld events: making the history...\n", events, "");
  run_on(s.cores.all, s.postgres);
  const ChildResult make = run_program(
      dir, {s.bin + "/qvhist", "make", ".", "--events", std::to_string(events)}, dir + "/make.log");
  if (make.status != 0) {
    std::fprintf(stderr, "qvhist make failed, see %s/make.log\n", dir.c_str());
    return false;
  }
  h.make_seconds = make.seconds;
  h.records = record_slots(dir);
  if (count_syncs) sync_calls = qvrekey_sync_calls(dir, s);
  say("%ld events: loading the rows into %s...\n", events,
      s.postgres ? "SQLite and PostgreSQL" : "SQLite");
  ChildResult load = in_child([&] {
    if (chdir(dir.c_str()) != 0) return 127;
    return sqlite_load();
  });
  if (load.status != 0) {
    std::fprintf(stderr, "loading the rows into SQLite failed\n");
    return false;
  }
  if (s.postgres) {
    ChildResult copied = in_child([&] {
      if (chdir(dir.c_str()) != 0 || !load_history_names("HIST.LOG", stderr)) return 127;
      return s.postgres->load() ? 0 : 1;
    });
    if (copied.status != 0) {
      std::fprintf(stderr, "copying the rows into PostgreSQL failed\n");
      return false;
    }
  }
  for (bool pinned : {false, true}) {
    say("%ld events: timing on %s...\n", events, pinned ? "two cores" : "all cores");
    Pass pass;
    if (!measure_pass(dir, s, pinned, pass)) return false;
    h.passes.push_back(pass);
  }
  run_on(s.cores.all, s.postgres);
  h.checked =
      run_program(dir, {s.bin + "/qvhist", "check", ".", "HIST.LOG"}, dir + "/check.log").status ==
      0;
  if (s.postgres) s.postgres->drop_tables();
  fs::remove_all(dir);
  return true;
}

void print_history(const History& h) {
  std::printf("\n%ld events (%ld record slots), qvhist make %.1f s, qvhist check after: %s\n",
              h.events, h.records, h.make_seconds, h.checked ? "ok" : "FAILED");
  for (const Pass& p : h.passes) {
    const double rebuild = p.rebuild.seconds;
    const double records = static_cast<double>(std::max(1L, h.records));
    std::printf("  %2d cores %24s %-19s %-19s %s\n", p.cores, "", "syncs off", "syncs on",
                "peak MB");
    std::printf("  %-32s %7.2f s %9s %7.2f s %9s %8.1f   %.3f / %.3f read / write calls a record\n",
                "qvrekey", rebuild, "", rebuild, "", p.rebuild.peak_mb,
                static_cast<double>(p.read_calls) / records,
                static_cast<double>(p.write_calls) / records);
    std::printf("  %-32s %7.2f s (%5.2f)   %7.2f s (%5.2f)\n", "floor: read, write",
                p.floor_off.seconds, rebuild / p.floor_off.seconds, p.floor_on.seconds,
                rebuild / p.floor_on.seconds);
    for (const Peer& peer : p.peers) {
      std::printf("  %-32s %7.2f s (%5.2f)   %7.2f s (%5.2f)   %8.1f\n", peer.name.c_str(),
                  peer.off.seconds, rebuild / peer.off.seconds, peer.on.seconds,
                  rebuild / peer.on.seconds, std::max(peer.off.peak_mb, peer.on.peak_mb));
    }
  }
  std::fflush(stdout);
}

// The engine's fatal errors end the benchmark.
void end_on_fatal_error() {
  std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  set_quit_routine(end_on_fatal_error);
  std::vector<long> sizes;
  std::string work = "/tmp/qvbench";
  std::string postgres_socket;
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      work = argv[++i];
    } else if (arg == "--events" && i + 1 < argc) {
      sizes.push_back(std::atol(argv[++i]));
    } else if (arg == "--runs" && i + 1 < argc) {
      s.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--postgres" && i + 1 < argc) {
      postgres_socket = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: rebuild_bench [--events N]... [--runs N] [--dir DIR]"
                   " [--postgres SOCKET_DIR]\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {100000, 1000000, 3000000};
  s.bin = fs::canonical("/proc/self/exe").parent_path().string();
  s.cores = find_cores();
  std::string postgres_note =
      "PostgreSQL: no server given (bench/run starts one where it is installed)";
  if (!postgres_socket.empty()) {
    s.postgres = PostgresPeer::connect(postgres_socket, postgres_note);
    if (!s.postgres) {
      std::fprintf(stderr, "%s\n", postgres_note.c_str());
      return 1;
    }
  }

  std::vector<History> all;
  std::string sync_calls;
  for (long events : sizes) {
    History h;
    if (!measure(work + "/" + std::to_string(events), events, s, h, all.empty(), sync_calls))
      return 1;
    all.push_back(h);
    print_history(h);
  }
  std::printf(
      "\nEach figure is the best of %d runs, the disk synced (sync, CHECKPOINT) before each.\n"
      "qvrekey: the rebuild of every index with no terminal; its sync and rename calls "
      "(strace): %s.\n"
      "floor: reading the record files and writing the index files' bytes, one after the\n"
      "other on one thread (1 MiB calls; with syncs on, an fsync of each file written).\n"
      "SQLite %s: CREATE INDEX of the same rows and key columns (blobs), unique where ours\n"
      "are, default page cache; syncs off: journal_mode=OFF, synchronous=OFF; on: the default\n"
      "journal, synchronous=FULL. threads: PRAGMA threads set to the cores (SQLite caps it).\n"
      "%s\n"
      "(x.xx) = qvrekey's time / that time; peak MB = peak resident memory of the process\n"
      "(wait4), the most of the runs%s;\n"
      "read / write calls from /proc/PID/io.\n",
      s.runs, sync_calls.empty() ? "not counted (no strace)" : sync_calls.c_str(),
      sqlite3_libversion(), postgres_note.c_str(),
      s.postgres ? "; PostgreSQL: the leading backend's (VmHWM), not its workers'" : "");
  return 0;
}
