// Fuzz target: an arbitrary record file, opened, read, scanned through the table layer, and
// changed by df_alloc, df_write and df_free, all checked against a byte model of the file.
// A live record is never overwritten by an allocation, and the stored header stays current.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/file_io.h"
#include "engine/record_file.h"
#include "engine/table.h"
#include "errors/errors.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr char kName[] = "FUZZ.D02";
constexpr std::uint8_t kFreedMark[4] = {0xFF, 0xFF, 0xFF, 0xFF};

// The file as it must be: its header fields and the bytes of every record.
struct FileModel {
  RecordHeader header;
  std::vector<std::uint8_t> bytes;  // the whole file

  std::size_t offset(RecAddr a) const {
    return kRecordHeaderSize +
           static_cast<std::size_t>(a - 1) * static_cast<std::size_t>(header.record_length);
  }
  std::uint8_t* record(RecAddr a) { return bytes.data() + offset(a); }
  bool in_range(RecAddr a) const { return a >= 1 && a < header.next_record; }
  bool marked_freed(RecAddr a) { return std::memcmp(record(a), kFreedMark, 4) == 0; }
  void set_record(RecAddr a, const std::uint8_t* r) {
    const std::size_t end = offset(a) + static_cast<std::size_t>(header.record_length);
    if (bytes.size() < end) bytes.resize(end);
    std::memcpy(record(a), r, static_cast<std::size_t>(header.record_length));
  }
  void store_header() {
    fio::put32(bytes.data(), header.free_head);
    fio::put32(bytes.data() + 4, header.next_record);
    fio::put16(bytes.data() + 8, header.record_length);
  }
};

// Whether a file of these bytes is a whole record file that df_open must accept.
bool acceptable(const std::uint8_t* data, std::size_t size, RecordHeader& header) {
  if (size < kRecordHeaderSize) return false;
  header.free_head = fio::get32(data);
  header.next_record = fio::get32(data + 4);
  header.record_length = fio::get16(data + 8);
  if (header.record_length < 8 || header.next_record < 1) return false;
  if (header.free_head < 0 || header.free_head >= header.next_record) return false;
  const auto needed = kRecordHeaderSize + static_cast<std::uint64_t>(header.next_record - 1) *
                                              static_cast<std::uint64_t>(header.record_length);
  return size >= needed;
}

// The stored header equals the one the slot holds.
void require_header_current(int h) {
  const std::vector<std::uint8_t>* file = memory_files().get(kName);
  fuzz_require(file && file->size() >= kRecordHeaderSize, "the file keeps its header");
  const RecordHeader& mem = df_slots[h].header;
  fuzz_require(fio::get32(file->data()) == mem.free_head &&
                   fio::get32(file->data() + 4) == mem.next_record &&
                   fio::get16(file->data() + 8) == mem.record_length,
               "the stored header is current after every change");
}

// Scans the file through the table layer (a table of this record length without indexes):
// db_scan_next gives exactly the records whose first byte is not 0xFF, in address order.
void scan(FileModel& model) {
  db_tables[0] = TableDescriptor{};
  db_tables[1] = TableDescriptor{};
  db_tables[0].record_length = model.header.record_length;
  std::strcpy(db_tables[0].record_file, kName);
  const std::int16_t tables[] = {0, -1};
  db_open("", tables);
  fuzz_require(db_state[0].record_handle >= 0, "the table opens its record file");
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(model.header.record_length));
  RecAddr expected = 1;
  while (db_scan_next(0, buffer.data()) == 0) {
    while (expected < model.header.next_record && model.record(expected)[0] == 0xFF) ++expected;
    fuzz_require(db_state[0].current == expected, "the scan returns the next live record");
    fuzz_require(std::memcmp(buffer.data(), model.record(expected), buffer.size()) == 0,
                 "the scan returns the record's bytes");
    ++expected;
  }
  fuzz_require(db_error == ERR_END_OF_FILE, "the scan ends with ERR_END_OF_FILE");
  while (expected < model.header.next_record) {
    fuzz_require(model.record(expected++)[0] == 0xFF, "the scan misses no live record");
  }
  fuzz_require(db_read_number(0, model.header.next_record, buffer.data()) == -1 &&
                   db_error == ERR_END_OF_FILE,
               "db_read_number past the end");
  db_close();
}

// Allocations, rewrites, frees and reads in an order drawn from the file's bytes.
void change(int h, FileModel& model, std::uint32_t seed) {
  std::minstd_rand random(seed);
  const int length = model.header.record_length;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(length));
  std::vector<std::uint8_t> read(static_cast<std::size_t>(length));
  for (int op = 0; op < 48; ++op) {
    const RecAddr a = static_cast<RecAddr>(random() % (model.header.next_record + 2));
    for (auto& b : record) b = static_cast<std::uint8_t>(random());
    record[0] &= 0x7F;  // a live record never begins with 0xFF
    switch (random() % 4) {
      case 0: {
        // The head of the free chain is reused only when it is a freed record that links
        // into the file; otherwise the chain is dropped and the file grows. Either way no
        // live record is overwritten.
        RecAddr expected = model.header.next_record;
        const RecAddr fh = model.header.free_head;
        if (fh != 0) {
          const std::int32_t link = fio::get32(model.record(fh) + 4);
          const bool reusable = model.marked_freed(fh) && link >= 0 && link < expected;
          if (reusable) expected = fh;
          model.header.free_head = reusable ? link : 0;
        }
        if (expected == model.header.next_record) ++model.header.next_record;
        fuzz_require(df_alloc(h, record.data()) == expected, "df_alloc's address");
        model.set_record(expected, record.data());
        break;
      }
      case 1:
        fuzz_require(df_write(h, a, record.data()) == (model.in_range(a) ? 0 : -1),
                     "df_write's result");
        if (model.in_range(a)) model.set_record(a, record.data());
        break;
      case 2: {
        const bool frees = model.in_range(a) && !model.marked_freed(a);
        fuzz_require(df_free(h, a) == (frees ? 0 : -1), "df_free's result");
        if (frees) {
          std::fill(record.begin(), record.end(), 0);
          std::memcpy(record.data(), kFreedMark, 4);
          fio::put32(record.data() + 4, model.header.free_head);
          model.set_record(a, record.data());
          model.header.free_head = a;
        }
        break;
      }
      default:
        fuzz_require(df_read(h, a, read.data()) == (model.in_range(a) ? 0 : -1),
                     "df_read's result");
        if (model.in_range(a)) {
          fuzz_require(std::memcmp(read.data(), model.record(a), read.size()) == 0,
                       "df_read returns the record's bytes");
        }
    }
    require_header_current(h);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_begin();
  memory_files().put(kName, data, size);
  FileModel model;
  const bool whole = acceptable(data, size, model.header);
  try {
    int h = df_open(kName);
    fuzz_require(whole == (h >= 0), "df_open takes exactly the whole record files");
    if (h < 0) {
      fuzz_require(db_error == DF_DAMAGED, "a refused file is reported as damaged");
      return 0;
    }
    df_close(h);
    model.bytes.assign(data, data + size);
    scan(model);

    h = df_open(kName);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(model.header.record_length));
    for (RecAddr a = 1; a < model.header.next_record; ++a) {
      fuzz_require(df_read(h, a, buffer.data()) == 0, "every declared record reads");
      fuzz_require(std::memcmp(buffer.data(), model.record(a), buffer.size()) == 0,
                   "a record reads as stored");
    }
    std::uint32_t seed = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 16777619u;
    change(h, model, seed);
    df_close(h);
    model.store_header();
    fuzz_require(*memory_files().get(kName) == model.bytes, "the file holds what the model says");
  } catch (const FuzzQuit& quit) {
    fuzz_report_quit(quit, "a fatal engine error on a whole record file");
  }
  return 0;
}
