// Prints a history readably: the records of its tables, or the entries of one index in key
// order.
#include <cstring>
#include <vector>

#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_lookup.h"
#include "logdb/log_tables.h"
#include "tools/qvhist/history.h"

namespace {

std::string field(const char* text, int width) {
  return printable(reinterpret_cast<const std::uint8_t*>(text), width);
}

void print_record(int t, RecAddr a, const std::uint8_t* bytes, std::FILE* out) {
  if (bytes[0] == 0xFF) {
    std::fprintf(out, "%8d  freed, next %d\n", a, fio::get32(bytes + 4));
    return;
  }
  if (t == TABLE_MAIN) {
    const auto* m = reinterpret_cast<const main_record*>(bytes);
    std::fprintf(out, "%8d  %s %s  %-8s %-3s  %c  %s\n", a, field(m->log_date, 8).c_str(),
                 field(m->log_time, 6).c_str(), field(m->file_name, 8).c_str(),
                 field(m->file_ext, 3).c_str(), m->change_type, field(m->path, path_width).c_str());
  } else if (t == TABLE_COMMENTS) {
    const auto* c = reinterpret_cast<const comment_record*>(bytes);
    std::fprintf(out, "%8d  %s %s  %-8s %-3s  %s\n", a, field(c->log_date, 8).c_str(),
                 field(c->log_time, 6).c_str(), field(c->file_name, 8).c_str(),
                 field(c->file_ext, 3).c_str(), field(c->path, path_width).c_str());
    for (int k = 0; k < kCommentLines; ++k) {
      std::string line = field(c->comment_lines[k], kCommentLineWidth);
      if (!line.empty()) std::fprintf(out, "%8s  %d| %s\n", "", k, line.c_str());
    }
  } else if (t == TABLE_DISK_SPACE) {
    const auto* d = reinterpret_cast<const disk_space_record*>(bytes);
    std::fprintf(out, "%8d  %s %s  %s  %s\n", a, field(d->log_date, 8).c_str(),
                 field(d->log_time, 6).c_str(), field(d->key_char, 1).c_str(),
                 field(d->reserved, 11).c_str());
  }
}

int dump_table(int t, std::FILE* out, std::FILE* err) {
  const TableDescriptor& d = db_tables[t];
  int h = df_open(d.record_file);
  if (h == -1) {
    std::fprintf(err, "qvhist: cannot open %s: %s\n", d.record_file, record_open_problem());
    return 1;
  }
  const RecordHeader header = df_slots[h].header;
  std::fprintf(out, "%s: record length %d, next_record %d, free_head %d\n", d.record_file,
               header.record_length, header.next_record, header.free_head);
  if (header.record_length != d.record_length) {
    std::fprintf(err, "qvhist: %s has records of %d bytes, the table's are %d\n", d.record_file,
                 header.record_length, d.record_length);
    df_close(h);
    return 1;
  }
  std::vector<std::uint8_t> record(static_cast<std::size_t>(header.record_length));
  for (RecAddr a = 1; a < header.next_record; ++a) {
    df_read(h, a, record.data());
    print_record(t, a, record.data(), out);
  }
  df_close(h);
  return 0;
}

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
  std::uint8_t key[kKeyBufferSize];
  long entries = 0;
  for (RecAddr a = ix_first(h); a != 0; a = ix_next(h)) {
    ix_current_key(h, key);
    // A key is its texts followed by zeros; show the texts.
    int end = header.key_length;
    while (end > 0 && key[end - 1] == 0) --end;
    std::fprintf(out, "%8d  %s\n", a, escaped(key, end).c_str());
    ++entries;
  }
  std::fprintf(out, "%s: %ld entries\n", name, entries);
  ix_close(h);
  return 0;
}

}  // namespace

int dump_history(const std::string& base, int table, int index, std::FILE* out, std::FILE* err) {
  if (!load_history_names(base, err, HistoryAccess::shared)) return 1;
  const HistoryRelease release;
  const int tables = db_table_count();
  if (table < -1 || table >= tables) {
    std::fprintf(err, "qvhist: there is no table %d (0 to %d)\n", table, tables - 1);
    return 1;
  }
  if (index >= 1) {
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
    if (table == -1 || table == t) result |= dump_table(t, out, err);
  }
  return result;
}
