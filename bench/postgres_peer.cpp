// PostgreSQL as a benchmark peer, through libpq.
#include "bench/postgres_peer.h"

#include <dirent.h>
#include <libpq-fe.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/peer_tables.h"

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// The deleter ends the session when the Connection goes out of scope. PQconnectdb hands back an
// object even when connecting fails, so a caller tests PQstatus or lets its first statement fail.
Connection open_connection(const std::string& socket_dir) {
  const std::string info = "host=" + socket_dir + " user=postgres dbname=postgres";
  return Connection(PQconnectdb(info.c_str()), PQfinish);
}

// Runs statements; false, with the server's message on standard error, when they fail.
bool exec(PGconn* c, const std::string& statements) {
  // Several statements in one string run as a single transaction and only the last result comes
  // back; an error stops the rest.
  PGresult* r = PQexec(c, statements.c_str());
  const ExecStatusType status = PQresultStatus(r);
  const bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  if (!ok) std::fprintf(stderr, "postgres: %s: %s", statements.c_str(), PQerrorMessage(c));
  PQclear(r);
  return ok;
}

// The first value of a query's result, "" when it fails.
std::string value(PGconn* c, const char* query) {
  PGresult* r = PQexec(c, query);
  // The text belongs to the result, so it is copied into v before PQclear frees it.
  std::string v =
      PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  return v;
}

// The parent process of pid, 0 when it cannot be read.
int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself hold blanks or a ')', so parsing starts
  // after the last one: "12 (a) b) S 7" gives state S and parent 7.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int parent = 0;
  return std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 ? parent : 0;
}

// The peak resident memory of pid in MB (VmHWM), 0 when it cannot be read.
double peak_mb_of(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the figure in kB, so 2048 becomes 2.0.
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// COPY's binary format: big-endian integers.
void put16(std::string& out, int v) {
  // Keeps the low 16 bits, high byte first: 258 becomes bytes 1 and 2, and -1 becomes two 0xFF
  // bytes.
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}
void put32(std::string& out, int v) {
  // The high half goes first: 70000 is written as 1 and then 4464.
  put16(out, (v >> 16) & 0xFFFF);
  put16(out, v & 0xFFFF);
}

// Creates the table, then streams its records through one COPY. t and table must describe the same
// table, since the offsets are applied to the records of t.
bool copy_table(PGconn* c, int t, const PeerTable& table) {
  std::string create = std::string("CREATE TABLE ") + table.name + "(";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    create += std::string(i ? ", " : "") + table.columns[i].name + " bytea";
  }
  if (!exec(c, create + ")")) return false;
  PGresult* started =
      PQexec(c, (std::string("COPY ") + table.name + " FROM STDIN (FORMAT binary)").c_str());
  const bool copying = PQresultStatus(started) == PGRES_COPY_IN;
  PQclear(started);
  if (!copying) {
    std::fprintf(stderr, "postgres: COPY %s: %s", table.name, PQerrorMessage(c));
    return false;
  }
  // The explicit length keeps the closing zero byte, which is part of the signature and would be
  // lost from a plain C string.
  std::string data("PGCOPY\n\377\r\n\0", 11);
  put32(data, 0);  // flags
  put32(data, 0);  // header extension
  bool sent = true;
  const bool read = for_each_live_record(t, [&](const std::uint8_t* record) {
    // A row is its field count, then a length and the bytes for each field.
    put16(data, static_cast<int>(table.columns.size()));
    for (const PeerColumn& column : table.columns) {
      const int width = column_width(column);
      put32(data, width);
      data.append(reinterpret_cast<const char*>(record + column.offset),
                  static_cast<std::size_t>(width));
    }
    // Sending about 1 MiB at a time keeps memory bounded on a long history. After a failed send,
    // sent stays false and later pieces are dropped while the walk runs on.
    if (data.size() > (1 << 20)) {
      sent = sent && PQputCopyData(c, data.data(), static_cast<int>(data.size())) == 1;
      data.clear();
    }
  });
  // A field count of -1 marks the end of the rows.
  put16(data, -1);
  sent = sent && PQputCopyData(c, data.data(), static_cast<int>(data.size())) == 1;
  // A non-null message makes the server abandon the COPY, so a partial table is not kept. The call
  // stands before "&& sent" so that it runs even after a failed send.
  sent = PQputCopyEnd(c, read && sent ? nullptr : "the records could not be read") == 1 && sent;
  // The outcome of the COPY itself arrives only after the end has been sent.
  PGresult* r = PQgetResult(c);
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  if (!ok) std::fprintf(stderr, "postgres: COPY %s: %s", table.name, PQerrorMessage(c));
  PQclear(r);
  return ok && read && sent;
}

}  // namespace

std::optional<PostgresPeer> PostgresPeer::connect(const std::string& socket_dir,
                                                  std::string& note) {
  Connection c = open_connection(socket_dir);
  if (PQstatus(c.get()) != CONNECTION_OK) {
    note = "PostgreSQL: no server on " + socket_dir + ": " + PQerrorMessage(c.get());
    return std::nullopt;
  }
  PostgresPeer peer;
  peer.socket_dir_ = socket_dir;
  // A backend is a child of the postmaster, so its parent is the process run_on needs. This relies
  // on the server sharing this machine's /proc.
  peer.postmaster_ = parent_of(std::atoi(value(c.get(), "SELECT pg_backend_pid()").c_str()));
  note = "PostgreSQL " + value(c.get(), "SHOW server_version") +
         ": CREATE INDEX of the same rows (bytea) in a private cluster,\n"
         "maintenance_work_mem 1 GB, the tables' parallel_workers and\n"
         "max_parallel_maintenance_workers set to the cores - 1 (max_worker_processes and\n"
         "max_parallel_workers raised to allow them, max_wal_size 4 GB, the rest the\n"
         "defaults); syncs off: fsync=off; on: the default fsync=on.";
  return peer;
}

bool PostgresPeer::load() const {
  Connection c = open_connection(socket_dir_);
  // The setting lasts for this session only, so all the copies go through the same connection.
  if (!exec(c.get(), "SET synchronous_commit = off")) return false;
  const std::vector<PeerTable> tables = peer_tables();
  for (int t = 0; t < static_cast<int>(tables.size()); ++t) {
    if (!copy_table(c.get(), t, tables[static_cast<std::size_t>(t)])) return false;
  }
  // VACUUM cannot run inside a transaction block, so it is sent on its own.
  return exec(c.get(), "VACUUM ANALYZE");
}

// Sets fsync for the whole server, prepares a new session, times the four CREATE INDEX statements
// in it, then drops the indexes so that the next run starts from bare tables.
double PostgresPeer::build_indexes(int workers, bool synced, double& peak_mb) const {
  {
    Connection admin = open_connection(socket_dir_);
    // ALTER SYSTEM is refused inside a transaction block, so the two statements go separately.
    if (!exec(admin.get(), std::string("ALTER SYSTEM SET fsync = ") + (synced ? "on" : "off")) ||
        !exec(admin.get(), "SELECT pg_reload_conf()")) {
      return -1;
    }
  }
  usleep(200000);  // the server reloads its settings before the next connection starts
  Connection c = open_connection(socket_dir_);
  const std::string n = std::to_string(workers);
  std::string setup =
      "SET maintenance_work_mem = '1GB'; SET max_parallel_maintenance_workers = " + n;
  // A parallel_workers value on the table replaces the worker count the planner would derive from
  // the table's size.
  for (const PeerTable& table : peer_tables()) {
    setup += std::string("; ALTER TABLE ") + table.name + " SET (parallel_workers = " + n + ")";
  }
  // The checkpoint and sync() write out earlier changes first, so that their cost does not fall
  // into the timed part.
  if (!exec(c.get(), setup) || !exec(c.get(), "CHECKPOINT")) return -1;
  sync();
  const auto start = std::chrono::steady_clock::now();
  for (const char* index : kPeerIndexes) {
    if (!exec(c.get(), index)) return -1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Read while c is still open, as the /proc entry goes away with the backend. Each call has a new
  // backend, so the peak is not carried over from an earlier run.
  peak_mb = peak_mb_of(std::atoi(value(c.get(), "SELECT pg_backend_pid()").c_str()));
  return exec(c.get(), kPeerDropIndexes) ? seconds : -1;
}

void PostgresPeer::drop_tables() const {
  Connection c = open_connection(socket_dir_);
  std::string drop;
  // IF EXISTS lets this work when only some of the tables were created.
  for (const PeerTable& table : peer_tables()) {
    drop += std::string(drop.empty() ? "" : "; ") + "DROP TABLE IF EXISTS " + table.name;
  }
  exec(c.get(), drop);
  exec(c.get(), "CHECKPOINT");
}

void PostgresPeer::run_on(const cpu_set_t& set) const {
  // Pid 0 would mean the calling process to sched_setaffinity, so an unknown postmaster changes
  // nothing.
  if (postmaster_ == 0) return;
  // The postmaster comes first because new children inherit its CPU set; the scan then moves those
  // already running.
  sched_setaffinity(postmaster_, sizeof set, &set);
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    // Names that are not numbers, such as "self", give 0 and are passed over.
    const int pid = std::atoi(entry->d_name);
    if (pid > 0 && parent_of(pid) == postmaster_) sched_setaffinity(pid, sizeof set, &set);
  }
  if (proc) closedir(proc);
}
