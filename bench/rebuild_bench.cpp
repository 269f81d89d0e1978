// Rebuild benchmark: makes histories with qvhist, times qvrekey rebuilding their indexes
// without a terminal, builds the same rows and indexes in SQLite, and prints both times
// (the best of some runs each), their ratio, the peak memory of each and qvrekey's system
// calls.
#include <fcntl.h>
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
#include <string>
#include <vector>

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
    execv(argv[0], argv.data());
    return 127;
  });
}

bool sql(sqlite3* db, const char* statement) {
  char* message = nullptr;
  if (sqlite3_exec(db, statement, nullptr, nullptr, &message) == SQLITE_OK) return true;
  std::fprintf(stderr, "sqlite: %s: %s\n", statement, message);
  sqlite3_free(message);
  return false;
}

// One table of the history as SQLite sees it: the columns and, per column, the record
// offset and width of the field (stored as a blob of the field's characters).
struct SqlColumn {
  const char* name;
  int offset;
  int width;  // 0: path_width
};
struct SqlTable {
  const char* name;
  std::vector<SqlColumn> columns;
};

std::vector<SqlTable> sql_tables() {
  const int comments_path = 741;
  return {
      {"main",
       {{"log_date", 0, 8},
        {"log_time", 9, 6},
        {"file_name", 16, 8},
        {"file_ext", 25, 3},
        {"logged", 29, 38},
        {"change_type", 68, 1},
        {"path", 70, 0}}},
      {"comments",
       {{"log_date", 0, 8},
        {"log_time", 9, 6},
        {"file_name", 16, 8},
        {"file_ext", 25, 3},
        {"comment_lines", 31, 710},
        {"path", comments_path, 0}}},
      {"disk_space",
       {{"log_date", 0, 8}, {"log_time", 9, 6}, {"key_char", 16, 1}, {"logged", 18, 11}}},
  };
}

// The four indexes, with the key columns of ours and unique where ours are.
const char* const kSqlDropIndexes =
    "DROP INDEX x11; DROP INDEX x12; DROP INDEX x21; DROP INDEX x31";
const char* const kSqlIndexes[] = {
    "CREATE UNIQUE INDEX x11 ON main(path, file_name, file_ext, log_date, log_time)",
    "CREATE INDEX x12 ON main(file_name, file_ext, path, log_date, log_time)",
    "CREATE UNIQUE INDEX x21 ON comments(file_name, file_ext, path, log_date, log_time)",
    "CREATE UNIQUE INDEX x31 ON disk_space(log_date, log_time, key_char)",
};

// Loads every live record of the history in the current directory into a new SQLite
// database, then builds the four indexes runs times, dropping them in between. Writes the
// load time and the best index time to report.
int sqlite_build(int report, int runs) {
  if (!load_history_names("HIST.LOG", stderr)) return 1;
  fs::remove("bench.sqlite");
  sqlite3* db = nullptr;
  if (sqlite3_open("bench.sqlite", &db) != SQLITE_OK) return 1;
  sql(db, "PRAGMA journal_mode=OFF");
  sql(db, "PRAGMA synchronous=OFF");
  auto start = Clock::now();
  std::vector<SqlTable> tables = sql_tables();
  for (int t = 0; t < static_cast<int>(tables.size()); ++t) {
    const SqlTable& table = tables[static_cast<std::size_t>(t)];
    std::string create = std::string("CREATE TABLE ") + table.name + "(";
    std::string insert = std::string("INSERT INTO ") + table.name + " VALUES(";
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
      create += std::string(c ? ", " : "") + table.columns[c].name + " BLOB";
      insert += c ? ", ?" : "?";
    }
    if (!sql(db, (create + ")").c_str())) return 1;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, (insert + ")").c_str(), -1, &statement, nullptr);
    int h = df_open(db_tables[t].record_file);
    if (h == -1) return 1;
    std::vector<std::uint8_t> record(static_cast<std::size_t>(db_tables[t].record_length));
    sql(db, "BEGIN");
    for (RecAddr a = 1; a < df_slots[h].header.next_record; ++a) {
      df_read(h, a, record.data());
      if (record[0] == 0xFF) continue;
      for (std::size_t c = 0; c < table.columns.size(); ++c) {
        const SqlColumn& column = table.columns[c];
        int width = column.width ? column.width : path_width;
        sqlite3_bind_blob(statement, static_cast<int>(c) + 1, record.data() + column.offset, width,
                          SQLITE_STATIC);
      }
      sqlite3_step(statement);
      sqlite3_reset(statement);
    }
    sql(db, "COMMIT");
    sqlite3_finalize(statement);
    df_close(h);
  }
  double load = seconds_since(start);
  double indexes = 0;
  for (int run = 0; run < runs; ++run) {
    if (run > 0 && !sql(db, kSqlDropIndexes)) return 1;
    sync();
    start = Clock::now();
    for (const char* index : kSqlIndexes) {
      if (!sql(db, index)) return 1;
    }
    double seconds = seconds_since(start);
    if (run == 0 || seconds < indexes) indexes = seconds;
  }
  sqlite3_close(db);
  dprintf(report, "%f %f\n", load, indexes);
  return 0;
}

struct Figures {
  long events;
  long records = 0;  // record slots of the three record files
  ChildResult make, rebuild, sqlite;
  double sqlite_load = 0, sqlite_indexes = 0;
  bool checked = false;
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

bool measure(const std::string& bin, const std::string& dir, long events, int runs, Figures& f) {
  f.events = events;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::printf("%ld events: making the history...\n", events);
  std::fflush(stdout);
  f.make = run_program(dir, {bin + "/qvhist", "make", ".", "--events", std::to_string(events)},
                       dir + "/make.log");
  if (f.make.status != 0) {
    std::fprintf(stderr, "qvhist make failed, see %s/make.log\n", dir.c_str());
    return false;
  }
  f.records = record_slots(dir);
  std::printf("%ld events: rebuilding with qvrekey...\n", events);
  std::fflush(stdout);
  for (int run = 0; run < runs; ++run) {
    sync();
    ChildResult r = run_program(dir, {bin + "/qvrekey", "HIST.LOG"}, dir + "/qvrekey.log");
    if (r.status != 1) {  // qvrekey ends with 1 after a complete run
      std::fprintf(stderr, "qvrekey failed, see %s/qvrekey.log\n", dir.c_str());
      return false;
    }
    if (run == 0 || r.seconds < f.rebuild.seconds) {
      const double peak = std::max(f.rebuild.peak_mb, r.peak_mb);
      f.rebuild = r;
      f.rebuild.peak_mb = peak;
    } else {
      f.rebuild.peak_mb = std::max(f.rebuild.peak_mb, r.peak_mb);
    }
  }
  f.checked =
      run_program(dir, {bin + "/qvhist", "check", ".", "HIST.LOG"}, dir + "/check.log").status == 0;
  std::printf("%ld events: loading and indexing in SQLite...\n", events);
  std::fflush(stdout);
  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) return false;
  f.sqlite = in_child([&] {
    close(pipe_ends[0]);
    if (chdir(dir.c_str()) != 0) return 127;
    return sqlite_build(pipe_ends[1], runs);
  });
  close(pipe_ends[1]);
  char text[128] = {};
  ssize_t n = read(pipe_ends[0], text, sizeof text - 1);
  close(pipe_ends[0]);
  if (f.sqlite.status != 0 || n <= 0 ||
      std::sscanf(text, "%lf %lf", &f.sqlite_load, &f.sqlite_indexes) != 2) {
    std::fprintf(stderr, "the SQLite build failed\n");
    return false;
  }
  fs::remove(dir + "/bench.sqlite");
  return true;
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
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      work = argv[++i];
    } else if (arg == "--events" && i + 1 < argc) {
      sizes.push_back(std::atol(argv[++i]));
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: rebuild_bench [--events N]... [--runs N] [--dir DIR]\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {100000, 1000000};
  const std::string bin = fs::canonical("/proc/self/exe").parent_path().string();

  std::vector<Figures> all;
  for (long events : sizes) {
    Figures f;
    if (!measure(bin, work + "/" + std::to_string(events), events, runs, f)) return 1;
    all.push_back(f);
  }
  std::printf(
      "\nRebuild of every index (qvrekey, no terminal) against SQLite CREATE INDEX of the\n"
      "same rows and key columns (journal off, synchronous off, default page cache),\n"
      "each the best of %d runs, the disk synced before each.\n\n",
      runs);
  std::printf("%9s %8s | %9s %9s %8s %8s | %9s %9s %9s | %7s | %s\n", "events", "make s",
              "rebuild s", "peak MB", "reads/r", "writes/r", "sql load", "sql idx s", "peak MB",
              "ratio", "check");
  for (const Figures& f : all) {
    const double records = static_cast<double>(std::max(1L, f.records));
    std::printf("%9ld %8.2f | %9.2f %9.1f %8.3f %8.3f | %9.2f %9.2f %9.1f | %7.2f | %s\n", f.events,
                f.make.seconds, f.rebuild.seconds, f.rebuild.peak_mb,
                static_cast<double>(f.rebuild.read_calls) / records,
                static_cast<double>(f.rebuild.write_calls) / records, f.sqlite_load,
                f.sqlite_indexes, f.sqlite.peak_mb, f.rebuild.seconds / f.sqlite_indexes,
                f.checked ? "ok" : "FAILED");
  }
  std::printf(
      "\nratio = qvrekey rebuild time / SQLite index build time; peak MB = peak resident\n"
      "memory of the process (wait4; the most of qvrekey's runs), the SQLite one including\n"
      "its row load; reads/r and writes/r = qvrekey's read and write system calls per record\n"
      "slot of the history (/proc/PID/io).\n");
  return 0;
}
