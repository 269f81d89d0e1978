// The history's tables and indexes as the benchmark's database peers hold them: one column
// per record field (the field's characters as a blob), the four indexes on the key columns
// of ours, unique where ours are.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct PeerColumn {
  const char* name;
  int offset;
  int width;  // 0: path_width
};
struct PeerTable {
  const char* name;
  std::vector<PeerColumn> columns;
};

// Tables 0 to 2 of the history, in table order.
std::vector<PeerTable> peer_tables();
int column_width(const PeerColumn& column);

extern const char* const kPeerIndexes[4];
extern const char* const kPeerDropIndexes;

// Calls row with every live record of table t of the history whose names are loaded; false
// when its record file cannot be opened.
bool for_each_live_record(int t, const std::function<void(const std::uint8_t*)>& row);
