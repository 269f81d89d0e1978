// The browse list's filter judges a record by its key where it can and seeks past the keys
// that cannot pass: the rows, the screens, the current record, the index position and the
// files must end as reading every record leaves them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/table/table.h"
#include "engine/tree/index_file.h"
#include "qvnote/browse_list.h"
#include "qvnote/name_range.h"
#include "tests/qvnote/qvnote_fixture.h"
#include "textwin/textwin.h"

namespace qvnote {

namespace {

class BrowseFilterTest : public QvnoteTest {
 protected:
  bool same(const comment_record& a, const comment_record& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
  // The current record of the Comments Database, read at its address.
  comment_record current_record() {
    comment_record r{};
    db_read_number(TABLE_COMMENTS, db_state[TABLE_COMMENTS].current,
                   reinterpret_cast<std::uint8_t*>(&r));
    return r;
  }
};

TEST_F(BrowseFilterTest, AFilterOnTheNameEndsLikeReadingEveryRecord) {
  make_history("--events 3000 --seed 5");
  const std::vector<comment_record> records = comments_in_order();
  start_list();
  // A file in the middle of the list; its name leads the key, so the others are passed over
  // by their keys.
  const comment_record target = records[records.size() / 2];
  std::vector<comment_record> matching;
  for (const comment_record& r : records) {
    if (std::memcmp(r.file_name, target.file_name, 13) == 0 &&
        std::memcmp(r.path, target.path, path_width) == 0) {
      matching.push_back(r);
    }
  }
  ASSERT_LT(matching.size(), static_cast<std::size_t>(kPageRows));
  std::memcpy(list_filter.name_pattern, target.file_name, 8);
  std::memcpy(list_filter.ext_pattern, target.file_ext, 3);
  std::memcpy(list_filter.path_pattern, target.path, path_width);
  const int n = static_cast<int>(matching.size());

  // Forward to the end: the row after the matches holds the last record stepped over, which
  // is also the current record.
  show_first_page();
  ASSERT_EQ(browse_page.end_flag, 1);
  for (int r = 0; r < n; ++r) {
    EXPECT_TRUE(browse_page.markers[r]) << r;
    EXPECT_TRUE(same(browse_page.rows[r], matching[static_cast<std::size_t>(r)])) << r;
  }
  EXPECT_FALSE(browse_page.markers[n]);
  EXPECT_TRUE(same(browse_page.rows[n], records.back()));
  EXPECT_TRUE(same(current_record(), records.back()));

  // Backward to the top: the same with the first record.
  browse_page.top_flag = 0;
  browse_page.row_counter = kPageRows - 1;
  ASSERT_EQ(db_last(TABLE_COMMENTS, 1, reinterpret_cast<std::uint8_t*>(&browse_page.rows[16])), 0);
  browse_page.first_fetch = 1;
  while (browse_page.row_counter > -1 && browse_page.top_flag == 0) {
    fetch_prev_match();
    --browse_page.row_counter;
  }
  const int stop = kPageRows - 1 - n;  // the row whose backward fetch found no record
  ASSERT_GE(stop, 0);
  EXPECT_TRUE(same(browse_page.rows[stop], records.front()));
  EXPECT_TRUE(same(current_record(), records.front()));
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(same(browse_page.rows[kPageRows - n + i], matching[static_cast<std::size_t>(i)]))
        << i;
  }
  EXPECT_EQ(close_and_check(), "");
}

// A key beginning with text, NULs after it.
std::vector<std::uint8_t> key_of(const std::string& text) {
  std::vector<std::uint8_t> key(kKeyBufferSize, 0);
  std::memcpy(key.data(), text.data(), text.size());
  return key;
}

TEST(NameRangeTest, ThePrefixEndsAtTheFirstWildcard) {
  struct Case {
    const char* pattern;
    std::string prefix;
  } cases[] = {
      {"*       ", ""},         {"?BC     ", ""},         {"AB*     ", "AB"},  {"AB?D*   ", "AB"},
      {"ABC     ", "ABC     "}, {"ABCDEFGH", "ABCDEFGH"}, {"AB\0CDEFG", "AB"},
  };
  for (const Case& c : cases) {
    char pattern[9];
    std::memcpy(pattern, c.pattern, 8);  // a NUL inside included
    const NameRange range = name_range(pattern);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(range.prefix),
                          static_cast<std::size_t>(range.length)),
              c.prefix)
        << c.pattern;
  }
}

TEST(NameRangeTest, KeysCompareWithThePrefixAsSignedBytes) {
  const NameRange range = name_range("A\x90*     ");
  struct Case {
    std::string key;
    int side;
  } cases[] = {
      {"A\x90", 0}, {"A\x90XYZ", 0},  {"A\x8F", -1}, {"A\x91", 1}, {"A ", 1},
      {"A\x7F", 1}, {"\x90\x90", -1}, {"B", 1},      {"A", 1},  // the NUL that follows sorts after
                                                                // 0x90
  };
  for (const Case& c : cases) EXPECT_EQ(range_side(range, key_of(c.key).data()), c.side) << c.key;
}

TEST(NameRangeTest, TheBoundsAreTheLeastKeysOfTheRangeAndAboveIt) {
  struct Case {
    const char* pattern;
    std::string low, high;  // the bytes before the 0x80 fill; high "" when there is none
  } cases[] = {
      {"AB*     ", "AB", "AC"},
      {"A\x7F*    ", "A\x7F", "B"},  // 0x7F is the greatest byte: the one before rises
      {"A\xFF*    ", "A\xFF", std::string("A\0", 2)},  // 0xFF (-1) rises to 0x00
      {"\x7F\x7F*     ", "\x7F\x7F", ""},              // nothing lies above
      {"*       ", "", ""},
  };
  for (const Case& c : cases) {
    const NameRange range = name_range(c.pattern);
    std::uint8_t bound[kKeyBufferSize];
    range_low_key(range, bound);
    std::vector<std::uint8_t> expected(kKeyBufferSize, 0x80);
    std::memcpy(expected.data(), c.low.data(), c.low.size());
    EXPECT_EQ(std::vector<std::uint8_t>(bound, bound + kKeyBufferSize), expected) << c.pattern;
    const bool has_high = range_high_key(range, bound);
    EXPECT_EQ(has_high, !c.high.empty()) << c.pattern;
    if (!has_high) continue;
    expected.assign(kKeyBufferSize, 0x80);
    std::memcpy(expected.data(), c.high.data(), c.high.size());
    EXPECT_EQ(std::vector<std::uint8_t>(bound, bound + kKeyBufferSize), expected) << c.pattern;
    EXPECT_EQ(range_side(range, bound), 1) << c.pattern;
  }
}

// Random filters and keys, each played twice on the same history: once judging keys and
// seeking, once reading every record. After every key both must show the same.
class BrowseSeekTest : public BrowseFilterTest {
 protected:
  struct State {
    tw::ScreenImage screen;
    std::vector<std::string> rows;  // per row: marker, kind tag and record image
    std::int16_t current_row, top_flag, end_flag, first_fetch;
    RecAddr current;
    std::int32_t cur_node;
    std::int16_t cur_slot;
  };

  State state() const {
    State s{tw::screen(),
            {},
            browse_page.current_row,
            browse_page.top_flag,
            browse_page.end_flag,
            browse_page.first_fetch,
            db_state[TABLE_COMMENTS].current,
            0,
            0};
    for (int r = 0; r < kPageRows; ++r) {
      s.rows.push_back(std::string(browse_page.markers[r] ? "+" : "-") + browse_page.kind_tags[r] +
                       std::string(reinterpret_cast<const char*>(&browse_page.rows[r]),
                                   sizeof browse_page.rows[r]));
    }
    const IndexSlot& x21 = ix_slots[db_state[TABLE_COMMENTS].index_handles[0]];
    s.cur_node = x21.cur_node;
    s.cur_slot = x21.cur_slot;
    return s;
  }

  // What differs between two states, "" when nothing does.
  static std::string difference(const State& a, const State& b) {
    std::ostringstream out;
    for (int row = 0; row < tw::kRows; ++row) {
      for (int col = 0; col < tw::kCols; ++col) {
        const tw::Cell& x = a.screen.cells[row][col];
        const tw::Cell& y = b.screen.cells[row][col];
        if (x.ch != y.ch || x.attr != y.attr) {
          out << "screen row " << row << " col " << col << "; ";
          col = tw::kCols;
        }
      }
    }
    for (int r = 0; r < kPageRows; ++r) {
      if (a.rows[static_cast<std::size_t>(r)] != b.rows[static_cast<std::size_t>(r)]) {
        out << "page row " << r << "; ";
      }
    }
    if (a.current_row != b.current_row || a.top_flag != b.top_flag || a.end_flag != b.end_flag ||
        a.first_fetch != b.first_fetch) {
      out << "page flags; ";
    }
    if (a.current != b.current) out << "current record " << a.current << " / " << b.current;
    if (a.cur_node != b.cur_node || a.cur_slot != b.cur_slot) {
      out << "index position " << a.cur_node << ":" << a.cur_slot << " / " << b.cur_node << ":"
          << b.cur_slot;
    }
    return out.str();
  }

  std::map<std::string, std::string> history_files() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      files[entry.path().filename().string()] =
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return files;
  }

  void put_history_files(const std::map<std::string, std::string>& files) {
    for (const auto& [name, bytes] : files) {
      std::ofstream(dir + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
    }
  }

  // Comments whose names put keys at the edges of signed byte order, a name ended early
  // by a NUL and one in lower case; they have no Main Database record.
  void add_odd_comments() {
    const char* const names[] = {"\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F",
                                 "A\x7F      ",
                                 "A\x7F\x7F     ",
                                 "A\xFF      ",
                                 "B\0      ",
                                 "\x80       ",
                                 "\xFF\xFF      ",
                                 "report  "};
    open_history_tables();
    int serial = 0;
    for (const char* name : names) {
      for (const char* ext : {"TXT", "C  "}) {
        comment_record r{};
        std::memcpy(r.log_date, "19990101", 9);
        std::snprintf(r.log_time, sizeof r.log_time, "%06u",
                      static_cast<unsigned>(++serial) % 1000000u);
        std::memcpy(r.file_name, name, 8);
        std::memcpy(r.file_ext, ext, 4);
        for (auto& line : r.comment_lines) std::memset(line, ' ', kCommentLineWidth);
        std::memset(r.path, ' ', static_cast<std::size_t>(path_width));
        r.path[0] = '\\';
        ASSERT_EQ(db_add(TABLE_COMMENTS, reinterpret_cast<std::uint8_t*>(&r)), 0) << name;
      }
    }
    db_close();
  }

  // A random filter built around the fields of one of the records; the name pattern is
  // name when one is given.
  ListFilter random_filter(const std::vector<comment_record>& records, const char* name) {
    const comment_record& r = records[pick(records.size())];
    ListFilter f = list_filter;
    std::memcpy(f.name_pattern, r.file_name, 8);
    const int at = static_cast<int>(pick(9));
    switch (name ? 4 : pick(4)) {
      case 0:  // the whole name
        break;
      case 1:  // a prefix of it, then the rest
        if (at < 8) std::memcpy(f.name_pattern + at, "*       ", static_cast<std::size_t>(8 - at));
        break;
      case 2:  // a prefix, a "?", then the rest
        if (at < 8) f.name_pattern[at] = '?';
        if (at < 7) f.name_pattern[at + 1] = '*';
        break;
      case 3:  // every name
        std::memcpy(f.name_pattern, "*       ", 8);
        break;
      default:
        std::memcpy(f.name_pattern, name, 8);
    }
    switch (pick(4)) {
      case 0:
        std::memcpy(f.ext_pattern, r.file_ext, 3);
        break;
      case 1:
        std::memcpy(f.ext_pattern, r.file_ext, 3);
        f.ext_pattern[0] = '?';
        break;
      default:
        std::memcpy(f.ext_pattern, "*  ", 3);
    }
    std::memset(f.path_pattern, ' ', sizeof f.path_pattern - 1);
    f.path_pattern[path_width] = '\0';
    switch (pick(4)) {
      case 0:  // that directory
        std::memcpy(f.path_pattern, r.path, static_cast<std::size_t>(path_width));
        break;
      case 1: {  // the directories that begin like it
        const std::size_t length = pick(4);
        std::memcpy(f.path_pattern, r.path, length);
        f.path_pattern[length] = '*';
        break;
      }
      default:
        f.path_pattern[0] = '*';
    }
    std::memcpy(f.from_date, "00000000", 8);
    std::memcpy(f.to_date, "99999999", 8);
    if (pick(4) == 0) std::memcpy(f.from_date, r.log_date, 8);
    return f;
  }

  // Besides keys, a bare fetch forward or backward into a random row, so that the index and
  // the row are compared also where the list would rebuild the page after it.
  static constexpr int kFetchNext = -1;
  static constexpr int kFetchPrev = -2;

  struct Action {
    int key;
    std::int16_t row;  // of a bare fetch
  };

  std::vector<Action> random_actions(int count) {
    const int choices[] = {tw::KEY_PGDN, tw::KEY_PGDN, tw::KEY_PGUP, tw::KEY_PGUP, tw::KEY_DOWN,
                           tw::KEY_DOWN, tw::KEY_DOWN, tw::KEY_UP,   tw::KEY_UP,   tw::KEY_UP,
                           tw::KEY_HOME, tw::KEY_END,  tw::KEY_F5,   kFetchNext,   kFetchPrev};
    std::vector<Action> actions;
    for (int i = 0; i < count; ++i) {
      actions.push_back(
          {choices[pick(std::size(choices))], static_cast<std::int16_t>(pick(kPageRows))});
    }
    return actions;
  }

  // Plays the filter and the actions on the history as files holds it.
  std::vector<State> play(const std::map<std::string, std::string>& files, bool seek,
                          const ListFilter& filter, const std::vector<Action>& actions,
                          std::map<std::string, std::string>& files_after) {
    restart();
    put_history_files(files);
    start_list();
    list_seeks_by_name = seek;
    list_filter = filter;
    std::vector<State> states;
    show_first_page();
    states.push_back(state());
    for (const Action& a : actions) {
      if (a.key == kFetchNext || a.key == kFetchPrev) {
        browse_page.row_counter = a.row;
        a.key == kFetchNext ? fetch_next_match() : fetch_prev_match();
      } else {
        press(a.key);
      }
      states.push_back(state());
    }
    db_close();
    files_after = history_files();
    return states;
  }

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }

  std::mt19937 random_{17};
};

TEST_F(BrowseSeekTest, SeekingShowsWhatReadingEveryRecordShows) {
  const char* const histories[] = {"--events 300 --seed 1", "--events 600 --seed 2 --high-bytes",
                                   "--events 400 --seed 3 --path-width 40 --freed 20",
                                   "--events 900 --seed 4 --high-bytes --missing-comments 30"};
  // Name patterns at the edges of the odd comments' names: below every key, ending in the
  // greatest byte, in 0xFF, of the greatest bytes only, before a NUL, in lower case, and
  // before names that go on with bytes above 0x7F.
  const char* const edge_names[] = {"\x80\x80*     ",
                                    "\x80*      ",
                                    "A\x7F*     ",
                                    "A\xFF*     ",
                                    "\xFF\xFF*     ",
                                    "\x7F\x7F*     ",
                                    "\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F",
                                    "B*      ",
                                    "report* ",
                                    "A*      ",
                                    "M*      ",
                                    "Z*      "};
  for (const char* history : histories) {
    restart();
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      std::filesystem::remove(entry.path());
    }
    make_history(history);
    add_odd_comments();
    const std::vector<comment_record> records = comments_in_order();
    const std::map<std::string, std::string> files = history_files();
    std::vector<const char*> names(10, nullptr);  // random name patterns
    names.insert(names.end(), std::begin(edge_names), std::end(edge_names));
    for (const char* name : names) {
      const ListFilter filter = random_filter(records, name);
      const std::vector<Action> actions = random_actions(30);
      std::map<std::string, std::string> files_seeking, files_reading;
      const std::vector<State> seeking = play(files, true, filter, actions, files_seeking);
      const std::vector<State> reading = play(files, false, filter, actions, files_reading);
      const std::string pattern(filter.name_pattern, 8);
      for (std::size_t i = 0; i < seeking.size(); ++i) {
        ASSERT_EQ(difference(seeking[i], reading[i]), "")
            << history << ", name pattern \"" << pattern << "\", after action " << i;
      }
      EXPECT_TRUE(files_seeking == files_reading)
          << history << ", name pattern \"" << pattern << "\"";
    }
  }
}

}  // namespace

}  // namespace qvnote
