// The re-index loop: every index file re-created empty and filled again from the records
// in bulk.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "engine/bulk/table_build.h"
#include "engine/records/file_io.h"
#include "engine/tree/index_file.h"
#include "errors/errors.h"
#include "errors/parting_words.h"
#include "platform/platform.h"
#include "qvrekey/rekey.h"

namespace qvrekey {

std::int32_t record_count = 0;

namespace {

struct TableLine {
  int row;
  const char* text;
  const char* name;  // in the summary
};

constexpr TableLine kTableLines[] = {
    {7, "Indexing Main Database...", "Main Database"},
    {9, "Indexing Comments Database...", "Comments Database"},
    {11, "Indexing Disk Space Database...", "Disk Space Database"},
};
constexpr int kCountRow = 15;
constexpr char kCountBlanks[] = "               ";
// The records indexed of each table of the list, for the summary.
std::int32_t table_counts[kMaxTables];

void show_table_line(int t) {
  if (t >= static_cast<int>(std::size(kTableLines))) return;
  if (!tw::active()) {
    std::printf("%s\n", kTableLines[t].text);
    std::fflush(stdout);
    return;
  }
  tw::win_print_at(kTableLines[t].row, 25, 0x1F, kTableLines[t].text);
  tw::win_print_at(kCountRow, 40, 0x1F, kCountBlanks);
  tw::flush();
}

void show_count() {
  if (!tw::active()) return;
  tw::win_goto(kCountRow, 42);
  tw::win_printf("%ld", static_cast<long>(record_count));
  tw::flush_throttled();
}

void show_total() {
  if (!tw::active()) {
    std::printf("Total Indexed: %ld\n", static_cast<long>(record_count));
    std::fflush(stdout);
    return;
  }
  tw::flush();
}

// The summary left after the screen: the records indexed of each table, on one line.
void part_summary(const std::int32_t* counts) {
  std::string tables;
  const int shown = static_cast<int>(std::size(kTableLines));
  for (int i = 0; table_list[i] != -1 && table_list[i] < shown; ++i) {
    if (i > 0) tables += table_list[i + 1] == -1 ? " and " : ", ";
    tables += std::to_string(counts[i]) + " " + kTableLines[table_list[i]].name;
  }
  add_parting_line(stdout, "%s: indexed %s records", shown_base_name, tables.c_str());
}

// Counts the records of a stretch read, as if they came one at a time: before each the
// break flag is acted on (a signal, or Ctrl-C through its hot key), and a waiting key is
// read, Esc ending the program with the records before it counted. Once no key waits, the
// rest of the stretch reads none.
void count_records(std::int32_t count) {
  bool keys = tw::active();
  for (; count > 0; --count) {
    platform::poll_break();
    keys = keys && tw::key_waiting();
    if (keys && tw::key_read() == tw::KEY_ESC) {
      show_count();
      quit_program();
    }
    ++record_count;
  }
  show_count();
}

// Sets the open flag of an existing index file in place, on the disk; a file without a
// whole header is refused by every open already.
void mark_open(const char* name) {
  const int fd = fio::open_regular_file(name, O_RDWR);
  if (fd < 0) return;
  std::uint8_t bytes[kIndexHeaderSize];
  bool written = true;
  if (fio::read_at(fd, bytes, sizeof bytes, 0) == kIndexHeaderSize) {
    IndexHeader header;
    decode_index_header(bytes, header);
    header.open_flag = 1;
    encode_index_header(header, bytes);
    written = fio::write_at(fd, bytes, sizeof bytes, 0) && fio::sync_data(fd);
  }
  fio::close_file(fd);
  if (!written) fatal_error(ERR_DISK_IO);
}

// Frees the blocks of the old index files, which are marked open and of no more use, past
// their header block, so that each stays an index file marked open: left to their last
// close after the renames, the freeing would hold up the program's end, which waits for it.
// A file with another link keeps its bytes; a file that cannot be cut is left as it is.
void free_old_indexes(void*) {
  for (const std::int16_t* t = table_list; *t != -1; ++t) {
    for (int i = 0; i < db_index_count(*t); ++i) {
      const int fd = fio::open_regular_file(db_tables[*t].index_files[i], O_RDWR);
      if (fd < 0) continue;
      struct stat status {};
      if (fstat(fd, &status) == 0 && status.st_nlink == 1 && status.st_size > kNodeSize) {
        fio::truncate_file(fd, kNodeSize);
      }
      fio::close_file(fd);
    }
  }
}

}  // namespace

void reindex_tables() {
  // Each new index is written under a temporary name and put in place of the old one, whole
  // and synced, when the tables are closed; so an index file is never missing. So that a run
  // that stops at any point never leaves an old index looking closed beside a new one, every
  // old index is marked open (on the disk) before the first new one can be put in place.
  indexes_incomplete = true;
  for (const std::int16_t* t = table_list; *t != -1; ++t) {
    for (int i = 0; i < db_index_count(*t); ++i) mark_open(db_tables[*t].index_files[i]);
  }
  platform::Worker freeing;
  freeing.start(free_old_indexes, nullptr);
  for (const std::int16_t* t = table_list; *t != -1; ++t) db_replace_indexes("", *t);
  db_open("", table_list);
  RebuildProgress progress{};
  progress.table_started = [](int t) {
    show_table_line(t);
    record_count = 0;
  };
  progress.records_read = count_records;
  progress.table_read = [](int t) {
    show_total();
    for (int i = 0; table_list[i] != -1; ++i) {
      if (table_list[i] == t) table_counts[i] = record_count;
    }
  };
  // Keys stay one per record; a break still ends the build at once.
  progress.tick = platform::poll_break;
  build_indexes_in_bulk(table_list, progress);
  freeing.wait(progress.tick);
  db_close();
  indexes_incomplete = false;
  // Without a screen the counts were printed as they came.
  if (tw::active()) part_summary(table_counts);
  quit_program();
}

}  // namespace qvrekey
