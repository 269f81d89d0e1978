// Tests over the files of a history.
#include "logdb/history_files.h"

#include "engine/records/file_io.h"
#include "engine/table/table.h"

namespace {

bool not_special(const char* path) {
  return !fio::is_special_file(path);
}

}  // namespace

bool every_history_file(const std::int16_t* tables, bool with_indexes,
                        bool (*test)(const char* path)) {
  bool all = true;
  for (const std::int16_t* t = tables; *t != -1; ++t) all &= test(db_tables[*t].record_file);
  if (!with_indexes) return all;
  for (const std::int16_t* t = tables; *t != -1; ++t) {
    for (int n = 0; n < db_index_count(*t); ++n) all &= test(db_tables[*t].index_files[n]);
  }
  return all;
}

bool history_files_regular(const std::int16_t* tables) {
  return every_history_file(tables, true, not_special);
}
