// The re-index loop: every index file re-created empty and filled again from the records,
// in bulk where the table is small enough, else record by record.
#include <fcntl.h>
#include <malloc.h>

#include <cstdio>
#include <memory>

#include "engine/bulk/table_build.h"
#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/tree/index_file.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "qvrekey/rekey.h"

namespace qvrekey {

std::int32_t record_count = 0;

namespace {

struct TableLine {
  int row;
  const char* text;
};

constexpr TableLine kTableLines[] = {
    {7, "Indexing Main Database..."},
    {9, "Indexing Comments Database..."},
    {11, "Indexing Disk Space Database..."},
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

// Before each record: a waiting key is read, and Esc ends the program. A break (a signal,
// or Ctrl-C through its hot key) ends it too.
void check_for_esc() {
  platform::poll_break();
  if (tw::active() && tw::key_waiting() && tw::key_read() == tw::KEY_ESC) quit_program();
}

// Sets the open flag of an existing index file in place; a file without a whole header is
// refused by every open already.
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
    written = fio::write_at(fd, bytes, sizeof bytes, 0);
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
  // A new index file is created closed and empty. So that a run that stops at any point
  // never leaves index files that all look closed but do not match the records, every old
  // index is marked open first, and each table's new indexes are opened (marked open) as
  // soon as they exist.
  for (const std::int16_t* t = table_list; *t != -1; ++t) {
    for (int i = 0; i < db_index_count(*t); ++i) mark_open(db_tables[*t].index_files[i]);
  }
  for (const std::int16_t* t = table_list; *t != -1; ++t) {
    db_create_indexes("", *t);
    db_open_indexes("", *t);
  }
  db_open("", table_list);
  // A table's bulk build finishes in the background while the next table is read, where
  // the memory of both fits the build's.
  std::unique_ptr<TableIndexBuild> finishing;
  auto wait_for_finishing = [&finishing] {
    if (!finishing) return;
    finishing->wait_finished(platform::poll_break);
    finishing.reset();
  };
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
  }
  wait_for_finishing();
  db_close();
  quit_program();
}

}  // namespace qvrekey
