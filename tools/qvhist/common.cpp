// What the history tool's commands share: deriving the history's names, building its
// indexes as a rebuild does, whether a history is there, and printable field texts.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "codepage/cp437.h"
#include "engine/bulk/table_build.h"
#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "errors/errors.h"
#include "logdb/base_file.h"
#include "logdb/log_tables.h"
#include "platform/platform.h"
#include "tools/qvhist/history.h"

// Links a base name to the history's files: the names go into the program-wide db_tables, and the
// base file check gives a result code. load_history_names chains derive_history_names and
// report_base_check, so a command gets one yes or no with the message already printed. Because the
// names are shared state, they are reset before each derivation, and later table calls act on the
// history named last. Commands then hold a HistoryRelease, whose destructor unlocks the history.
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
    // The text comes from errno, so nothing that can change errno may run between the check and
    // this report.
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

// Looks for the base file first, then each table's record file and its indexes, and returns the
// first name that exists, or an empty text. It replaces the names in db_tables as it goes.
std::string history_file_present(const std::string& base) {
  const std::string base_file = platform::existing_name(base);
  if (platform::file_exists(base_file)) return base_file;
  log_tables_reset();
  derive_history_file_names(base.c_str());
  for (int t = 0; t < db_table_count(); ++t) {
    const TableDescriptor& d = db_tables[t];
    if (platform::file_exists(d.record_file)) return d.record_file;
    for (int i = 0; i < db_index_count(t); ++i) {
      if (platform::file_exists(d.index_files[i])) return d.index_files[i];
    }
  }
  return "";
}

bool load_history_names(const std::string& base, std::FILE* err, HistoryAccess access) {
  return report_base_check(derive_history_names(base, access), base, err);
}

// The table list ends with -1, hence the extra element. Index files are created before db_open.
void index_history() {
  std::int16_t tables[kMaxTables + 1];
  const int count = db_table_count();
  for (int t = 0; t < count; ++t) tables[t] = static_cast<std::int16_t>(t);
  tables[count] = -1;
  for (int t = 0; t < count; ++t) db_create_indexes("", t);
  db_open("", tables);
  build_indexes_in_bulk(tables, RebuildProgress{});
  db_close();
}

// Flushing comes first so that buffered output is written while the history is still held.
HistoryRelease::~HistoryRelease() {
  std::fflush(nullptr);
  unlock_history();
}

bool freed_record(const std::uint8_t* bytes) {
  return bytes[0] == 0xFF;
}

// Reads db_error, so call it directly after the failed open.
const char* record_open_problem() {
  if (db_error == DF_DAMAGED) return "damaged record file";
  if (db_error == fio::NOT_REGULAR_FILE) return "not a regular file";
  return std::strerror(db_error);
}

std::string printable(const std::uint8_t* text, int width) {
  int end = 0;
  while (end < width && text[end] != 0) ++end;
  while (end > 0 && text[end - 1] == ' ') --end;
  return cp437_to_utf8(text, static_cast<std::size_t>(end));
}

// UTF-8 continuation bytes are not counted: a two-byte letter padded to width 3 gets two blanks.
// Longer text is returned uncut.
std::string padded(const std::string& text, int width) {
  int characters = 0;
  for (const char c : text) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return characters >= width
             ? text
             : text + std::string(static_cast<std::size_t>(width - characters), ' ');
}
