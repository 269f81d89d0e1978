// Fuzz target: an arbitrary record file, opened, read, scanned through the table layer, and
// changed by df_alloc, df_write and df_free between reads and scan steps, all checked
// against a byte model of the file.
// A live record is never overwritten by an allocation, and the stored header stays current.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/table/table.h"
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

// Opens the file as a table of its record length without indexes; the table's handle.
int open_table(const FileModel& model) {
  db_tables[0] = TableDescriptor{};
  db_tables[1] = TableDescriptor{};
  db_tables[0].record_length = model.header.record_length;
  std::strcpy(db_tables[0].record_file, kName);
  const std::int16_t tables[] = {0, -1};
  db_open("", tables);
  fuzz_require(db_state[0].record_handle >= 0, "the table opens its record file");
  return db_state[0].record_handle;
}

// One db_scan_next: the first address after the current one that is live or at the end.
void scan_step(FileModel& model, std::vector<std::uint8_t>& buffer) {
  RecAddr expected = db_state[0].current + 1;
  while (expected >= 1 && expected < model.header.next_record &&
         model.record(expected)[0] == 0xFF) {
    ++expected;
  }
  const bool live = expected >= 1 && expected < model.header.next_record;
  const int rc = db_scan_next(0, buffer.data());
  fuzz_require(db_state[0].current == expected, "the scan stops at the next live record");
  if (live) {
    fuzz_require(rc == 0 && std::memcmp(buffer.data(), model.record(expected), buffer.size()) == 0,
                 "the scan returns the record as stored");
  } else {
    fuzz_require(rc == -1 && db_error == ERR_END_OF_FILE, "the scan ends with ERR_END_OF_FILE");
  }
}

// A whole scan from the start gives exactly the records whose first byte is not 0xFF.
void scan(FileModel& model) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(model.header.record_length));
  db_state[0].current = 0;
  do {
    scan_step(model, buffer);
  } while (db_state[0].current < model.header.next_record);
  fuzz_require(db_read_number(0, model.header.next_record, buffer.data()) == -1 &&
                   db_error == ERR_END_OF_FILE,
               "db_read_number past the end");
}

// Allocations, rewrites, frees, reads and scan steps in an order drawn from the file's
// bytes, on the table's own handle, so that reads ahead meet every kind of change.
void change(int h, FileModel& model, std::uint32_t seed) {
  std::minstd_rand random(seed);
  const int length = model.header.record_length;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(length));
  std::vector<std::uint8_t> read(static_cast<std::size_t>(length));
  for (int op = 0; op < 64; ++op) {
    const RecAddr a = static_cast<RecAddr>(random() % (model.header.next_record + 2));
    for (auto& b : record) b = static_cast<std::uint8_t>(random());
    record[0] &= 0x7F;  // a live record never begins with 0xFF
    switch (random() % 6) {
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
      case 3:
        scan_step(model, read);
        break;
      case 4:
        fuzz_require(df_read_ahead(h, a, read.data()) == (model.in_range(a) ? 0 : -1),
                     "df_read_ahead's result");
        if (model.in_range(a)) {
          fuzz_require(std::memcmp(read.data(), model.record(a), read.size()) == 0,
                       "df_read_ahead returns the record's bytes");
        }
        break;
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
    h = open_table(model);
    scan(model);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(model.header.record_length));
    for (RecAddr a = 1; a < model.header.next_record; ++a) {
      fuzz_require(df_read(h, a, buffer.data()) == 0, "every declared record reads");
      fuzz_require(std::memcmp(buffer.data(), model.record(a), buffer.size()) == 0,
                   "a record reads as stored");
    }
    std::uint32_t seed = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) seed = (seed ^ data[i]) * 16777619u;
    change(h, model, seed);
    scan(model);
    db_close();
    model.store_header();
    fuzz_require(*memory_files().get(kName) == model.bytes, "the file holds what the model says");
  } catch (const FuzzQuit& quit) {
    fuzz_report_quit(quit, "a fatal engine error on a whole record file");
  }
  return 0;
}
