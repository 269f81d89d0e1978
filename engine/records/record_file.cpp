// Record files: the open-file table, header checks at open, and record I/O that keeps the
// stored header current so that a program stopped at any point never hands a live record out.
#include "engine/records/record_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "engine/records/file_io.h"
#include "errors/errors.h"

RecordSlot df_slots[kMaxRecordFiles];

namespace {

constexpr std::uint8_t kFreedMark[4] = {0xFF, 0xFF, 0xFF, 0xFF};

off_t record_offset(const RecordHeader& header, RecAddr address) {
  return kRecordHeaderSize + static_cast<off_t>(address - 1) * header.record_length;
}

void encode_header(const RecordHeader& header, std::uint8_t* bytes) {
  fio::put32(bytes, header.free_head);
  fio::put32(bytes + 4, header.next_record);
  fio::put16(bytes + 8, header.record_length);
}

// Writes bytes at offset and puts them on the disk before the caller goes on; false when
// either cannot complete. Each change writes its two parts (record and header) in the order
// that a stop between them leaves harmless, and this sync after the first part keeps the
// disk to that order too; once df_alloc, df_write or df_free returns, the change survives a
// power cut.
bool put_synced(int fd, const std::uint8_t* bytes, std::size_t count, off_t offset) {
  return fio::write_at(fd, bytes, count, offset) && fio::sync_data(fd);
}
void write_synced(int fd, const std::uint8_t* bytes, std::size_t count, off_t offset) {
  if (!put_synced(fd, bytes, count, offset)) fatal_error(ERR_DISK_IO);
}

// Writes the slot's header at offset 0.
void write_header(int h) {
  std::uint8_t bytes[kRecordHeaderSize];
  encode_header(df_slots[h].header, bytes);
  write_synced(df_slots[h].fd, bytes, sizeof bytes, 0);
}

// Writes record_length bytes at the address, which the caller has checked.
void write_record(int h, RecAddr address, const std::uint8_t* buffer) {
  const RecordHeader& header = df_slots[h].header;
  write_synced(df_slots[h].fd, buffer, static_cast<std::size_t>(header.record_length),
               record_offset(header, address));
}

// Reads the count records from address first on with one read, the caller having checked
// that the file holds them. The size check at open makes a short read mean that the file
// changed under us: fatal.
void read_records(int h, RecAddr first, std::int32_t count, std::uint8_t* buffer) {
  const RecordHeader& header = df_slots[h].header;
  const std::size_t bytes =
      static_cast<std::size_t>(count) * static_cast<std::size_t>(header.record_length);
  if (fio::read_at(df_slots[h].fd, buffer, bytes, record_offset(header, first)) !=
      static_cast<ssize_t>(bytes)) {
    fatal_error(ERR_DISK_IO);
  }
}

// The window of records that df_read_ahead read at once, per slot.
constexpr int kReadAheadBytes = 1 << 16;
struct ReadAhead {
  std::unique_ptr<std::uint8_t[]> bytes;
  RecAddr first = 0;  // address of the first record held; 0 when none is
  int count = 0;
};
ReadAhead read_ahead[kMaxRecordFiles];

// Forgets the window of slot h, whose file is about to change.
void drop_read_ahead(int h) {
  read_ahead[h].first = 0;
  read_ahead[h].count = 0;
}

bool address_ok(int h, RecAddr address) {
  return address >= 1 && address < df_slots[h].header.next_record;
}

// True when the header can describe a record file and the file holds every declared record.
bool header_usable(int fd, const RecordHeader& header) {
  if (header.record_length < 8 || header.next_record < 1) return false;
  if (header.free_head < 0 || header.free_head >= header.next_record) return false;
  if (header.next_record == 1) return true;
  std::uint8_t last;
  off_t end = kRecordHeaderSize + static_cast<off_t>(header.next_record - 1) * header.record_length;
  return fio::read_at(fd, &last, 1, end - 1) == 1;
}

}  // namespace

std::unique_ptr<std::uint8_t[]> df_buffer(int length) {
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow)
                                             std::uint8_t[static_cast<std::size_t>(length)]());
  if (!buffer) fatal_error(ERR_NO_MEMORY);
  return buffer;
}

bool df_valid_handle(int h) {
  return h >= 0 && h < kMaxRecordFiles && df_slots[h].fd != -1;
}

void df_create(const char* name, std::int16_t length) {
  fio::remove_file(name);
  int fd = fio::open_file(name, O_RDWR | O_CREAT | O_TRUNC);
  if (fd < 0) fatal_error(ERR_DISK_IO);
  RecordHeader header;
  header.record_length = length;
  std::uint8_t bytes[kRecordHeaderSize];
  encode_header(header, bytes);
  const bool written = put_synced(fd, bytes, sizeof bytes, 0);
  fio::close_file(fd);
  if (!written) fatal_error(ERR_DISK_IO);
}

int df_open(const char* name) {
  int h = 0;
  while (h < kMaxRecordFiles && df_slots[h].fd != -1) ++h;
  if (h == kMaxRecordFiles) return -1;
  int fd = fio::open_regular_file(name, O_RDWR);
  if (fd < 0) {
    db_error = static_cast<std::int16_t>(errno);
    return -1;
  }
  std::uint8_t bytes[kRecordHeaderSize];
  RecordHeader header;
  bool usable = fio::read_at(fd, bytes, sizeof bytes, 0) == kRecordHeaderSize;
  if (usable) {
    header.free_head = fio::get32(bytes);
    header.next_record = fio::get32(bytes + 4);
    header.record_length = fio::get16(bytes + 8);
    usable = header_usable(fd, header);
  }
  if (!usable) {
    fio::close_file(fd);
    db_error = DF_DAMAGED;
    return -1;
  }
  df_slots[h].fd = fd;
  df_slots[h].header = header;
  return h;
}

void df_close(int h) {
  if (!df_valid_handle(h)) return;
  read_ahead[h] = ReadAhead{};
  write_header(h);
  fio::close_file(df_slots[h].fd);
  df_slots[h] = RecordSlot{};
}

RecAddr df_alloc(int h, const std::uint8_t* record) {
  if (!df_valid_handle(h)) return 0;
  drop_read_ahead(h);
  RecordHeader& header = df_slots[h].header;
  if (header.free_head != 0) {
    RecAddr address = header.free_head;
    auto freed = df_buffer(header.record_length);
    read_records(h, address, 1, freed.get());
    std::int32_t link = fio::get32(freed.get() + 4);
    if (std::memcmp(freed.get(), kFreedMark, sizeof kFreedMark) == 0 && link >= 0 &&
        link < header.next_record) {
      // Header first: a stop before the record write leaves the slot unused, never live twice.
      header.free_head = link;
      write_header(h);
      write_record(h, address, record);
      return address;
    }
    // The chain leads to a record that is not freed: drop the chain rather than overwrite it.
    header.free_head = 0;
  }
  // Record first: a stop before the header write leaves it beyond next_record, unused.
  RecAddr address = header.next_record;
  write_record(h, address, record);
  ++header.next_record;
  write_header(h);
  return address;
}

RecAddr df_append(int h, const std::uint8_t* records, std::int32_t count) {
  if (!df_valid_handle(h) || count < 1) return 0;
  drop_read_ahead(h);
  RecordHeader& header = df_slots[h].header;
  const RecAddr first = header.next_record;
  // Records first: a stop before the header write leaves them beyond next_record, unused.
  if (!fio::write_at(
          df_slots[h].fd, records,
          static_cast<std::size_t>(count) * static_cast<std::size_t>(header.record_length),
          record_offset(header, first))) {
    fatal_error(ERR_DISK_IO);
  }
  header.next_record += count;
  write_header(h);
  return first;
}

int df_read(int h, RecAddr address, std::uint8_t* buffer) {
  if (!df_valid_handle(h) || !address_ok(h, address)) return -1;
  read_records(h, address, 1, buffer);
  return 0;
}

int df_read_run(int h, RecAddr first, std::int32_t count, std::uint8_t* buffer) {
  if (!df_valid_handle(h) || count < 1 || !address_ok(h, first) ||
      count > df_slots[h].header.next_record - first) {
    return -1;
  }
  read_records(h, first, count, buffer);
  return 0;
}

int df_read_ahead(int h, RecAddr address, std::uint8_t* buffer) {
  if (!df_valid_handle(h) || !address_ok(h, address)) return -1;
  ReadAhead& ahead = read_ahead[h];
  const RecordHeader& header = df_slots[h].header;
  const int length = header.record_length;
  if (address < ahead.first || address >= ahead.first + ahead.count) {
    // As many whole records as the window holds (a record has at most 32,767 bytes), up to
    // the last record of the file.
    const int count = std::min(kReadAheadBytes / length, header.next_record - address);
    if (!ahead.bytes) ahead.bytes = df_buffer(kReadAheadBytes);
    read_records(h, address, count, ahead.bytes.get());
    ahead.first = address;
    ahead.count = count;
  }
  std::memcpy(buffer, ahead.bytes.get() + static_cast<std::size_t>(address - ahead.first) * length,
              static_cast<std::size_t>(length));
  return 0;
}

int df_write(int h, RecAddr address, const std::uint8_t* buffer) {
  if (!df_valid_handle(h) || !address_ok(h, address)) return -1;
  drop_read_ahead(h);
  write_record(h, address, buffer);
  return 0;
}

int df_free(int h, RecAddr address) {
  if (!df_valid_handle(h) || !address_ok(h, address)) return -1;
  drop_read_ahead(h);
  RecordHeader& header = df_slots[h].header;
  auto buffer = df_buffer(header.record_length);
  read_records(h, address, 1, buffer.get());
  // Freeing a freed record again would make the chain cyclic.
  if (std::memcmp(buffer.get(), kFreedMark, sizeof kFreedMark) == 0) return -1;
  std::memset(buffer.get(), 0, static_cast<std::size_t>(header.record_length));
  std::memcpy(buffer.get(), kFreedMark, sizeof kFreedMark);
  fio::put32(buffer.get() + 4, header.free_head);
  // Record first: a stop before the header write leaves the slot off the chain, unused.
  write_record(h, address, buffer.get());
  header.free_head = address;
  write_header(h);
  return 0;
}

void df_reset() {
  for (RecordSlot& slot : df_slots) {
    if (slot.fd != -1) fio::close_file(slot.fd);
    slot = RecordSlot{};
  }
  for (ReadAhead& ahead : read_ahead) ahead = ReadAhead{};
}
