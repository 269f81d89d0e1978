// The base file check: directory stripping, header line, history file names and the sizes
// taken from the Main Database's record file.
#include "logdb/base_file.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/records/file_io.h"
#include "engine/table/table.h"
#include "logdb/log_tables.h"
#include "platform/platform.h"

namespace {

constexpr const char kReference[] = "THE VANTARELL  STARTED AT ***";
constexpr std::size_t kCompared = 26;
constexpr std::size_t kMaxLine = 255;
constexpr const char kPlaceholder[] = "XXXXXXXX";
// The path is the last field of the Main Database record.
constexpr int kPathOffset = offsetof(main_record, path);

// Removes the directory part: everything up to the last '\' or '/', unless that separator
// is the first character alone (a name such as \BASE.LOG stays as it is).
void strip_directory(char* name) {
  const char* back = std::strrchr(name, '\\');
  const char* slash = std::strrchr(name, '/');
  const char* last = back > slash ? back : slash;
  if (!last || last == name) return;
  std::memmove(name, last + 1, std::strlen(last + 1) + 1);
}

// The bytes of the base file scanned for its header lines. What a line holds beyond them
// is not read, so that an endless line (a huge file without a newline) is a line that
// does not match, never a loop.
constexpr std::size_t kScanLimit = 1 << 16;

// The first lines of the base file, from the bytes scanned.
class Lines {
 public:
  // cut: the file goes on past the bytes scanned.
  Lines(std::string text, bool cut) : text_(std::move(text)), cut_(cut) {}
  // The next line: at most kMaxLine characters, without its trailing CR. False when there
  // is none, or when it runs past the bytes scanned.
  bool next(std::string& line) {
    if (pos_ >= text_.size()) return false;
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string::npos) {
      if (cut_) return false;
      end = text_.size();
    }
    line = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLine) line.resize(kMaxLine);
    return true;
  }

 private:
  std::string text_;
  bool cut_;
  std::size_t pos_ = 0;
};

// Reads the bytes of the base file that are scanned; BASE_OK, or why it cannot be read.
int read_base_file(const char* name, std::string& text, bool& cut) {
  const int fd = fio::open_regular_file(name, O_RDONLY);
  if (fd < 0) return errno == fio::NOT_REGULAR_FILE ? BASE_NOT_REGULAR : BASE_MISSING;
  text.resize(kScanLimit + 1);
  const ssize_t n = fio::read_at(fd, text.data(), text.size(), 0);
  fio::close_file(fd);
  if (n < 0) return BASE_MISSING;
  cut = static_cast<std::size_t>(n) > kScanLimit;
  text.resize(std::min(static_cast<std::size_t>(n), kScanLimit));
  return BASE_OK;
}

bool header_matches(const std::string& line) {
  return line.size() >= 67 && line.compare(0, kCompared, kReference, kCompared) == 0 &&
         line[28] == ':' && line[31] == ':' && line[42] == '/' && line[45] == '/' &&
         line[66] == '.';
}

// Replaces the placeholder of a template with the name part; when no file has that name,
// a file whose name matches it without regard to case takes its place. A name that would
// not fit leaves the template as it is; no file of such a name can exist.
void derive_name(char (&file)[kNameSize], const std::string& name_part) {
  std::string text = file;
  const char* at = strcasestr(file, kPlaceholder);
  if (!at) return;
  text.erase(static_cast<std::size_t>(at - file), sizeof kPlaceholder - 1);
  text.insert(0, name_part);
  text = platform::existing_name(text);
  if (text.size() >= kNameSize) return;
  std::memcpy(file, text.c_str(), text.size() + 1);
}

// Adapts the record and key lengths to the record length stored in the .D01 file. A file
// that cannot be opened changes nothing; a short header or a length that gives a path
// width outside 1 to 130 is refused.
int adapt_sizes() {
  const int fd = fio::open_regular_file(db_tables[TABLE_MAIN].record_file, O_RDONLY);
  if (fd < 0) return BASE_OK;
  std::uint8_t header[kRecordHeaderSize];
  const ssize_t got = fio::read_at(fd, header, sizeof header, 0);
  fio::close_file(fd);
  if (got != static_cast<ssize_t>(sizeof header)) return BASE_BAD_HISTORY;

  const int stored = fio::get16(header + 8);
  const int width = stored - kPathOffset - 1;
  if (width < 1 || width > kMaxPathWidth) return BASE_BAD_HISTORY;
  const auto d = static_cast<std::int16_t>(db_tables[TABLE_MAIN].record_length - stored);
  db_tables[TABLE_MAIN].record_length = static_cast<std::int16_t>(stored);
  db_tables[TABLE_COMMENTS].record_length -= d;
  db_tables[TABLE_MAIN].key_lengths[0] -= d;
  db_tables[TABLE_MAIN].key_lengths[1] -= d;
  db_tables[TABLE_COMMENTS].key_lengths[0] -= d;
  path_width = static_cast<std::int16_t>(width);
  return BASE_OK;
}

}  // namespace

void derive_history_file_names(const char* name) {
  const char* dot = std::strchr(name, '.');
  const std::string name_part(name, dot ? static_cast<std::size_t>(dot - name) : std::strlen(name));
  for (int t = 0; t < 3; ++t) derive_name(db_tables[t].record_file, name_part);
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < kMaxIndexes && db_tables[t].key_lengths[i] != 0; ++i) {
      derive_name(db_tables[t].index_files[i], name_part);
    }
  }
}

int check_base_file(char* name, HistoryAccess access) {
  path_width = kMaxPathWidth;
  strip_directory(name);

  std::string text;
  bool cut = false;
  // The name stays as typed; the file may have it in other letter case.
  const int readable = read_base_file(platform::existing_name(name).c_str(), text, cut);
  if (readable != BASE_OK) return readable;
  Lines lines(std::move(text), cut);
  std::string line;
  bool valid = lines.next(line) && header_matches(line);
  if (!valid) valid = lines.next(line) && header_matches(line);
  if (!valid) return BASE_NO_HEADER;

  derive_history_file_names(name);
  switch (lock_history(access)) {
    case LOCK_IN_USE:
      return BASE_IN_USE;
    case LOCK_FAILED:
      return BASE_LOCK_FAILED;
    default:
      return adapt_sizes();
  }
}
