// The browse list's filter judges a record by its key where it can: the rows, the current
// record and the index position must end as reading every record leaves them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/table/table.h"
#include "qvnote/browse_list.h"
#include "tests/qvnote/qvnote_fixture.h"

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

}  // namespace

}  // namespace qvnote
