// Soak: random keys into qvnote on the memory backend over a 20,000-event history: moves,
// view modes, deletes, record views with edits stored by F10, the options form with random
// patterns, help. Every few hundred keys the page is compared with what an independent
// filter of the stored records says it should show, and every index passes the tree
// checker and holds exactly the records; at the end the history checks. QV_SOAK_KEYS sets
// the number of keys (default 10,000), QV_SOAK_SEED the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/table/table.h"
#include "engine/tree/index_check.h"
#include "engine/tree/index_lookup.h"
#include "logdb/log_tables.h"
#include "qvnote/browse_list.h"
#include "qvnote/startup.h"
#include "tests/qvnote/qvnote_fixture.h"
#include "tests/robustness/fault_files.h"
#include "tests/support/quit_double.h"

namespace qvnote {

namespace {

constexpr std::size_t kCommentLength = sizeof(comment_record);  // path width 130
constexpr std::size_t kMainLength = sizeof(main_record);
constexpr long kCheckEvery = 300;

long env_number(const char* name, long fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtol(value, nullptr, 10) : fallback;
}

std::string text_of(const char* field, std::size_t width) {
  return std::string(field, width);
}

// A stored comment record with its address and its .X21 key (name, extension, path, date,
// time: the fixed-width fields side by side).
struct Stored {
  RecAddr address;
  comment_record record;
  std::string key;
};

bool signed_less(const std::string& a, const std::string& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const auto x = static_cast<signed char>(a[i]), y = static_cast<signed char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string list_key(const comment_record& r) {
  return text_of(r.file_name, 8) + text_of(r.file_ext, 3) + text_of(r.path, kMaxPathWidth) +
         text_of(r.log_date, 8) + text_of(r.log_time, 6);
}

std::string event_key(const char* record, std::size_t path_offset) {
  return text_of(record, 29) + text_of(record + path_offset, kMaxPathWidth);
}

// The live records of the Comments Database in list order, read from the file itself.
std::vector<Stored> stored_comments() {
  const std::vector<std::uint8_t> bytes = file_bytes("BASE.D02");
  std::vector<Stored> records;
  RecAddr a = 1;
  for (std::size_t at = kRecordHeaderSize; at + kCommentLength <= bytes.size();
       at += kCommentLength, ++a) {
    if (bytes[at] == 0xFF) continue;
    Stored s{a, {}, {}};
    std::memcpy(&s.record, &bytes[at], kCommentLength);
    s.key = list_key(s.record);
    records.push_back(s);
  }
  std::sort(records.begin(), records.end(),
            [](const Stored& x, const Stored& y) { return signed_less(x.key, y.key); });
  return records;
}

// The change type of every Main Database event, by its date, time, name, extension, path.
std::map<std::string, char> change_types() {
  const std::vector<std::uint8_t> bytes = file_bytes("BASE.D01");
  std::map<std::string, char> types;
  for (std::size_t at = kRecordHeaderSize; at + kMainLength <= bytes.size(); at += kMainLength) {
    const auto* m = reinterpret_cast<const main_record*>(&bytes[at]);
    if (bytes[at] != 0xFF) types[event_key(&m->log_date[0], 70)] = m->change_type;
  }
  return types;
}

// The filter rules, written afresh: "*" passes the rest, "?" any one character, any other
// character must match; in the path a blank where the field has a blank passes the rest.
bool field_matches(const char* pattern, const char* field, int width, bool blank_ends) {
  for (int i = 0; i < width; ++i) {
    if (pattern[i] == '*') return true;
    if (pattern[i] == '?') continue;
    if (blank_ends && pattern[i] == ' ' && field[i] == ' ') return true;
    if (pattern[i] != field[i]) return false;
  }
  return true;
}

bool passes(const comment_record& r, const ListFilter& f) {
  return std::memcmp(r.log_date, f.from_date, 8) >= 0 &&
         std::memcmp(r.log_date, f.to_date, 8) <= 0 &&
         field_matches(f.name_pattern, r.file_name, 8, false) &&
         field_matches(f.ext_pattern, r.file_ext, 3, false) &&
         field_matches(f.path_pattern, r.path, path_width, true);
}

class SoakTest : public QvnoteTest {
 protected:
  std::mt19937 random_{static_cast<std::uint32_t>(env_number("QV_SOAK_SEED", 1))};
  long keys_pushed_ = 0;
  std::map<std::string, long> actions_;

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  void push(int key) {
    keys->push_key(key);
    ++keys_pushed_;
  }
  void push_text(const std::string& text) {
    keys->push_text(text);
    keys_pushed_ += static_cast<long>(text.size());
  }
  std::string random_text(int max) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij0123456789 .,-";
    std::string s(static_cast<std::size_t>(1 + pick(max)), ' ');
    for (char& c : s) c = kChars[pick(sizeof kChars - 1)];
    return s;
  }
  static std::string padded(std::string s, std::size_t width) {
    s.resize(width, ' ');
    return s;
  }

  // Runs one action of the list: its keys pushed, then the list's key handler once.
  void act(const std::vector<Stored>& sample) {
    static const int kMoves[] = {tw::KEY_UP,   tw::KEY_DOWN, tw::KEY_PGUP,
                                 tw::KEY_PGDN, tw::KEY_HOME, tw::KEY_END};
    // An empty page takes only F3 (other keys are ignored): mostly new options then.
    const int roll = browse_page.markers[0] ? pick(100) : pick(3) == 0 ? 0 : 90;
    if (roll < 55) {
      ++actions_["move"];
      push(kMoves[pick(6)]);
    } else if (roll < 65) {
      ++actions_["view mode"];
      push(pick(2) ? tw::KEY_LEFT : tw::KEY_RIGHT);
    } else if (roll < 67) {
      ++actions_["delete in the list"];
      push(tw::KEY_F5);
    } else if (roll < 89) {
      record_view_keys();
    } else if (roll < 93) {
      options_keys(sample);
    } else if (roll < 96) {
      ++actions_["help"];
      // The help key runs inside the list's key read, which then waits for the next key.
      push(tw::KEY_F1);
      keys->push_pause();
      push(tw::KEY_ESC);
      push(kMoves[pick(6)]);
    } else {
      ++actions_["other key"];
      push(pick(2) ? tw::key_for_char('x') : tw::KEY_F2);
    }
    handle_browse_key();
    ASSERT_EQ(keys->keys_left(), 0) << "every key of the action was taken";
  }

  // Enter, then edits, stores, moves and now and then a delete in the view, then Esc.
  void record_view_keys() {
    static const int kViewMoves[] = {tw::KEY_PGDN, tw::KEY_PGUP, tw::KEY_HOME, tw::KEY_END,
                                     tw::KEY_DOWN, tw::KEY_UP,   tw::KEY_TAB};
    ++actions_["record view"];
    push(tw::KEY_ENTER);
    keys->push_pause();
    for (int n = 1 + pick(8); n > 0; --n) {
      const int roll = pick(100);
      if (roll < 40) {
        push_text(random_text(20));
      } else if (roll < 65) {
        ++actions_["F10 in the view"];
        push(tw::KEY_F10);
      } else if (roll < 68) {
        ++actions_["F5 in the view"];
        push(tw::KEY_F5);
      } else {
        push(kViewMoves[pick(7)]);
      }
    }
    push(tw::KEY_ESC);
  }

  // The options form with patterns made from a record of the history, or the defaults.
  void options_keys(const std::vector<Stored>& sample) {
    ++actions_["options"];
    const comment_record& r =
        sample[static_cast<std::size_t>(pick(static_cast<int>(sample.size())))].record;
    const std::string name = text_of(r.file_name, 8), ext = text_of(r.file_ext, 3);
    const std::string bare = name.substr(0, name.find(' '));
    const std::string path = text_of(r.path, 64);
    const std::string bare_path = path.substr(0, path.find(' '));
    const std::string date = text_of(r.log_date, 8);
    const std::string mmddyyyy = date.substr(4, 4) + date.substr(0, 4);
    std::string file, line1 = "*", from = "00000000", to = "99999999";
    switch (pick(7)) {
      case 0:
        file = "*.*";
        break;
      case 1:
        file = bare + ".*";
        break;
      case 2:
        file = bare.substr(0, 1) + "*.*";
        break;
      case 3:
        file = "*." + ext.substr(0, ext.find(' '));
        break;
      case 4:
        file = bare.substr(0, 2) + "??*.?*";
        break;
      case 5:
        file = "*";
        break;
      default:
        file = random_text(12);
        break;
    }
    switch (pick(5)) {
      case 0:
        line1 = bare_path;
        break;
      case 1:
        line1 = bare_path.substr(0, bare_path.size() / 2) + "*";
        break;
      case 2:
        line1 = "\\*";
        break;
      default:
        break;
    }
    if (pick(3) == 0) from = mmddyyyy;
    if (pick(3) == 0) to = mmddyyyy;
    push(tw::KEY_F3);
    keys->push_pause();
    push_text(padded(file, 12));
    push(tw::KEY_TAB);
    push_text(padded(line1, 65));
    push(tw::KEY_TAB);
    push_text(std::string(65, ' '));
    push(tw::KEY_TAB);
    push_text(from);
    push(tw::KEY_TAB);
    push_text(to);
    push(pick(5) == 0 ? tw::KEY_ESC : tw::KEY_F10);
  }

  // The page against the stored records, the screen against the page, the indexes.
  void check_page() {
    const std::vector<Stored> all = stored_comments();
    const std::map<std::string, char> types = change_types();
    std::vector<const Stored*> matching;
    for (const Stored& s : all) {
      if (passes(s.record, list_filter)) matching.push_back(&s);
    }
    int used = 0;
    while (used < kPageRows && browse_page.markers[used]) ++used;
    for (int r = used; r < kPageRows; ++r) {
      ASSERT_FALSE(browse_page.markers[r]) << "rows in use run from row 0";
      EXPECT_EQ(text(kFirstListRow + r, 0, 80), std::string(80, ' ')) << "empty row " << r;
    }
    if (used == 0) {
      EXPECT_TRUE(matching.empty()) << "an empty page with " << matching.size() << " matches";
      return;
    }
    const std::string first = list_key(browse_page.rows[0]);
    auto at = std::find_if(matching.begin(), matching.end(),
                           [&](const Stored* s) { return s->key == first; });
    ASSERT_NE(at, matching.end()) << "row 0 holds a record that passes the filter";
    const std::size_t j = static_cast<std::size_t>(at - matching.begin());
    ASSERT_LE(j + static_cast<std::size_t>(used), matching.size());
    if (used < kPageRows) {
      EXPECT_TRUE(j == 0 && j + used == matching.size()) << "a short page shows every match";
    }
    if (text(5, 20, 23) == "*** Top Of Database ***") {
      EXPECT_EQ(j, 0u) << "the top marker on a page that starts at the first match";
    }
    if (text(23, 20, 23) == "*** End Of Database ***") {
      EXPECT_EQ(j + used, matching.size()) << "the end marker on a page that ends at the last";
    }
    const int mode = browse_page.view_mode;
    for (int r = 0; r < used; ++r) {
      SCOPED_TRACE("page row " + std::to_string(r));
      const comment_record& want = matching[j + static_cast<std::size_t>(r)]->record;
      EXPECT_EQ(std::memcmp(&browse_page.rows[r], &want, kCommentLength), 0)
          << "the next matching record, as stored";
      const int row = kFirstListRow + r;
      auto type = types.find(event_key(want.log_date, 741));
      const char c = type == types.end() ? ' ' : type->second;
      EXPECT_EQ(text(row, 0, 3), c == 'C' ? "Chg" : c == 'D' ? "Del" : "   ");
      EXPECT_EQ(text(row, 4, 8), text_of(want.file_name, 8));
      EXPECT_EQ(text(row, 13, 3), text_of(want.file_ext, 3));
      if (mode == 0) {
        EXPECT_EQ(text(row, 37, 43), text_of(want.path, 43));
      } else {
        EXPECT_EQ(text(row, 19, 61), text_of(want.comment_lines[mode - 1], 61));
      }
    }
    check_indexes(all);
  }

  // Every index passes the tree checker; .X21 holds exactly the stored records, in order.
  void check_indexes(const std::vector<Stored>& all) {
    for (int t = 0; t < 3; ++t) {
      for (int n = 0; n < db_index_count(t); ++n) {
        std::string problem;
        std::vector<IndexEntry> entries;
        ASSERT_TRUE(ix_check(db_state[t].index_handles[n], problem, &entries))
            << "table " << t << " index " << n + 1 << ": " << problem;
        if (t != TABLE_COMMENTS) continue;
        ASSERT_EQ(entries.size(), all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
          ASSERT_EQ(entries[i].address, all[i].address) << "entry " << i;
        }
      }
    }
  }
};

TEST_F(SoakTest, RandomKeysKeepPageAndIndexesRight) {
  const long wanted = env_number("QV_SOAK_KEYS", 10000);
  make_history("--events 20000 --seed 33 --missing-comments 50");
  const std::vector<Stored> sample = stored_comments();
  start_list();
  long checks = 0;
  long next_check = kCheckEvery;
  while (keys_pushed_ < wanted && !HasFatalFailure()) {
    act(sample);
    if (keys_pushed_ >= next_check) {
      check_page();
      ++checks;
      next_check = keys_pushed_ + kCheckEvery;
    }
  }
  check_page();
  EXPECT_EQ(close_and_check(), "");
  std::printf("[ soak     ] %ld keys, %ld checks, %zu comment records left\n", keys_pushed_,
              checks + 1, stored_comments().size());
  for (const auto& [what, n] : actions_) std::printf("[ soak     ]   %-20s %ld\n", what.c_str(), n);
}

}  // namespace

}  // namespace qvnote
