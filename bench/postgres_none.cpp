// PostgreSQL as a benchmark peer when libpq was not found: there is none.
#include "bench/postgres_peer.h"

std::optional<PostgresPeer> PostgresPeer::connect(const std::string&, std::string& note) {
  note = "PostgreSQL: skipped, the benchmark was built without libpq (Debian package libpq-dev)";
  return std::nullopt;
}
bool PostgresPeer::load() const {
  return false;
}
double PostgresPeer::build_indexes(int, bool, double&) const {
  return -1;
}
void PostgresPeer::drop_tables() const {}
void PostgresPeer::run_on(const cpu_set_t&) const {}
