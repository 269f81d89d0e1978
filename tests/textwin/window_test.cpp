// Windows: borders, titles, text output, scrolling, the stack and the monochrome mapping.
#include <gtest/gtest.h>

#include <string>

#include "tests/textwin/kit_fixture.h"

namespace {

using tw::screen_attr;
using tw::screen_text;

// Drives the window calls on the memory backend that KitTest starts before each test, then
// compares cells, cursor and return values with results worked out by hand. win_open takes
// inclusive screen coordinates, while printing, filling, scrolling and the cursor use interior
// ones, so inside a border interior (0, 0) lies one row and one column in from the corner. Screen
// text comes back as code page 437 bytes, hence the helper that builds strings from byte values.
// Tests may leave windows open, since TearDown shuts the kit down.
std::string cp437(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

using WindowTest = KitTest;

TEST_F(WindowTest, BordersOfEachTypeAndInteriorBlanks) {
  struct Case {
    int border;
    std::string top, side, bottom;
  };
  const Case cases[] = {
      {tw::BORDER_SINGLE, cp437({0xDA, 0xC4, 0xC4, 0xC4, 0xBF}), cp437({0xB3, ' ', ' ', ' ', 0xB3}),
       cp437({0xC0, 0xC4, 0xC4, 0xC4, 0xD9})},
      {tw::BORDER_DOUBLE, cp437({0xC9, 0xCD, 0xCD, 0xCD, 0xBB}), cp437({0xBA, ' ', ' ', ' ', 0xBA}),
       cp437({0xC8, 0xCD, 0xCD, 0xCD, 0xBC})},
      {tw::BORDER_NONE, "     ", "     ", "     "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.border);
    // Rows 2 to 4 and columns 10 to 14 make 3 by 5 cells; a border takes one cell on every side
    // and leaves an interior of 1 by 3.
    ASSERT_GT(tw::win_open(2, 10, 4, 14, c.border, 0x4E, 0x1F), 0);
    EXPECT_EQ(screen_text(2, 10, 5), c.top);
    EXPECT_EQ(screen_text(3, 10, 5), c.side);
    EXPECT_EQ(screen_text(4, 10, 5), c.bottom);
    EXPECT_EQ(screen_attr(3, 11), 0x1F);
    EXPECT_EQ(screen_attr(2, 10), c.border == tw::BORDER_NONE ? 0x1F : 0x4E);
    EXPECT_EQ(tw::win_rows(), c.border == tw::BORDER_NONE ? 3 : 1);
    EXPECT_EQ(tw::win_cols(), c.border == tw::BORDER_NONE ? 5 : 3);
    EXPECT_TRUE(tw::win_close());
  }
}

TEST_F(WindowTest, RefusesBadCoordinatesBorderTypesAndAFullStack) {
  EXPECT_EQ(tw::win_open(5, 5, 4, 10, tw::BORDER_SINGLE, 0x07, 0x07), 0);
  EXPECT_EQ(tw::win_open(0, 0, 25, 79, tw::BORDER_NONE, 0x07, 0x07), 0);
  EXPECT_EQ(tw::win_open(0, 0, 1, 10, tw::BORDER_DOUBLE, 0x07, 0x07), 0);
  EXPECT_EQ(tw::win_open(0, 0, 5, 10, 3, 0x07, 0x07), 0);
  // win_open returns the new depth of the stack, so 0 can stand for a refusal; a refused window
  // must not change the count.
  for (int i = 1; i <= tw::kMaxWindows; ++i) {
    EXPECT_EQ(tw::win_open(0, 0, 24, 79, tw::BORDER_NONE, 0x07, 0x07), i);
  }
  EXPECT_EQ(tw::win_open(0, 0, 24, 79, tw::BORDER_NONE, 0x07, 0x07), 0);
  EXPECT_EQ(tw::win_count(), tw::kMaxWindows);
  while (tw::win_close()) {
  }
  EXPECT_EQ(tw::win_count(), 0);
}

TEST_F(WindowTest, CloseRestoresCellsBeneathShadowIncludedAndThePreviousCursor) {
  ASSERT_GT(tw::win_open(0, 0, 24, 79, tw::BORDER_NONE, 0x1E, 0x1E), 0);
  for (int r = 0; r < tw::kRows; ++r)
    tw::win_print_at(r, 0, 0x1E, std::string(80, static_cast<char>('a' + r % 26)));
  tw::win_goto(3, 7);
  tw::ScreenImage before = tw::screen();

  // With corners (6, 1) and (17, 75) the shadow falls on columns 76 and 77 from row 7 down, and on
  // row 18 from column 3.
  ASSERT_GT(tw::win_open(6, 1, 17, 75, tw::BORDER_DOUBLE, 0x4B, 0x4E), 0);
  tw::win_shadow(0x07);
  // The shadow darkens two columns to the right and the row below, keeping the characters.
  EXPECT_EQ(screen_attr(7, 76), 0x07);
  EXPECT_EQ(screen_attr(7, 77), 0x07);
  EXPECT_EQ(screen_attr(18, 3), 0x07);
  EXPECT_EQ(screen_attr(6, 76), 0x1E);  // the first row keeps its colour
  EXPECT_EQ(screen_attr(18, 2), 0x1E);  // the shadow starts two columns in
  EXPECT_EQ(screen_text(18, 3, 1), "s");
  tw::win_puts("hello");
  EXPECT_EQ(tw::win_cursor_col(), 5);

  EXPECT_TRUE(tw::win_close());
  expect_screen(before);
  EXPECT_EQ(tw::win_cursor_row(), 3);
  EXPECT_EQ(tw::win_cursor_col(), 7);
  EXPECT_EQ(tw::win_attr(), 0x1E);
  EXPECT_TRUE(tw::win_close());
  EXPECT_FALSE(tw::win_close());
}

TEST_F(WindowTest, ClosingPutsBackTheHelpCategoryOfThePreviousWindow) {
  tw::help_push(34);
  ASSERT_GT(tw::win_open(0, 0, 24, 79, tw::BORDER_NONE, 0x1E, 0x1E), 0);
  ASSERT_GT(tw::win_open(5, 5, 10, 40, tw::BORDER_DOUBLE, 0x4E, 0x4F), 0);
  // help_set replaces 34 with 19 and help_push adds 35 on top; closing the window must undo both,
  // so that 34 is current again and a single pop empties the stack.
  tw::help_set(19);
  tw::help_push(35);
  EXPECT_EQ(tw::help_current(), 35);
  tw::win_close();
  EXPECT_EQ(tw::help_current(), 34);
  tw::help_pop();
  EXPECT_EQ(tw::help_current(), 0);
}

TEST_F(WindowTest, TitleAndBottomTextsAtColumnOffsetsCutBeforeTheCorner) {
  ASSERT_GT(tw::win_open(6, 1, 17, 75, tw::BORDER_DOUBLE, 0x4B, 0x4E), 0);
  tw::win_title("[ Enter all options below ]", 1, 0x70);
  tw::win_bottom_text(" [F8]=Browse files in history ", 7, 0x70);
  tw::win_bottom_text(" [Esc]=Exit ", 56, 0x70);
  EXPECT_EQ(screen_text(6, 2, 27), "[ Enter all options below ]");
  EXPECT_EQ(screen_attr(6, 2), 0x70);
  EXPECT_EQ(screen_attr(6, 1), 0x4B);
  EXPECT_EQ(screen_text(17, 8, 30), " [F8]=Browse files in history ");
  EXPECT_EQ(screen_text(17, 57, 12), " [Esc]=Exit ");
  // The text starts at screen column 1 + 70 = 71 and the corner is at 75, so only four of the ten
  // characters fit.
  tw::win_title("0123456789", 70, 0x70);
  EXPECT_EQ(screen_text(6, 71, 5), cp437({'0', '1', '2', '3', 0xBB}));
}

TEST_F(WindowTest, PutsFollowsNewlinesWrapsAndScrollsAtTheBottom) {
  ASSERT_GT(tw::win_open(13, 9, 18, 70, tw::BORDER_DOUBLE, 0x4E, 0x4F), 0);
  tw::win_puts(" An error occurred adding a path to the history file");
  tw::win_puts("\n (now corrupt). Return code=");
  tw::win_printf("%d", -1);
  EXPECT_EQ(screen_text(14, 10, 53), " An error occurred adding a path to the history file ");
  EXPECT_EQ(screen_text(15, 10, 30), " (now corrupt). Return code=-1");
  EXPECT_EQ(screen_attr(15, 10), 0x4F);
  EXPECT_EQ(tw::win_cursor_row(), 1);
  EXPECT_EQ(tw::win_cursor_col(), 30);

  // A row filled exactly leaves the cursor waiting; the next character wraps.
  tw::win_goto(2, 0);
  tw::win_puts(std::string(60, 'x'));
  EXPECT_EQ(tw::win_cursor_row(), 2);
  // The newline ends the full row 2 without a wrap of its own on top, so the text lands on
  // interior row 3, which is screen row 17.
  tw::win_puts("\nnext");
  EXPECT_EQ(screen_text(17, 10, 4), "next");

  // Text below the last row scrolls the window up.
  tw::win_puts("\nfifth");
  EXPECT_EQ(screen_text(17, 10, 5), "fifth");
  EXPECT_EQ(screen_text(16, 10, 4), "next");
  EXPECT_EQ(screen_text(14, 10, 16), " (now corrupt). ");
}

TEST_F(WindowTest, CentredTextStartsAtHalfWidthLessHalfLength) {
  struct Case {
    int left, right;
    int screen_col;
  };
  // "Press a key" (11 characters) in the four message boxes lands on columns 35 to 45.
  const Case cases[] = {{9, 70, 35}, {10, 70, 35}, {0, 79, 35}, {20, 50, 30}};
  // The halves are rounded down separately: 60 / 2 - 11 / 2 = 25 from screen column 10 gives 35,
  // whereas (60 - 11) / 2 would give 34. The last box has 29 columns, so 14 - 5 = 9 from column 21
  // gives 30.
  for (const Case& c : cases) {
    ASSERT_GT(tw::win_open(13, c.left, 18, c.right, tw::BORDER_DOUBLE, 0x4E, 0x4F), 0);
    tw::win_print_centred(3, 0xCE, "Press a key");
    EXPECT_EQ(screen_text(17, c.screen_col, 11), "Press a key") << c.left;
    EXPECT_EQ(screen_attr(17, c.screen_col), 0xCE);
    tw::win_close();
  }
}

TEST_F(WindowTest, ScrollUpAndDownFillWithWindowBlanks) {
  ASSERT_GT(tw::win_open(0, 0, 24, 79, tw::BORDER_NONE, 0x1E, 0x1E), 0);
  for (int r = 0; r < 5; ++r)
    tw::win_print_at(r, 0, 0x17, std::string(1, static_cast<char>('A' + r)));
  // A positive count moves rows up within the region only: of A to E, B is lost, row 3 becomes
  // blank and row 4 keeps E.
  tw::win_scroll(1, 0, 3, 79, 1);
  EXPECT_EQ(screen_text(0, 0, 1) + screen_text(1, 0, 1) + screen_text(2, 0, 1) +
                screen_text(3, 0, 1) + screen_text(4, 0, 1),
            "ACD E");
  EXPECT_EQ(screen_attr(3, 0), 0x1E);
  // A negative count moves rows down: two blank rows enter at the top, and the old blank row and E
  // fall out at the bottom.
  tw::win_scroll(0, 0, 4, 79, -2);
  EXPECT_EQ(screen_text(2, 0, 1) + screen_text(3, 0, 1) + screen_text(4, 0, 1), "ACD");
  EXPECT_EQ(screen_text(0, 0, 1), " ");
  // The count exceeds the five rows of the region, so even the D on row 4 must be gone.
  tw::win_scroll(0, 0, 4, 79, 9);
  EXPECT_EQ(screen_text(4, 0, 1), " ");
}

TEST_F(WindowTest, FillAndPrintAreClippedToTheInterior) {
  ASSERT_GT(tw::win_open(2, 2, 6, 8, tw::BORDER_SINGLE, 0x07, 0x1E), 0);
  tw::win_fill(-3, -3, 10, 10, '*', 0x4F);
  EXPECT_EQ(screen_text(3, 2, 7), cp437({0xB3, '*', '*', '*', '*', '*', 0xB3}));
  tw::win_print_at(0, 3, 0x70, "longer than the window");
  EXPECT_EQ(screen_text(3, 2, 7), cp437({0xB3, '*', '*', '*', 'l', 'o', 0xB3}));
}

TEST_F(WindowTest, ClearScreenBlanksEverythingAndFlushPresents) {
  ASSERT_GT(tw::win_open(0, 0, 24, 79, tw::BORDER_NONE, 0x1E, 0x1E), 0);
  tw::win_goto(4, 9);
  tw::cursor_hide();
  tw::flush();
  // One present after several calls shows that drawing alone does not reach the backend; flush
  // does.
  EXPECT_EQ(keys->presents(), 1);
  EXPECT_EQ(keys->presented().cells[0][0].attr, 0x1E);
  EXPECT_EQ(keys->presented().cursor_row, 4);
  EXPECT_EQ(keys->presented().cursor_col, 9);
  EXPECT_FALSE(keys->presented().cursor_visible);
  tw::clear_screen();
  EXPECT_EQ(screen_attr(10, 10), 0x07);
  EXPECT_EQ(tw::win_count(), 1);
  tw::beep();
  EXPECT_EQ(keys->beeps(), 1);
  tw::suspend();
  tw::resume();
  EXPECT_EQ(keys->suspends(), 1);
  EXPECT_EQ(keys->resumes(), 1);
}

// SetUp asks monochrome_display() when it starts the kit, so this override alone gives the tests a
// monochrome display.
class MonochromeTest : public KitTest {
  bool monochrome_display() const override { return true; }
};

TEST_F(MonochromeTest, AttributesMapToBlackOnGreyOrGreyOrBrightOnBlack) {
  // Here backgrounds 2, 3, 6 and 7 become black on grey, while 0, 1 and 4 become black with a
  // bright or normal grey foreground. Bit 0x80 is kept: 0xCE has background 4, a bright foreground
  // and blink, so it gives 0x8F.
  const std::pair<int, int> cases[] = {
      {0x1E, 0x0F}, {0x1F, 0x0F}, {0x17, 0x07}, {0x4E, 0x0F}, {0x4F, 0x0F}, {0x47, 0x07},
      {0x70, 0x70}, {0x74, 0x70}, {0x07, 0x07}, {0xCE, 0x8F}, {0x20, 0x70}, {0x3F, 0x70},
      {0x6E, 0x70}, {0x4B, 0x0F}, {0x00, 0x07}, {0x08, 0x0F}, {0xF0, 0xF0}, {0x87, 0x87},
  };
  EXPECT_TRUE(tw::monochrome());
  for (auto [attr_value, mono] : cases) {
    const auto attr = static_cast<std::uint8_t>(attr_value);
    EXPECT_EQ(tw::map_attr(attr), mono) << std::hex << attr_value;
    // Mapping twice must equal mapping once, so an attribute that has been mapped already can pass
    // through again unchanged.
    EXPECT_EQ(tw::map_attr(tw::map_attr(attr)), mono) << std::hex << attr_value;
  }
  ASSERT_GT(tw::win_open(13, 9, 18, 70, tw::BORDER_DOUBLE, 0x4E, 0x4F), 0);
  tw::win_print_centred(3, 0xCE, "Press a key");
  EXPECT_EQ(screen_attr(13, 9), 0x0F);
  EXPECT_EQ(screen_attr(17, 35), 0x8F);
  tw::win_shadow(0x07);
  EXPECT_EQ(screen_attr(19, 20), 0x07);
}

TEST_F(WindowTest, ColourDisplayKeepsAttributes) {
  EXPECT_FALSE(tw::monochrome());
  EXPECT_EQ(tw::map_attr(0xCE), 0xCE);
}

}  // namespace
