// PostgreSQL as a peer of the rebuild benchmark: a server reached on a unix socket (bench/run
// starts a private one), the history's rows copied into it, and its build of the four
// indexes with maintenance_work_mem 1 GB and parallel maintenance workers.
#pragma once

#include <sched.h>

#include <optional>
#include <string>

class PostgresPeer {
 public:
  // The server whose socket is in socket_dir; nullopt when it cannot be reached, or this
  // benchmark was built without libpq. note says which server it is, or why there is none.
  static std::optional<PostgresPeer> connect(const std::string& socket_dir, std::string& note);

  // Copies the live records of the history whose names are loaded into new tables.
  bool load() const;
  // Builds the four indexes with that many parallel workers, fsync on or off, and drops
  // them again; the seconds the build took (negative when it failed) and the peak memory
  // of the backend that led it.
  double build_indexes(int workers, bool synced, double& peak_mb) const;
  void drop_tables() const;
  // Runs the server's processes, and those it starts from now on, on set.
  void run_on(const cpu_set_t& set) const;

 private:
  std::string socket_dir_;
  int postmaster_ = 0;
};
