// Checks a history: each record file and its free chain, and each index against the
// records, as a complete rebuild would have made it.
#include <fcntl.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "engine/tree/index_check.h"
#include "engine/tree/index_file.h"
#include "engine/tree/index_lookup.h"
#include "tools/qvhist/history.h"

namespace {

constexpr int kShownPerFile = 10;

// Problems of one file: counted, the first few printed.
class Problems {
 public:
  Problems(std::FILE* out, const char* file) : out_(out), file_(file) {}
  [[gnu::format(printf, 2, 3)]] void add(const char* format, ...) {
    if (++count_ <= kShownPerFile) {
      va_list args;
      va_start(args, format);
      print("", format, args);
      va_end(args);
    } else if (count_ == kShownPerFile + 1) {
      std::fprintf(out_, "%s: more problems not shown\n", file_);
    }
  }
  // A finding that does not make the file wrong: printed, not counted.
  [[gnu::format(printf, 2, 3)]] void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print("warning: ", format, args);
    va_end(args);
  }
  int count() const { return count_; }

 private:
  // One line: the file's name, kind, then the text.
  void print(const char* kind, const char* format, va_list args) {
    std::fprintf(out_, "%s: %s", file_, kind);
    std::vfprintf(out_, format, args);
    std::fputc('\n', out_);
  }

  std::FILE* out_;
  const char* file_;
  int count_ = 0;
};

int signed_compare(const std::uint8_t* a, const std::uint8_t* b, int length) {
  for (int i = 0; i < length; ++i) {
    int d = static_cast<std::int8_t>(a[i]) - static_cast<std::int8_t>(b[i]);
    if (d != 0) return d;
  }
  return 0;
}

// One open record file: its live records marked in one pass, any record read on demand.
struct Records {
  int handle = -1;
  int length = 0;
  RecAddr next = 1;
  std::vector<bool> live;
  std::vector<std::uint8_t> buffer;
  const std::uint8_t* read(RecAddr a) {
    df_read(handle, a, buffer.data());
    return buffer.data();
  }
};

void load_records(Records& r) {
  r.length = df_slots[r.handle].header.record_length;
  r.next = df_slots[r.handle].header.next_record;
  r.buffer.resize(static_cast<std::size_t>(r.length));
  r.live.resize(static_cast<std::size_t>(r.next));
  for (RecAddr a = 1; a < r.next; ++a) r.live[static_cast<std::size_t>(a)] = r.read(a)[0] != 0xFF;
}

// Freed records that the free chain does not reach are lost to reuse (a program stopped
// between freeing a record and storing the header leaves one): a warning, listing the first
// few of them.
void report_leaks(const Records& r, const std::vector<bool>& on_chain, Problems& problems) {
  long leaked = 0;
  std::string shown;
  for (RecAddr a = 1; a < r.next; ++a) {
    const std::size_t i = static_cast<std::size_t>(a);
    if (r.live[i] || on_chain[i]) continue;
    if (++leaked <= kShownPerFile) shown += (shown.empty() ? "" : ", ") + std::to_string(a);
  }
  if (leaked == 0) return;
  problems.warn("%ld freed record%s not on the free chain (%s%s)", leaked,
                leaked == 1 ? " is" : "s are", shown.c_str(),
                leaked > kShownPerFile ? ", ..." : "");
}

// Follows the free chain: a link outside the file, back to a record of the chain or to a
// record that is not a freed record is a problem; freed records off the chain a warning.
void check_free_chain(Records& r, Problems& problems) {
  std::vector<bool> on_chain(static_cast<std::size_t>(r.next));
  for (RecAddr a = df_slots[r.handle].header.free_head; a != 0;) {
    if (a < 1 || a >= r.next) {
      problems.add("free chain leads to address %d, outside the file", a);
      return;
    }
    if (on_chain[static_cast<std::size_t>(a)]) {
      problems.add("free chain returns to record %d", a);
      return;
    }
    on_chain[static_cast<std::size_t>(a)] = true;
    const std::uint8_t* record = r.read(a);
    if (fio::get32(record) != -1) {
      problems.add("free chain holds record %d, which is not a freed record", a);
      return;
    }
    a = fio::get32(record + 4);
  }
  report_leaks(r, on_chain, problems);
}

// Opens index n of table t after checking its stored header and its tree; -1 when it
// cannot be used.
int open_index(int t, int n, const char* name, Problems& problems) {
  int fd = fio::open_regular_file(name, O_RDONLY);
  std::uint8_t bytes[kIndexHeaderSize];
  bool read = fd >= 0 && fio::read_at(fd, bytes, sizeof bytes, 0) == kIndexHeaderSize;
  if (fd >= 0) fio::close_file(fd);
  if (!read) {
    problems.add("cannot be read");
    return -1;
  }
  IndexHeader header;
  decode_index_header(bytes, header);
  if (header.open_flag != 0) {
    problems.add("open flag is set: the file was not closed properly");
    return -1;
  }
  if (header.key_length != db_tables[t].key_lengths[n - 1]) {
    problems.add("key length %d, the table's is %d", header.key_length,
                 db_tables[t].key_lengths[n - 1]);
    return -1;
  }
  std::string problem;
  if (!ix_check_file(name, problem)) {
    problems.add("damaged tree: %s", problem.c_str());
    return -1;
  }
  int h = ix_open_read_only(name);
  if (h == -1) problems.add("cannot be opened as an index");
  return h;
}

// Walks index n of table t and checks every entry against its record. Marks the addresses
// that have entries in has_entry.
void check_entries(int t, int n, int h, Records& r, std::vector<bool>& has_entry,
                   Problems& problems, long& entries) {
  const int key_length = db_tables[t].key_lengths[n - 1];
  std::uint8_t key[kKeyBufferSize] = {}, previous[kKeyBufferSize] = {}, built[kKeyBufferSize];
  bool first = true;
  for (RecAddr a = ix_first(h); a != 0; a = ix_next(h)) {
    ++entries;
    ix_current_key(h, key);
    if (!first) {
      int order = signed_compare(previous, key, key_length);
      if (order > 0) problems.add("entry %ld (record %d) is out of key order", entries, a);
      if (order == 0 && n == 1) problems.add("record %d repeats the key before it", a);
    }
    first = false;
    std::memcpy(previous, key, static_cast<std::size_t>(key_length));
    if (a < 1 || a >= r.next) {
      problems.add("entry %ld names record %d, outside the record file", entries, a);
      continue;
    }
    if (has_entry[static_cast<std::size_t>(a)]) problems.add("record %d has two entries", a);
    has_entry[static_cast<std::size_t>(a)] = true;
    if (!r.live[static_cast<std::size_t>(a)]) {
      problems.add("entry %ld names record %d, which is freed", entries, a);
      continue;
    }
    db_build_key(t, n, r.read(a), built);
    if (signed_compare(built, key, key_length) != 0) {
      problems.add("the key of record %d's entry is not the record's key", a);
    }
  }
}

// Every live record has an entry in the first index, unless its key is another record's:
// such a duplicate gets no entries at all.
void check_first_index_coverage(int t, int h, Records& r, const std::vector<bool>& has_entry,
                                Problems& problems) {
  std::uint8_t key[kKeyBufferSize];
  for (RecAddr a = 1; a < r.next; ++a) {
    std::size_t i = static_cast<std::size_t>(a);
    if (!r.live[i] || has_entry[i]) continue;
    db_build_key(t, 1, r.read(a), key);
    if (ix_find(h, key) == 0) problems.add("record %d has no entry", a);
  }
}

// A later index has entries for exactly the records that the first index has.
void check_coverage(const Records& r, const std::vector<bool>& has_entry,
                    const std::vector<bool>& holds_keys, Problems& problems) {
  for (RecAddr a = 1; a < r.next; ++a) {
    std::size_t i = static_cast<std::size_t>(a);
    if (!r.live[i] || has_entry[i] == holds_keys[i]) continue;
    if (holds_keys[i]) {
      problems.add("record %d has no entry", a);
    } else {
      problems.add("record %d has an entry but none in the first index", a);
    }
  }
}

// Checks table t: its record file, then every index. Returns the number of problems.
int check_table(int t, std::FILE* out) {
  const TableDescriptor& d = db_tables[t];
  Problems record_problems(out, d.record_file);
  Records r;
  r.handle = df_open(d.record_file);
  if (r.handle == -1) {
    record_problems.add("cannot be opened: %s", record_open_problem());
    return record_problems.count();
  }
  load_records(r);
  if (r.length != d.record_length) {
    record_problems.add("record length %d, the table's is %d", r.length, d.record_length);
    df_close(r.handle);
    return record_problems.count();
  }
  check_free_chain(r, record_problems);
  long live = std::count(r.live.begin(), r.live.end(), true);
  std::fprintf(out, "%s: %d records, %ld live%s\n", d.record_file, r.next - 1, live,
               record_problems.count() ? "" : ", ok");
  int total = record_problems.count();

  std::vector<bool> holds_keys;  // records with an entry in the first index, once checked
  for (int n = 1; n <= db_index_count(t); ++n) {
    Problems problems(out, d.index_files[n - 1]);
    int h = open_index(t, n, d.index_files[n - 1], problems);
    if (h == -1) {
      total += problems.count();
      continue;
    }
    std::vector<bool> has_entry(static_cast<std::size_t>(r.next));
    long entries = 0;
    check_entries(t, n, h, r, has_entry, problems, entries);
    if (n == 1) {
      check_first_index_coverage(t, h, r, has_entry, problems);
      holds_keys = has_entry;
    } else if (!holds_keys.empty()) {
      check_coverage(r, has_entry, holds_keys, problems);
    }
    ix_close(h);
    std::fprintf(out, "%s: %ld entries%s\n", d.index_files[n - 1], entries,
                 problems.count() ? "" : ", ok");
    total += problems.count();
  }
  df_close(r.handle);
  return total;
}

}  // namespace

int check_history(const std::string& base, std::FILE* out, std::FILE* err) {
  if (!load_history_names(base, err, HistoryAccess::shared)) return 1;
  const HistoryRelease release;
  int problems = 0;
  for (int t = 0; t < db_table_count(); ++t) {
    problems += check_table(t, out);
  }
  if (problems == 0) {
    std::fprintf(out, "%s: history ok\n", base.c_str());
  } else {
    std::fprintf(out, "%s: %d problem%s\n", base.c_str(), problems, problems == 1 ? "" : "s");
  }
  return problems;
}
