// Record files: fixed-length records addressed from 1, with a last-in-first-out chain of
// freed records, behind a 10-byte header.
#pragma once

#include <cstdint>

using RecAddr = std::int32_t;  // record address; 0 means no record

constexpr int kRecordHeaderSize = 10;
constexpr int kMaxRecordFiles = 10;

struct RecordHeader {
  std::int32_t free_head = 0;
  std::int32_t next_record = 1;
  std::int16_t record_length = 0;
};

struct RecordSlot {
  int fd = -1;  // -1 when the slot is free
  RecordHeader header;
};

extern RecordSlot df_slots[kMaxRecordFiles];

// Creates an empty record file, replacing any old one; leaves it closed. Fatal on failure.
void df_create(const char* name, std::int16_t length);
// Opens an existing record file read/write; handle 0-9, or -1 (db_error holds errno when
// the file cannot be opened).
int df_open(const char* name);
// Writes the header back and closes the file.
void df_close(int h);
// Stores a record in a reused or new slot and returns its address.
RecAddr df_alloc(int h, const std::uint8_t* record);
// 0, or -1 when the address is not between 1 and next_record - 1.
int df_read(int h, RecAddr address, std::uint8_t* buffer);
int df_write(int h, RecAddr address, const std::uint8_t* buffer);
int df_free(int h, RecAddr address);
// Marks every slot free, closing any open descriptor without writing (tests).
void df_reset();
