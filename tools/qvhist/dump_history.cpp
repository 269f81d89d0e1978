// Prints a history readably, in UTF-8: the records of its tables under heading lines, or
// the entries of one index in key order.
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "codepage/cp437.h"
#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_lookup.h"
#include "logdb/log_tables.h"
#include "tools/qvhist/history.h"

namespace {

// Writes a history as text: either the records of its tables in address order, freed ones
// included, or one index in key order. dump_history loads the names, checks the table and index
// numbers and hands over to dump_index, or to dump_table for each chosen table. dump_table
// compares the record length with the table's before print_record lays the bytes out in the column
// widths that print_heading uses. Listings go to out and failure messages to err, and a failure
// makes the result 1.
std::string field(const char* text, int width) {
  return printable(reinterpret_cast<const std::uint8_t*>(text), width);
}

// A row of columns, each padded to its width (the last has 0), two blanks between them.
std::string columns(std::initializer_list<std::pair<std::string, int>> cells) {
  // The cells ("ab", 4) and ("c", 0) give "ab", four blanks and "c": two of padding and two of
  // separator. Trailing blanks are dropped at the end, so an empty last cell leaves no separator
  // behind.
  std::string row;
  for (const auto& [text, width] : cells) {
    if (!row.empty()) row += "  ";
    row += padded(text, width);
  }
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

// The number of a record right-aligned in the record column.
std::string address(RecAddr a) {
  char text[16];
  std::snprintf(text, sizeof text, "%8d", a);
  return text;
}

// The widths here must match those in print_record, or the headings drift from their columns.
// One-character fields take the width of their three-letter heading.
void print_heading(int t, std::FILE* out) {
  std::string heading;
  if (t == TABLE_MAIN) {
    heading = columns({{"  record", 8},
                       {"date", 8},
                       {"time", 6},
                       {"name", 8},
                       {"ext", 3},
                       {"chg", 3},
                       {"path", 0}});
  } else if (t == TABLE_COMMENTS) {
    heading = columns({{"  record", 8},
                       {"date", 8},
                       {"time", 6},
                       {"name", 8},
                       {"ext", 3},
                       {"path / line| comment", 0}});
  } else {
    heading = columns({{"  record", 8}, {"date", 8}, {"time", 6}, {"key", 3}, {"rest", 0}});
  }
  std::fprintf(out, "%s\n", heading.c_str());
}

void print_record(int t, RecAddr a, const std::uint8_t* bytes, std::FILE* out) {
  std::string row;
  // This test comes before the field layouts because a freed record holds chain data instead:
  // bytes 4 to 7 are the address of the next freed record, 0 at the end of the chain.
  if (freed_record(bytes)) {
    std::fprintf(out, "%8d  freed, next %d\n", a, fio::get32(bytes + 4));
    return;
  }
  if (t == TABLE_MAIN) {
    // The cast lays the table's structure over the raw bytes, which relies on the record length
    // that dump_table has already compared.
    const auto* m = reinterpret_cast<const main_record*>(bytes);
    row = columns({{address(a), 8},
                   {field(m->log_date, 8), 8},
                   {field(m->log_time, 6), 6},
                   {field(m->file_name, 8), 8},
                   {field(m->file_ext, 3), 3},
                   {field(&m->change_type, 1), 3},
                   {field(m->path, path_width), 0}});
  } else if (t == TABLE_COMMENTS) {
    const auto* c = reinterpret_cast<const comment_record*>(bytes);
    row = columns({{address(a), 8},
                   {field(c->log_date, 8), 8},
                   {field(c->log_time, 6), 6},
                   {field(c->file_name, 8), 8},
                   {field(c->file_ext, 3), 3},
                   {field(c->path, path_width), 0}});
    // Empty comment lines are skipped but keep their number: with only the first and third filled,
    // the output shows 1 and 3.
    for (int k = 0; k < kCommentLines; ++k) {
      const std::string line = field(c->comment_lines[k], kCommentLineWidth);
      if (!line.empty()) {
        char number[24];
        // Ten blanks match the record column of 8 and its separator of 2, so the line number
        // starts beneath the date.
        std::snprintf(number, sizeof number, "%10s%2d| ", "", k + 1);
        // The line break goes before each comment line because the final print adds the last one.
        row += '\n';
        row += number;
        row += line;
      }
    }
  } else if (t == TABLE_DISK_SPACE) {
    const auto* d = reinterpret_cast<const disk_space_record*>(bytes);
    row = columns({{address(a), 8},
                   {field(d->log_date, 8), 8},
                   {field(d->log_time, 6), 6},
                   {field(d->key_char, 1), 3},
                   {field(d->reserved, 11), 0}});
  }
  std::fprintf(out, "%s\n", row.c_str());
}

int dump_table(int t, std::FILE* out, std::FILE* err) {
  const TableDescriptor& d = db_tables[t];
  int h = df_open(d.record_file);
  if (h == -1) {
    std::fprintf(err, "qvhist: cannot open %s: %s\n", d.record_file, record_open_problem());
    return 1;
  }
  const RecordHeader header = df_slots[h].header;
  // Printed ahead of the length test, so a file that is then refused still shows its header
  // values.
  std::fprintf(out, "%s: record length %d, next_record %d, free_head %d\n", d.record_file,
               header.record_length, header.next_record, header.free_head);
  // With shorter records than the table's, print_record would read past the end of the buffer, so
  // a mismatch ends the dump here.
  if (header.record_length != d.record_length) {
    std::fprintf(err, "qvhist: %s has records of %d bytes, the table's are %d\n", d.record_file,
                 header.record_length, d.record_length);
    df_close(h);
    return 1;
  }
  print_heading(t, out);
  std::vector<std::uint8_t> record(static_cast<std::size_t>(header.record_length));
  // Addresses start at 1 and next_record is one past the last: a value of 4 means records 1 to 3,
  // and 1 means none.
  for (RecAddr a = 1; a < header.next_record; ++a) {
    df_read(h, a, record.data());
    print_record(t, a, record.data(), out);
  }
  df_close(h);
  return 0;
}

// n counts from 1 while index_files counts from 0, so index 1 is index_files[0].
int dump_index(int t, int n, std::FILE* out, std::FILE* err) {
  const char* name = db_tables[t].index_files[n - 1];
  int h = ix_open_read_only(name);
  if (h == -1) {
    std::fprintf(err, "qvhist: cannot open %s (missing or damaged)\n", name);
    return 1;
  }
  const IndexHeader header = ix_slots[h].header;
  std::fprintf(out,
               "%s: key_length %d, max_entries %d, root %d, next_node %d, free_head %d, "
               "open_flag %d, first_leaf %d, last_leaf %d\n",
               name, header.key_length, header.max_entries, header.root, header.next_node,
               header.free_head, header.open_flag, header.first_leaf, header.last_leaf);
  std::fprintf(out, "  record  key\n");
  std::uint8_t key[kKeyBufferSize];
  long entries = 0;
  for (RecAddr a = ix_first(h); a != 0; a = ix_next(h)) {
    // Fetches the key of the entry the walk has just reached, so it must come before ix_next moves
    // on. Address 0 ends the walk.
    ix_current_key(h, key);
    // A key is its texts followed by zeros; show the texts.
    int end = header.key_length;
    while (end > 0 && key[end - 1] == 0) --end;
    std::fprintf(out, "%8d  %s\n", a, cp437_to_utf8(key, static_cast<std::size_t>(end)).c_str());
    ++entries;
  }
  std::fprintf(out, "%s: %ld entries\n", name, entries);
  ix_close(h);
  return 0;
}

}  // namespace

// A table of -1 means all tables, and an index below 1 selects records instead of an index.
int dump_history(const std::string& base, int table, int index, std::FILE* out, std::FILE* err) {
  if (!load_history_names(base, err, HistoryAccess::shared)) return 1;
  // Created only once loading has succeeded, and kept until the function returns, so every exit
  // below flushes the output and unlocks the history.
  const HistoryRelease release;
  const int tables = db_table_count();
  if (table < -1 || table >= tables) {
    std::fprintf(err, "qvhist: there is no table %d (0 to %d)\n", table, tables - 1);
    return 1;
  }
  if (index >= 1) {
    // An index dump covers a single table, so -1 falls back to table 0 here.
    int t = table == -1 ? 0 : table;
    const int indexes = db_index_count(t);
    if (index > indexes) {
      std::fprintf(err, "qvhist: table %d has no index %d (1 to %d)\n", t, index, indexes);
      return 1;
    }
    return dump_index(t, index, out, err);
  }
  int result = 0;
  for (int t = 0; t < tables; ++t) {
    // Combining the results lets the remaining tables print after one fails, while the failure
    // still reaches the caller.
    if (table == -1 || table == t) result |= dump_table(t, out, err);
  }
  return result;
}
