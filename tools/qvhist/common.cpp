// What the history tool's commands share: deriving the history's names, building its
// indexes as a rebuild does, and printable field texts.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "errors/errors.h"
#include "logdb/base_file.h"
#include "logdb/log_tables.h"
#include "tools/qvhist/history.h"

int derive_history_names(const std::string& base, HistoryAccess access) {
  log_tables_reset();
  std::vector<char> name(base.begin(), base.end());
  name.push_back('\0');
  return check_base_file(name.data(), access);
}

bool report_base_check(int result, const std::string& base, std::FILE* err) {
  switch (result) {
    case BASE_OK:
      return true;
    case BASE_MISSING:
      std::fprintf(err, "qvhist: base file %s does not exist\n", base.c_str());
      break;
    case BASE_NO_HEADER:
      std::fprintf(err, "qvhist: %s has no valid header line\n", base.c_str());
      break;
    case BASE_NOT_REGULAR:
      std::fprintf(err, "qvhist: base file %s is not a regular file\n", base.c_str());
      break;
    case BASE_IN_USE:
      std::fprintf(err, "qvhist: the history of %s is in use by another program\n", base.c_str());
      break;
    case BASE_LOCK_FAILED:
      std::fprintf(err, "qvhist: the history of %s cannot be locked: %s\n", base.c_str(),
                   std::strerror(errno));
      break;
    default:
      std::fprintf(err, "qvhist: the record length of %s gives an unusable path width\n",
                   db_tables[TABLE_MAIN].record_file);
      break;
  }
  return false;
}

bool load_history_names(const std::string& base, std::FILE* err, HistoryAccess access) {
  return report_base_check(derive_history_names(base, access), base, err);
}

void index_history() {
  std::int16_t tables[kMaxTables + 1];
  const int count = db_table_count();
  for (int t = 0; t < count; ++t) tables[t] = static_cast<std::int16_t>(t);
  tables[count] = -1;
  for (int t = 0; t < count; ++t) db_create_indexes("", t);
  db_open("", tables);
  for (int t = 0; t < count; ++t) {
    std::vector<std::uint8_t> record(static_cast<std::size_t>(db_tables[t].record_length));
    db_state[t].current = 0;
    while (db_scan_next(t, record.data()) == 0) {
      db_insert_keys(t, record.data(), db_state[t].current);
    }
  }
  db_close();
}

HistoryRelease::~HistoryRelease() {
  std::fflush(nullptr);
  unlock_history();
}

const char* record_open_problem() {
  if (db_error == DF_DAMAGED) return "damaged record file";
  if (db_error == fio::NOT_REGULAR_FILE) return "not a regular file";
  return std::strerror(db_error);
}

std::string escaped(const std::uint8_t* bytes, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7F) {
      out += static_cast<char>(bytes[i]);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", bytes[i]);
      out += hex;
    }
  }
  return out;
}

std::string printable(const std::uint8_t* text, int width) {
  int end = 0;
  while (end < width && text[end] != 0) ++end;
  while (end > 0 && text[end - 1] == ' ') --end;
  return escaped(text, end);
}
