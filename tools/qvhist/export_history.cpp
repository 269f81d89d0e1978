// Exports a history for spreadsheets and other tools: every event with its comment lines,
// the Main Database joined with the Comments Database on the .X11 key, as CSV or JSON lines
// in UTF-8. Reads the record files only, so a history whose indexes are stale exports too.
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/records/record_file.h"
#include "engine/table/table.h"
#include "logdb/log_tables.h"
#include "tools/qvhist/history.h"

namespace {

constexpr const char* kEventAndComment = "event and comment";
constexpr const char* kEventOnly = "event without comment";
constexpr const char* kCommentOnly = "comment without event";
constexpr const char* kDuplicateEvent = "duplicate event";
constexpr const char* kDuplicateComment = "duplicate comment";

// The .X11 key of a record: path, name, extension, date and time, as the table layer builds
// it. A comment's key fields are laid out as in a main record.
std::string join_key(const main_record& m) {
  std::uint8_t key[kKeyBufferSize];
  db_build_key(TABLE_MAIN, 1, reinterpret_cast<const std::uint8_t*>(&m), key);
  return std::string(reinterpret_cast<const char*>(key), static_cast<std::size_t>(kKeyBufferSize));
}

std::string join_key(const comment_record& c) {
  main_record m{};
  std::memcpy(m.log_date, c.log_date, offsetof(main_record, reserved1));
  std::memcpy(m.path, c.path, sizeof m.path);
  return join_key(m);
}

// One record file, open for reading record by record.
class RecordReader {
 public:
  ~RecordReader() {
    if (handle_ != -1) df_close(handle_);
  }
  // False with a message on err when the file cannot be used.
  bool open(int t, std::FILE* err) {
    const TableDescriptor& d = db_tables[t];
    handle_ = df_open(d.record_file);
    if (handle_ == -1) {
      std::fprintf(err, "qvhist: cannot open %s: %s\n", d.record_file, record_open_problem());
      return false;
    }
    if (df_slots[handle_].header.record_length != d.record_length) {
      std::fprintf(err, "qvhist: %s has records of %d bytes, the table's are %d\n", d.record_file,
                   df_slots[handle_].header.record_length, d.record_length);
      return false;
    }
    return true;
  }
  RecAddr end() const { return df_slots[handle_].header.next_record; }
  // Reads record a into bytes (as large as the widest record); false when it is freed.
  bool read(RecAddr a, std::uint8_t* bytes) const {
    df_read(handle_, a, bytes);
    return !freed_record(bytes);
  }
  // read for records in address order.
  bool read_next(RecAddr a, std::uint8_t* bytes) const {
    df_read_ahead(handle_, a, bytes);
    return !freed_record(bytes);
  }

 private:
  int handle_ = -1;
};

// What the join knows of one .X11 key.
struct KeyUse {
  RecAddr comment = 0;  // the first comment record with the key
  bool has_event = false;
};

// One exported row: an event, a comment or both.
struct Row {
  const char* match;
  RecAddr main_address = 0, comment_address = 0;
  const main_record* event = nullptr;
  const comment_record* comment = nullptr;
};

struct RowTexts {
  std::string date, time, name, ext, path, change;
  std::string lines[kCommentLines];
};

RowTexts texts_of(const Row& row) {
  RowTexts t;
  auto text = [](const char* field, int width) {
    return printable(reinterpret_cast<const std::uint8_t*>(field), width);
  };
  // The key fields are equal in both records; the event's are taken when there is one.
  const char* date = row.event ? row.event->log_date : row.comment->log_date;
  const char* time = row.event ? row.event->log_time : row.comment->log_time;
  const char* name = row.event ? row.event->file_name : row.comment->file_name;
  const char* ext = row.event ? row.event->file_ext : row.comment->file_ext;
  const char* path = row.event ? row.event->path : row.comment->path;
  t.date = text(date, 8);
  t.time = text(time, 6);
  t.name = text(name, 8);
  t.ext = text(ext, 3);
  t.path = text(path, path_width);
  if (row.event) t.change = text(&row.event->change_type, 1);
  if (row.comment) {
    for (int k = 0; k < kCommentLines; ++k) {
      t.lines[k] = text(row.comment->comment_lines[k], kCommentLineWidth);
    }
  }
  return t;
}

// RFC 4180: a field with a comma, a quote or a line break is quoted, quotes doubled.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string address_text(RecAddr a, const char* none) {
  return a == 0 ? none : std::to_string(a);
}

void write_csv_heading(std::FILE* out) {
  std::string heading =
      "match,main_record,comment_record,log_date,log_time,file_name,file_ext,path,change_type";
  for (int k = 1; k <= kCommentLines; ++k) heading += ",line_" + std::to_string(k);
  std::fprintf(out, "%s\r\n", heading.c_str());
}

void write_csv_row(const Row& row, std::FILE* out) {
  const RowTexts t = texts_of(row);
  std::string line = csv_field(row.match);
  for (const std::string& cell :
       {address_text(row.main_address, ""), address_text(row.comment_address, ""), t.date, t.time,
        t.name, t.ext, t.path, t.change}) {
    line += ',';
    line += csv_field(cell);
  }
  for (const std::string& l : t.lines) {
    line += ',';
    line += csv_field(l);
  }
  std::fprintf(out, "%s\r\n", line.c_str());
}

void write_json_row(const Row& row, std::FILE* out) {
  const RowTexts t = texts_of(row);
  std::string line =
      "{\"match\":" + json_string(row.match) +
      ",\"main_record\":" + address_text(row.main_address, "null") +
      ",\"comment_record\":" + address_text(row.comment_address, "null") +
      ",\"log_date\":" + json_string(t.date) + ",\"log_time\":" + json_string(t.time) +
      ",\"file_name\":" + json_string(t.name) + ",\"file_ext\":" + json_string(t.ext) +
      ",\"path\":" + json_string(t.path) +
      ",\"change_type\":" + (row.event ? json_string(t.change) : "null") + ",\"comment_lines\":";
  if (row.comment) {
    line += "[";
    for (int k = 0; k < kCommentLines; ++k) {
      if (k > 0) line += ',';
      line += json_string(t.lines[k]);
    }
    line += "]";
  } else {
    line += "null";
  }
  std::fprintf(out, "%s}\n", line.c_str());
}

}  // namespace

int export_history(const std::string& base, ExportFormat format, std::FILE* out, std::FILE* err) {
  if (!load_history_names(base, err, HistoryAccess::shared)) return 1;
  const HistoryRelease release;
  RecordReader events, comments;
  if (!events.open(TABLE_MAIN, err) || !comments.open(TABLE_COMMENTS, err)) return 1;
  auto write_row = format == ExportFormat::kCsv ? write_csv_row : write_json_row;
  if (format == ExportFormat::kCsv) write_csv_heading(out);

  // The first comment record of each key; later ones with the same key are duplicates,
  // which a rebuild leaves out of the comment index.
  std::unordered_map<std::string, KeyUse> keys;
  std::vector<bool> duplicate_comment(static_cast<std::size_t>(comments.end()), false);
  comment_record c{};
  for (RecAddr a = 1; a < comments.end(); ++a) {
    if (!comments.read_next(a, reinterpret_cast<std::uint8_t*>(&c))) continue;
    KeyUse& use = keys[join_key(c)];
    if (use.comment == 0) {
      use.comment = a;
    } else {
      duplicate_comment[static_cast<std::size_t>(a)] = true;
    }
  }

  main_record m{};
  for (RecAddr a = 1; a < events.end(); ++a) {
    if (!events.read_next(a, reinterpret_cast<std::uint8_t*>(&m))) continue;
    KeyUse& use = keys[join_key(m)];
    Row row{kEventOnly, a, 0, &m, nullptr};
    if (use.has_event) {
      row.match = kDuplicateEvent;
    } else if (use.comment != 0) {
      comments.read(use.comment, reinterpret_cast<std::uint8_t*>(&c));
      row = Row{kEventAndComment, a, use.comment, &m, &c};
    }
    use.has_event = true;
    write_row(row, out);
  }

  for (RecAddr a = 1; a < comments.end(); ++a) {
    if (!comments.read_next(a, reinterpret_cast<std::uint8_t*>(&c))) continue;
    if (duplicate_comment[static_cast<std::size_t>(a)]) {
      write_row(Row{kDuplicateComment, 0, a, nullptr, &c}, out);
    } else if (!keys.find(join_key(c))->second.has_event) {
      write_row(Row{kCommentOnly, 0, a, nullptr, &c}, out);
    }
  }
  if (std::fflush(out) != 0 || std::ferror(out)) {
    std::fprintf(err, "qvhist: the export could not be written\n");
    return 1;
  }
  return 0;
}
