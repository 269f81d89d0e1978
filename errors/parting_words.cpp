// The lines a program leaves after its screen, kept in a small fixed table.
#include "errors/parting_words.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

// Turns each message into a finished string and holds it until it is written or dropped. The part_
// functions choose a wording and its arguments, and add_parting_line formats them into the next
// free slot. The program name is joined in at that moment, so set_parting_program has to run
// before the first line is added. The table is shared by the whole program and has no lock.
constexpr int kMaxLines = 4;

struct PartingLine {
  std::FILE* stream;
  std::string text;
};

// Only the pointer is kept, so the string passed in must stay valid for as long as lines are
// added.
const char* program_name = "";
PartingLine lines[kMaxLines];
// Slots 0 to line_count - 1 are live; emptying the table resets just this count, and old strings
// stay until their slots are reused.
int line_count = 0;

}  // namespace

void set_parting_program(const char* name) {
  program_name = name;
}

void add_parting_line(std::FILE* stream, const char* format, ...) {
  if (line_count == kMaxLines) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  // Text beyond 1023 bytes is cut off here; the name is joined on afterwards and does not count
  // towards that limit.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  lines[line_count++] = {stream, std::string(program_name) + ": " + text};
}

void write_parting_lines() {
  for (int i = 0; i < line_count; ++i) {
    std::fprintf(lines[i].stream, "%s\n", lines[i].text.c_str());
    // Flushed line by line so that lines for different streams come out in the order added, even
    // when one stream is buffered and the other is not.
    std::fflush(lines[i].stream);
  }
  line_count = 0;
}

// Unlike write_parting_lines, this leaves the table as it is.
std::string parting_lines() {
  std::string all;
  for (int i = 0; i < line_count; ++i) all += lines[i].text + "\n";
  return all;
}

void parting_lines_reset() {
  program_name = "";
  line_count = 0;
}

void part_base_file_missing(const char* base, int error) {
  // Only ENOENT gets the hint about the directory; another error, such as EACCES, is given in the
  // system's words.
  if (error == ENOENT) {
    add_parting_line(stderr,
                     "%s: no such file in the current directory (the history is read from the "
                     "directory you start in)",
                     base);
  } else {
    add_parting_line(stderr, "%s: the base file cannot be read: %s", base, std::strerror(error));
  }
}

void part_not_a_base_file(const char* base) {
  add_parting_line(stderr,
                   "%s is not a base file: neither of its first two lines is a header "
                   "\"THE VANTARELL  STARTED AT ...\"",
                   base);
}

void part_history_missing(const char* base, const std::string& missing) {
  add_parting_line(stderr,
                   "the history files of %s are not in the current directory: %s (the history "
                   "is read from the directory you start in)",
                   base, missing.c_str());
}

void part_history_damaged(const char* base) {
  add_parting_line(stderr,
                   "the record files of %s are damaged (shorter than their headers say, or of a "
                   "record length that does not fit the history); restore them from a backup",
                   base);
}

void part_history_unwritable(const char* base, int error) {
  add_parting_line(stderr, "the record files of %s cannot be opened for writing: %s", base,
                   std::strerror(error));
}

void part_indexes_unwritable(const char* base, int error) {
  add_parting_line(stderr, "the index files of %s cannot be opened for writing: %s", base,
                   std::strerror(error));
}

void part_base_file_not_regular(const char* base) {
  add_parting_line(stderr, "%s is not a regular file (it is a FIFO, a device or a directory)",
                   base);
}

void part_history_not_regular(const char* base) {
  add_parting_line(stderr,
                   "a history file of %s is not a regular file (it is a FIFO, a device or a "
                   "directory)",
                   base);
}

void part_history_in_use(const char* base) {
  add_parting_line(stderr,
                   "the history of %s is in use by another program (qvnote, qvrekey or qvhist); "
                   "try again once it has ended",
                   base);
}

void part_history_unlockable(const char* base, int error) {
  add_parting_line(stderr, "the history of %s cannot be locked: %s", base, std::strerror(error));
}

void part_next_program_failed(const char* next, int error) {
  add_parting_line(stderr, "the next program %s could not be started: %s", next,
                   std::strerror(error));
}
