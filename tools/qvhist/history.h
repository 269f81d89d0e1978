// The history tool's operations: make a sample history, check it, dump it, export it. All
// work on the history of a base file in the current directory, through the engine and the
// log tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "logdb/history_lock.h"

struct MakeOptions {
  long events = 0;
  std::uint64_t seed = 1;
  int path_width = 130;
  long freed = 0;             // records freed in each record file after writing
  long dup_main = 0;          // Main Database records repeating an earlier event's keys
  bool high_bytes = false;    // names and directories with code-page-437 letters
  long missing_comments = 0;  // events without a comment record
  std::string base = "HIST.LOG";
};

// Writes the base file and a complete history for it; 0, or 1 with a message on err.
int make_history(const MakeOptions& options, std::FILE* err);

// Re-creates every index file empty and builds it from the live records in bulk, table by
// table, as a rebuild does. The names must be derived already.
void index_history();

// Verifies every record file and index of the history; prints a line per file and per
// problem on out. Returns the number of problems; 1 with a message on err when the
// history's names and sizes cannot be derived, or it cannot be locked.
int check_history(const std::string& base, std::FILE* out, std::FILE* err);

// Prints the records of a table (every table when table is -1), or with index >= 1 the
// entries of that index of the table in key order. 0, or 1 with a message on err.
int dump_history(const std::string& base, int table, int index, std::FILE* out, std::FILE* err);

enum class ExportFormat { kCsv, kJson };

// Writes every event of the history with its comment lines on out, in UTF-8: the Main
// Database joined with the Comments Database on the .X11 key, in record order, then the
// comments without an event; as RFC 4180 CSV with a heading row, or one JSON object a line.
// Reads only the record files. 0, or 1 with a message on err.
int export_history(const std::string& base, ExportFormat format, std::FILE* out, std::FILE* err);

// The first file of the history of base that exists in the current directory, under any
// letter case (the base file, then the record and index files); "" when there is none.
std::string history_file_present(const std::string& base);

// Resets the log tables and runs the base file check on base, which locks the history for
// access; returns its result.
int derive_history_names(const std::string& base, HistoryAccess access = HistoryAccess::none);
// True for BASE_OK; otherwise prints what is wrong on err.
bool report_base_check(int result, const std::string& base, std::FILE* err);
// Both: false with a message on err when the history's names and sizes cannot be derived,
// or the history cannot be locked for access.
bool load_history_names(const std::string& base, std::FILE* err,
                        HistoryAccess access = HistoryAccess::none);

// Held while a command works on a locked history: releases the lock at the end of the
// command, once everything it printed is out, so that a report is out before another
// program may change the history.
class HistoryRelease {
 public:
  HistoryRelease() = default;
  HistoryRelease(const HistoryRelease&) = delete;
  HistoryRelease& operator=(const HistoryRelease&) = delete;
  ~HistoryRelease();
};

// A freed record, as the table layer's scan tells one: its first byte is FF.
bool freed_record(const std::uint8_t* bytes);

// Why df_open refused a record file, from db_error.
const char* record_open_problem();

// A text field of at most width characters for printing: in UTF-8 from code page 437,
// without its trailing blanks, its NUL and what follows.
std::string printable(const std::uint8_t* text, int width);
// UTF-8 text followed by blanks up to width characters.
std::string padded(const std::string& text, int width);
