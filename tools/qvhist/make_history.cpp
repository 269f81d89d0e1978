// Makes a sample history: a base file and its three record files with realistic, seeded
// contents, then the four indexes built from the records as a rebuild builds them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/records/file_io.h"
#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "logdb/base_file.h"
#include "logdb/log_tables.h"
#include "platform/platform.h"
#include "tools/qvhist/history.h"

namespace {

// splitmix64: small, fast and the same on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 to n - 1.
  long below(long n) { return static_cast<long>(next() % static_cast<std::uint64_t>(n)); }
  long between(long low, long high) { return low + below(high - low + 1); }
  bool chance(int percent) { return below(100) < percent; }
  template <typename T, std::size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(static_cast<long>(N))];
  }

 private:
  std::uint64_t state_;
};

const char* const kDirectories[] = {
    "DOS",    "WINDOWS",  "SYSTEM",  "WP51",     "DOCS",     "LOTUS",   "123",     "DBASE",
    "DATA",   "UTIL",     "NORTON",  "PROJECTS", "LEDGER",   "SRC",     "INCLUDE", "LIB",
    "BIN",    "TEMP",     "GAMES",   "MAIL",     "ARCHIVE",  "CLIENTS", "1993",    "REPORTS",
    "TC",     "BORLANDC", "PCTOOLS", "FOXPRO",   "ACCOUNTS", "PAYROLL", "LETTERS", "MEMOS",
    "BACKUP", "QEMM",     "MOUSE",   "NETWORK",  "EXCEL",    "WINWORD", "SALES",   "TAXES"};
// Code page 437: B\x9AR0 is BÜRO, \x8ENDERUNG ÄNDERUNG, R\x90SUM\x90S RÉSUMÉS and so on.
const char* const kHighDirectories[] = {"B\x9ARO", "\x8ENDERUNG",   "R\x90SUM\x90S",
                                        "A\xA5OS", "F\x99RS\x8ELJ", "KUND\x8E"};
const char* const kStems[] = {
    "REPORT",  "BUDGET", "LETTER", "INVOICE", "CONFIG", "AUTOEXEC", "COMMAND", "README",
    "INSTALL", "SETUP",  "MAIN",   "UTIL",    "LEDGER", "PAYROLL",  "CLIENTS", "MEMO",
    "NOTES",   "SALES",  "TAXES",  "SCHED",   "INVENT", "ORDERS",   "PRICES",  "STAFF",
    "BACKUP",  "DRIVER", "MOUSE",  "HIMEM",   "EMM386", "WIN",      "PROGMAN", "SYSTEM"};
const char* const kHighStems[] = {"M\x9ALLER", "R\x90SUM\x90", "\x80\x41",
                                  "A\xA5OS",   "B\x91R",       "F\x94RSTER"};
const char* const kExtensions[] = {"TXT", "DOC", "EXE", "COM", "BAT", "SYS", "DBF", "NDX",
                                   "WK1", "C",   "H",   "OBJ", "LIB", "BAK", "INI", "DAT",
                                   "PAS", "ASM", "ZIP", "PCX", "HLP", "CFG", "LOG", ""};
const char* const kComments[] = {"Changed the printer setup for the new LaserJet",
                                 "Year-end figures entered by accounting",
                                 "Restored from the Friday backup tape",
                                 "New release 2.1 from the vendor, see invoice 4471",
                                 "Edited by J. Morgan - added the third quarter totals",
                                 "Virus scan clean after the update",
                                 "Removed old entries before archiving",
                                 "DO NOT DELETE - needed for the audit",
                                 "Modem init string changed to ATZ&F1",
                                 "Updated PATH to include C:\\UTIL",
                                 "Temporary file left behind by the installer",
                                 "Compiled with the new library version",
                                 "Client address list merged with the mailing list",
                                 "Backup copy made before editing",
                                 "Changed by the network install, check with support",
                                 "Rolled back to the previous version on request"};

struct Date {
  int year, month, day;
};

// Civil date of a day number counted from 1970-01-01.
Date civil_from_days(long z) {
  z += 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {static_cast<int>(yoe + era * 400 + (month <= 2)), month, day};
}

constexpr long kFirstDay = 7306;  // 1990-01-02

struct Stamp {
  long day;
  long second;  // of the day
  std::string date() const {
    Date d = civil_from_days(day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d%02d%02d", d.year, d.month, d.day);
    return text;
  }
  std::string time() const {
    char text[64];
    std::snprintf(text, sizeof text, "%02ld%02ld%02ld", second / 3600, second / 60 % 60,
                  second % 60);
    return text;
  }
};

struct FileEntry {
  int directory;
  std::string name, ext;
  char state = 0;  // 0 never seen, 'P' present, 'D' deleted
  long size;
};

// Copies text into a field of width characters, blank-padded, with its NUL after them.
void set_field(char* field, int width, const std::string& text) {
  std::size_t n = std::min(text.size(), static_cast<std::size_t>(width));
  std::memset(field, ' ', static_cast<std::size_t>(width));
  std::memcpy(field, text.data(), n);
  field[width] = '\0';
}

// The base file's header line: ':' at 28 and 31, '/' at 42 and 45, '.' at 66.
std::string header_line(const Stamp& start) {
  Date d = civil_from_days(start.day);
  char line[128];
  std::snprintf(line, sizeof line,
                "THE VANTARELL  STARTED AT %02ld:%02ld:%02ld DATE %02d/%02d/%04d SCANNED DRIVE "
                "C. LOG OF FILE CHANGES",
                start.second / 3600, start.second / 60 % 60, start.second % 60, d.month, d.day,
                d.year);
  return line;
}

// The records of one new record file, gathered and appended in large batches (df_append).
// A record's address is known when it is gathered: nothing else adds to the file meanwhile.
class RecordBatch {
 public:
  // A file that did not open takes nothing, as df_alloc takes nothing for it.
  void open(int handle) {
    if (!df_valid_handle(handle)) return;
    handle_ = handle;
    length_ = static_cast<std::size_t>(df_slots[handle].header.record_length);
    next_ = df_slots[handle].header.next_record;
    bytes_.reserve(kBatchBytes);
  }
  RecAddr add(const std::uint8_t* record) {
    if (length_ == 0) return 0;
    if (bytes_.size() + length_ > kBatchBytes) flush();
    bytes_.insert(bytes_.end(), record, record + length_);
    return next_++;
  }
  void flush() {
    if (bytes_.empty()) return;
    df_append(handle_, bytes_.data(), static_cast<std::int32_t>(bytes_.size() / length_));
    bytes_.clear();
  }

 private:
  static constexpr std::size_t kBatchBytes = 4u << 20;
  int handle_ = -1;
  std::size_t length_ = 0;
  RecAddr next_ = 1;
  std::vector<std::uint8_t> bytes_;
};

class HistoryMaker {
 public:
  explicit HistoryMaker(const MakeOptions& options) : o_(options), random_(options.seed) {}
  void make_population();
  void write_records();
  void free_records();
  Stamp first_run() const { return first_run_; }

 private:
  std::string make_directory(bool high);
  std::string exact_width_directory() const;
  void write_event(long event, const Stamp& stamp);
  void fill_main(main_record& m, const FileEntry& f, const Stamp& stamp, char change);
  // K distinct numbers below n, in random order.
  std::vector<long> distinct(long k, long n);

  const MakeOptions& o_;
  Random random_;
  std::vector<std::string> directories_;
  std::vector<FileEntry> files_;
  std::vector<char> dup_after_, no_comment_;
  std::vector<RecAddr> written_[3];
  int handles_[3] = {-1, -1, -1};
  RecordBatch batches_[3];
  Stamp first_run_{kFirstDay, 0};
};

std::string HistoryMaker::make_directory(bool high) {
  std::string path;
  long depth = random_.between(1, 4);
  for (long i = 0; i < depth; ++i) {
    path += '\\';
    path += high && random_.chance(8) ? random_.pick(kHighDirectories) : random_.pick(kDirectories);
  }
  return path;
}

// A directory of exactly path_width characters, not ending in a separator.
std::string HistoryMaker::exact_width_directory() const {
  std::string path;
  for (std::size_t i = 0; path.size() < static_cast<std::size_t>(o_.path_width); ++i) {
    path += '\\';
    path += kDirectories[(i * 7) % std::size(kDirectories)];
  }
  path.resize(static_cast<std::size_t>(o_.path_width));
  if (path.size() > 1 && path.back() == '\\') path.back() = 'X';
  return path;
}

void HistoryMaker::make_population() {
  long directory_count = std::clamp(o_.events / 20, 20L, 2000L);
  directories_.push_back("\\");
  directories_.push_back(exact_width_directory());
  while (static_cast<long>(directories_.size()) < directory_count) {
    std::string d = make_directory(o_.high_bytes);
    if (d.size() > static_cast<std::size_t>(o_.path_width))
      d.resize(static_cast<std::size_t>(o_.path_width));
    directories_.push_back(d);
  }
  long file_count = std::max(10L, o_.events / 6 + 1);
  files_.reserve(static_cast<std::size_t>(file_count));
  for (long i = 0; i < file_count; ++i) {
    FileEntry f;
    // Few directories hold most files: the square skews the choice to the first ones.
    long r = random_.below(directory_count);
    f.directory = static_cast<int>(r * r / directory_count);
    f.name = o_.high_bytes && random_.chance(10) ? random_.pick(kHighStems) : random_.pick(kStems);
    if (random_.chance(50)) f.name += std::to_string(random_.below(100));
    f.name.resize(std::min<std::size_t>(f.name.size(), 8));
    f.ext = random_.pick(kExtensions);
    f.size = random_.between(12, 2000000);
    files_.push_back(f);
  }
  dup_after_.assign(static_cast<std::size_t>(o_.events), 0);
  for (long e : distinct(o_.dup_main, o_.events)) dup_after_[static_cast<std::size_t>(e)] = 1;
  no_comment_.assign(static_cast<std::size_t>(o_.events), 0);
  for (long e : distinct(o_.missing_comments, o_.events)) {
    no_comment_[static_cast<std::size_t>(e)] = 1;
  }
  first_run_.second = random_.between(7 * 3600, 9 * 3600);
}

std::vector<long> HistoryMaker::distinct(long k, long n) {
  k = std::min(k, n);
  std::vector<long> all(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) all[static_cast<std::size_t>(i)] = i;
  for (long i = 0; i < k; ++i) {
    std::swap(all[static_cast<std::size_t>(i)],
              all[static_cast<std::size_t>(random_.between(i, n - 1))]);
  }
  all.resize(static_cast<std::size_t>(k));
  return all;
}

void HistoryMaker::fill_main(main_record& m, const FileEntry& f, const Stamp& stamp, char change) {
  std::memset(&m, 0, sizeof m);
  set_field(m.log_date, 8, stamp.date());
  set_field(m.log_time, 6, stamp.time());
  set_field(m.file_name, 8, f.name);
  set_field(m.file_ext, 3, f.ext);
  char logged[64];
  std::snprintf(logged, sizeof logged, "%10ld %s %s A---", f.size, stamp.date().c_str(),
                stamp.time().c_str());
  set_field(m.reserved1, 38, logged);
  m.change_type = change;
  m.reserved2 = 'C';
  set_field(m.path, o_.path_width, directories_[static_cast<std::size_t>(f.directory)]);
}

void HistoryMaker::write_event(long event, const Stamp& stamp) {
  // Some files change often: the square skews the choice to the first ones.
  long n = static_cast<long>(files_.size());
  long r = random_.below(n);
  FileEntry& f = files_[static_cast<std::size_t>(r * r / n)];
  char change;
  if (f.state == 'P') {
    change = random_.chance(15) ? 'D' : 'C';
    if (change == 'C') f.size = std::max(0L, f.size + random_.between(-5000, 20000));
  } else {
    change = 'A';
  }
  f.state = change == 'D' ? 'D' : 'P';

  main_record m;
  fill_main(m, f, stamp, change);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&m);
  written_[TABLE_MAIN].push_back(batches_[TABLE_MAIN].add(bytes));
  if (dup_after_[static_cast<std::size_t>(event)]) {
    // The logging program wrote the same event twice; only its first record gets keys.
    m.change_type = change == 'C' ? 'D' : 'C';
    written_[TABLE_MAIN].push_back(batches_[TABLE_MAIN].add(bytes));
  }
  if (no_comment_[static_cast<std::size_t>(event)]) return;

  comment_record c;
  std::memset(&c, 0, sizeof c);
  std::memcpy(c.log_date, m.log_date, sizeof c.log_date);
  std::memcpy(c.log_time, m.log_time, sizeof c.log_time);
  std::memcpy(c.file_name, m.file_name, sizeof c.file_name);
  std::memcpy(c.file_ext, m.file_ext, sizeof c.file_ext);
  c.reserved[0] = ' ';
  long written = random_.chance(35) ? random_.between(1, 4) : 0;
  long first = random_.chance(80) ? 0 : random_.below(kCommentLines - 4);
  for (int k = 0; k < kCommentLines; ++k) {
    bool text = k >= first && k < first + written;
    set_field(c.comment_lines[k], kCommentLineWidth, text ? random_.pick(kComments) : "");
  }
  std::memcpy(c.path, m.path, static_cast<std::size_t>(o_.path_width) + 1);
  written_[TABLE_COMMENTS].push_back(
      batches_[TABLE_COMMENTS].add(reinterpret_cast<const std::uint8_t*>(&c)));
}

void HistoryMaker::write_records() {
  for (int t = 0; t < 3; ++t) {
    // The Main Database's file is made already, and holds the history's lock.
    if (t != TABLE_MAIN) df_create(db_tables[t].record_file, db_tables[t].record_length);
    handles_[t] = df_open(db_tables[t].record_file);
    batches_[t].open(handles_[t]);
  }
  Stamp stamp = first_run_;
  long event = 0;
  while (event < o_.events) {
    // One run of the logging program: a disk-space record per drive, then its events.
    disk_space_record d;
    for (char drive : {'C', 'D'}) {
      if (drive == 'D' && !random_.chance(30)) continue;
      std::memset(&d, 0, sizeof d);
      set_field(d.log_date, 8, stamp.date());
      set_field(d.log_time, 6, stamp.time());
      set_field(d.key_char, 1, std::string(1, drive));
      set_field(d.reserved, 11, std::to_string(random_.between(1000000, 90000000000L)));
      written_[TABLE_DISK_SPACE].push_back(
          batches_[TABLE_DISK_SPACE].add(reinterpret_cast<const std::uint8_t*>(&d)));
    }
    // Runs grow with the history, which then spans some fifteen years at most.
    long mean = std::max(20L, o_.events / 4000);
    long run = std::min(random_.between(mean / 4 + 1, mean * 7 / 4), o_.events - event);
    for (long i = 0; i < run; ++i, ++event) {
      stamp.second += random_.between(1, 3);
      write_event(event, stamp);
    }
    stamp.day += random_.chance(70) ? 1 : random_.between(2, 3);
    stamp.second = random_.between(7 * 3600, 9 * 3600);
  }
  for (RecordBatch& batch : batches_) batch.flush();
}

void HistoryMaker::free_records() {
  for (int t = 0; t < 3; ++t) {
    const std::vector<RecAddr>& addresses = written_[t];
    for (long i : distinct(o_.freed, static_cast<long>(addresses.size()))) {
      df_free(handles_[t], addresses[static_cast<std::size_t>(i)]);
    }
    df_close(handles_[t]);
  }
}

}  // namespace

int make_history(const MakeOptions& options, std::FILE* err) {
  if (options.path_width < 1 || options.path_width > kMaxPathWidth) {
    std::fprintf(err, "qvhist: the path width must be 1 to %d\n", kMaxPathWidth);
    return 1;
  }
  // A history made from scratch is of no use half made: nothing is synced on the way.
  fio::set_syncing(false);
  auto maker = std::make_unique<HistoryMaker>(options);
  maker->make_population();

  // A base file there in other letter case is replaced, as the history files are.
  const std::string base_file = platform::existing_name(options.base);
  std::FILE* base = std::fopen(base_file.c_str(), "wb");
  if (!base) {
    std::fprintf(err, "qvhist: cannot write %s: %s\n", base_file.c_str(), std::strerror(errno));
    return 1;
  }
  std::fprintf(base, "%s\r\n", header_line(maker->first_run()).c_str());
  std::fprintf(base, "SAMPLE HISTORY OF %ld EVENTS, SEED %llu\r\n", options.events,
               static_cast<unsigned long long>(options.seed));
  std::fclose(base);

  // Derive the names (the sizes may follow an old history's file here) and lock an old
  // history, write the Main Database's file with the wanted path width, and derive again,
  // locking the new file, so that the sizes of every table follow from its stored record
  // length.
  int checked = derive_history_names(options.base, HistoryAccess::exclusive);
  if (checked != BASE_OK && checked != BASE_BAD_HISTORY) {
    report_base_check(checked, options.base, err);
    return 1;
  }
  df_create(db_tables[TABLE_MAIN].record_file,
            static_cast<std::int16_t>(sizeof(main_record) - kMaxPathWidth + options.path_width));
  if (!load_history_names(options.base, err, HistoryAccess::exclusive)) return 1;
  const HistoryRelease release;

  maker->write_records();
  maker->free_records();
  // What the records were made from is let go before the indexes take their memory.
  maker.reset();
  index_history();
  return 0;
}
