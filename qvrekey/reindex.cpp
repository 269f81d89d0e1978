// The re-index loop: every index file re-created empty and filled again from the records
// in bulk.
#include <fcntl.h>

#include <cstdio>

#include "engine/bulk/table_build.h"
#include "engine/records/file_io.h"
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
  const int fd = fio::open_file(name, O_RDWR);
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
  RebuildProgress progress{};
  progress.table_started = [](int t) {
    show_table_line(t);
    record_count = 0;
  };
  progress.record_read = [] {
    check_for_esc();
    ++record_count;
    show_count();
  };
  progress.table_read = [](int) { show_total(); };
  // Keys stay one per record; a break still ends the build at once.
  progress.tick = platform::poll_break;
  build_indexes_in_bulk(table_list, progress);
  db_close();
  quit_program();
}

}  // namespace qvrekey
