// engine/records: the lowest layer of the engine, on which the index trees and the table
// layer stand.
//   record_file.h  record files (df_): create, open, close, read, write, allocate, free
//   file_io.h      the file layer's seam (fio): every file access of the engine, record
//                  files, index files and the bulk build's temporary files alike, goes
//                  through it, so that tests can make a read or a write fail
//
// Record files: fixed-length records addressed from 1, with a last-in-first-out chain of
// freed records, behind a 10-byte header.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>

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

// db_error after a df_open refused a file that cannot be a whole record file: shorter than
// its header or than the records its header declares, or with an impossible header
// (record_length below 8, next_record below 1, free_head outside 0 to next_record - 1).
// The table layer also uses it for a record file whose record length is not the table's.
constexpr std::int16_t DF_DAMAGED = EBADMSG;

// A zero-filled temporary buffer of length bytes; fatal ERR_NO_MEMORY when memory runs out.
std::unique_ptr<std::uint8_t[]> df_buffer(int length);
// True when h is 0-9 and names an open record file.
bool df_valid_handle(int h);

// Creates an empty record file, replacing any old one; leaves it closed. Fatal on failure.
void df_create(const char* name, std::int16_t length);
// Opens an existing record file read/write; handle 0-9, or -1: db_error unchanged when all
// slots are in use, errno when the file cannot be opened, DF_DAMAGED for a damaged file.
int df_open(const char* name);
// Writes the header back and closes the file.
void df_close(int h);
// Every write of a record or a header is on the disk (synced) before the layer goes on, so a
// change is durable once df_alloc, df_write or df_free returns.
//
// Stores a record in a reused or new slot and returns its address (0 for a bad handle).
// The stored header is kept current by every change, written in an order that can at worst
// leave a slot unused if the program stops (or the power fails) in between.
RecAddr df_alloc(int h, const std::uint8_t* record);
// Appends count records (record_length bytes each, back to back) after the last one with
// one write, then writes the header; freed records are not reused. Returns the address of
// the first, 0 for a bad handle or a count below 1. A write that cannot complete is fatal.
RecAddr df_append(int h, const std::uint8_t* records, std::int32_t count);
// 0, or -1 when the handle is bad or the address not between 1 and next_record - 1.
// A record that comes back short (the file changed under us) is fatal ERR_DISK_IO.
int df_read(int h, RecAddr address, std::uint8_t* buffer);
// df_read for reading a file in address order: one system call reads the records that
// follow too, up to 64 KB, and later calls for them are served from memory until a write,
// an allocation, a free or the close of the file.
int df_read_ahead(int h, RecAddr address, std::uint8_t* buffer);
// Reads the count records from address first on into buffer, back to back, with one
// read: 0, or -1 when the handle is bad, count is below 1 or a record is outside 1 to
// next_record - 1. It touches the slot's header and descriptor alone, so it may run on a
// worker while no call changes that file. A short read is fatal ERR_DISK_IO, as df_read's.
int df_read_run(int h, RecAddr first, std::int32_t count, std::uint8_t* buffer);
int df_write(int h, RecAddr address, const std::uint8_t* buffer);
// As df_read; also -1 for a record already freed (its bytes 0-3 are FF), which would
// otherwise make the free chain cyclic.
int df_free(int h, RecAddr address);
// Marks every slot free, closing any open descriptor without writing (tests).
void df_reset();
