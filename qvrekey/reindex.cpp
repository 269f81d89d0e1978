// The re-index loop: every index file re-created empty and filled again from the records,
// in bulk where the table is small enough, else record by record.
#include <fcntl.h>
#include <malloc.h>

#include <cstdio>
#include <memory>
#include <string>

#include "engine/bulk/table_build.h"
#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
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

// Before each record: a waiting key is read, and Esc ends the program. A break (a signal,
// or Ctrl-C through its hot key) ends it too.
void check_for_esc() {
  platform::poll_break();
  if (tw::active() && tw::key_waiting() && tw::key_read() == tw::KEY_ESC) quit_program();
}

// Sets the open flag of an existing index file in place, on the disk; a file without a
// whole header is refused by every open already.
void mark_open(const char* name) {
  const int fd = fio::open_file(name, O_RDWR);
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

}  // namespace

void reindex_tables() {
  // The bulk builds take and free large blocks in turn, on several threads; kept in one
  // heap, they are not fresh pages to be cleared again each time, nor held twice.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // Each new index is written under a temporary name and put in place of the old one, whole
  // and synced, when the tables are closed; so an index file is never missing. So that a run
  // that stops at any point never leaves an old index looking closed beside a new one, every
  // old index is marked open (on the disk) before the first new one can be put in place.
  indexes_incomplete = true;
  for (const std::int16_t* t = table_list; *t != -1; ++t) {
    for (int i = 0; i < db_index_count(*t); ++i) mark_open(db_tables[*t].index_files[i]);
  }
  for (const std::int16_t* t = table_list; *t != -1; ++t) db_replace_indexes("", *t);
  db_open("", table_list);
  // A table's bulk build finishes in the background while the next table is read, where
  // the memory of both fits the build's.
  std::unique_ptr<TableIndexBuild> finishing;
  auto wait_for_finishing = [&finishing] {
    if (!finishing) return;
    finishing->wait_finished(platform::poll_break);
    finishing.reset();
  };
  std::int32_t counts[kMaxTables] = {};
  for (const std::int16_t* t = table_list; *t != -1; ++t) {
    show_table_line(*t);
    auto buffer = df_buffer(db_tables[*t].record_length);
    record_count = 0;
    std::unique_ptr<TableIndexBuild> build;
    if (TableIndexBuild::suits(*t)) {
      build = std::make_unique<TableIndexBuild>(*t);
    } else {
      wait_for_finishing();  // record by record, the node pool takes its memory
    }
    while (db_scan_next(*t, buffer.get()) == 0) {
      check_for_esc();
      ++record_count;
      show_count();
      if (build) {
        build->add(buffer.get(), db_state[*t].current);
      } else {
        db_insert_keys(*t, buffer.get(), db_state[*t].current);
      }
    }
    if (build) {
      wait_for_finishing();
      const std::int16_t next = t[1];
      if (next != -1 && TableIndexBuild::suits(next) &&
          build->finish_memory() + TableIndexBuild::adding_memory(next) <= kBulkFinishBytes) {
        build->finish_in_background();
        finishing = std::move(build);
      } else {
        // Keys stay one per record; a break still ends the build at once.
        build->finish(platform::poll_break);
      }
    }
    show_total();
    counts[t - table_list] = record_count;
  }
  wait_for_finishing();
  db_close();
  indexes_incomplete = false;
  // Without a screen the counts were printed as they came.
  if (tw::active()) part_summary(counts);
  quit_program();
}

}  // namespace qvrekey
