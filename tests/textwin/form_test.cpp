// Forms: pictures, case conversion, editing keys, the ways a form ends, key routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/quit_double.h"
#include "tests/textwin/kit_fixture.h"

namespace {

using tw::screen_attr;
using tw::screen_text;

// Opens a bordered window for each test. The border takes screen row 6 and column 1, so window row
// r, column c is screen row r + 7, column c + 2.
class FormTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    ASSERT_GT(tw::win_open(6, 1, 17, 75, tw::BORDER_DOUBLE, 0x4B, 0x4E), 0);
  }
  // A one-field form on window row 1, column 7 (screen row 8, column 9).
  int edit(char* buffer, const char* picture, int conversion = tw::CONVERT_NONE) {
    // A new form on each call lets the loops below call edit repeatedly. The buffer is changed in
    // place and needs one byte for each picture place, without a terminating zero.
    tw::form_begin(0x17, 0x1F);
    tw::form_field(1, 7, buffer, picture, conversion, 35);
    return tw::form_read();
  }
};

// The field buffers have no terminating zero, so the length must be given.
std::string text(const char* buffer, std::size_t n) {
  return std::string(buffer, n);
}

// Types each text into a blank field and compares what is stored and how often the keyboard
// beeped. Refused characters take no place: "12ab 3x4" in "########" loses a, b and x, which gives
// "12 34   " and three beeps.
TEST_F(FormTest, PicturesAcceptAndRefuseTheRightCharacters) {
  struct Case {
    const char* picture;
    const char* typed;
    const char* stored;
    int refused;
  };
  const Case cases[] = {
      {"WWWWWWWWWWWW", "a*.?b!x;y", "A*.?B!XY    ", 1},
      {"WWWWWW", "c:\\d/+=", "C:\\D/ ", 2},
      {"WWWWWW", "$~#%&'", "$~#%&'", 0},
      {"WWWWWW", "(@^{})", "(@^{})", 0},
      // Code page 437 from 0x80 up, its lower-case letters with an upper-case partner
      // turned into it; the others kept.
      {"WWWWWWWWWWWW", "b\x91r\x82\x81\x84\x86\x87\x94\xa4", "B\x92R\x90\x9a\x8e\x8f\x80\x99\xa5  ",
       0},
      {"WWWWWW", "\xe1\xa0\xb0\xff\x80\x9a", "\xe1\xa0\xb0\xff\x80\x9a", 0},
      {"########", "12ab 3x4", "12 34   ", 3},
      {"******", "aB;|~ ", "aB;|~ ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    // The expected text also sets the buffer's length, so stored must be padded with blanks to the
    // length of its picture.
    const std::size_t n = std::strlen(c.stored);
    std::string buffer(n, ' ');
    // beeps() is a running total over all cases, so only the difference belongs to this one.
    const int beeps = keys->beeps();
    keys->push_text(c.typed);
    keys->push_key(tw::KEY_ENTER);
    // Only the W pictures are read with upper-case conversion; the * case must keep "aB" as typed.
    const bool upper = c.picture[0] == 'W';
    EXPECT_EQ(edit(buffer.data(), c.picture, upper ? tw::CONVERT_UPPER : tw::CONVERT_NONE),
              tw::KEY_ENTER);
    EXPECT_EQ(buffer, c.stored);
    EXPECT_EQ(keys->beeps() - beeps, c.refused);
  }
}

TEST_F(FormTest, StarAcceptsCodePage437AboveAsciiButNoControlCharacters) {
  char buffer[3] = {' ', ' ', ' '};
  // The low byte is the character: 0x82 and 0xE1 are stored, while 0x2E03 carries control
  // character 3 and takes no place, so the third byte stays blank.
  keys->push_keys({0x0082, 0x2E03, 0x00E1, tw::KEY_ENTER});
  edit(buffer, "***");
  EXPECT_EQ(text(buffer, 3), "\x82\xE1 ");
}

TEST_F(FormTest, LiteralsAreShownAndSkipped) {
  char date[8];
  std::memcpy(date, "00000000", 8);
  tw::form_begin(0x17, 0x1F);
  // Quoted literals take screen cells but no buffer bytes: ten cells are shown for the eight bytes
  // of date. The field is drawn here already, before form_read.
  tw::form_field(1, 7, date, "##'/'##'/'####", tw::CONVERT_NONE, 37);
  EXPECT_EQ(screen_text(8, 9, 10), "00/00/0000");
  EXPECT_EQ(screen_attr(8, 11), 0x17);
  keys->push_text("12311999");
  keys->push_key(tw::KEY_ENTER);
  EXPECT_EQ(tw::form_read(), tw::KEY_ENTER);
  EXPECT_EQ(text(date, 8), "12311999");
  EXPECT_EQ(screen_text(8, 9, 10), "12/31/1999");
  EXPECT_EQ(tw::picture_text("123456", "**':'**':'**"), "12:34:56");
  // A text shorter than the picture leaves blanks in the open places, but the literals are still
  // written.
  EXPECT_EQ(tw::picture_text("0101", "##'/'##'/'####"), "01/01/    ");
}

// Typing replaces characters unless Insert was pressed, and insert mode does not carry over to the
// next form: the "hBCDE " case types over A although the two cases before it used Insert. End goes
// behind the last non-blank, so z lands in the sixth place. In the last case the cursor stops at
// the sixth place, where ? replaces the ! just typed.
TEST_F(FormTest, EditingKeysWithinAField) {
  struct Case {
    std::initializer_list<int> keys;
    const char* stored;
  };
  using namespace tw;
  const Case cases[] = {
      {{'x', KEY_LEFT, 'y'}, "yBCDE "},
      {{KEY_END, 'z'}, "ABCDEz"},
      {{KEY_RIGHT, KEY_RIGHT, KEY_BACKSPACE}, "ACDE  "},
      {{KEY_BACKSPACE}, "ABCDE "},
      {{KEY_RIGHT, KEY_DELETE, KEY_DELETE}, "ADE   "},
      {{KEY_INSERT, 'x', 'y'}, "xABCDE"},  // the blank at the end makes room once
      {{KEY_INSERT, KEY_RIGHT, 'p', 'q'}, "ApBCDE"},
      {{KEY_END, KEY_HOME, 'h'}, "hBCDE "},
      {{KEY_RIGHT, KEY_RIGHT, KEY_RIGHT, KEY_RIGHT, KEY_RIGHT, KEY_RIGHT, KEY_RIGHT, '!', '?'},
       "ABCDE?"},
  };
  for (const Case& c : cases) {
    char buffer[6];
    std::memcpy(buffer, "ABCDE ", 6);
    keys->push_keys(c.keys);
    keys->push_key(KEY_ENTER);
    edit(buffer, "******");
    EXPECT_EQ(text(buffer, 6), c.stored);
  }
}

TEST_F(FormTest, InsertRefusesToPushACharacterOutOfTheField) {
  // No blank at the end, so inserting x would push c out; the key is refused with a beep instead.
  char buffer[3] = {'a', 'b', 'c'};
  keys->push_keys({tw::KEY_INSERT, 'x', tw::KEY_ENTER});
  edit(buffer, "***");
  EXPECT_EQ(text(buffer, 3), "abc");
  EXPECT_EQ(keys->beeps(), 1);
}

// Three two-character fields on screen rows 8, 10 and 11, with help categories 35, 36 and none.
// SetUp leaves the form defined but not yet read, so a test can still add a key routine before
// form_read.
class ThreeFieldForm : public FormTest {
 protected:
  void SetUp() override {
    FormTest::SetUp();
    std::memcpy(a, "aa", 2);
    std::memcpy(b, "bb", 2);
    std::memcpy(c, "cc", 2);
    tw::form_begin(0x17, 0x1F);
    tw::form_field(1, 7, a, "**", tw::CONVERT_NONE, 35);
    tw::form_field(3, 7, b, "**", tw::CONVERT_NONE, 36);
    tw::form_field(4, 7, c, "**", tw::CONVERT_NONE, 0);
  }
  std::string all() const { return text(a, 2) + text(b, 2) + text(c, 2); }
  char a[2], b[2], c[2];
};

TEST_F(ThreeFieldForm, EnterMovesOnAndAcceptsOnTheLastField) {
  // Each digit replaces the first character of its field: "aa" becomes "1a". The first two Enters
  // move on, the third ends the form.
  keys->push_keys({'1', tw::KEY_ENTER, '2', tw::KEY_ENTER});
  keys->push_key('3');
  keys->push_key(tw::KEY_ENTER);
  EXPECT_EQ(tw::form_read(), tw::KEY_ENTER);
  EXPECT_EQ(all(), "1a2b3c");
  EXPECT_EQ(screen_attr(8, 9), 0x17);  // no field stays active afterwards
  EXPECT_EQ(screen_attr(11, 9), 0x17);
}

TEST_F(ThreeFieldForm, TabDownShiftTabAndUpMoveBetweenFieldsWithWrapAround) {
  using namespace tw;
  // Up wraps from the first field to the third, and Tab wraps back to the first. The two
  // Shift-Tabs go from the second field over the first to the third, where the cursor starts at
  // the left again, so 9 replaces the 3. Ctrl-Enter then accepts.
  keys->push_keys({KEY_UP, '3', KEY_TAB, '1', KEY_DOWN, '2', KEY_SHIFT_TAB, KEY_SHIFT_TAB, '9',
                   KEY_CTRL_ENTER});
  EXPECT_EQ(form_read(), KEY_CTRL_ENTER);
  EXPECT_EQ(all(), "1a2b9c");
}

// Typed text reaches the caller's buffers only when the form is accepted: even the x in a field
// already left with Tab is dropped by Esc.
TEST_F(ThreeFieldForm, EscLeavesTheBuffersUnchanged) {
  keys->push_keys({'x', tw::KEY_TAB, 'y', tw::KEY_ESC});
  EXPECT_EQ(tw::form_read(), tw::KEY_ESC);
  EXPECT_EQ(all(), "aabbcc");
}

TEST_F(ThreeFieldForm, ActiveFieldShownInTheActiveAttributeWithItsHelpCategory) {
  // Static because the key routine is a lambda without captures; calls is set to 0 again so that a
  // repeated run starts afresh.
  static int seen_help[3];
  static int calls;
  calls = 0;
  tw::help_push(34);
  tw::form_key_routine([](bool&) {
    seen_help[calls] = tw::help_current();
    // The routine supplies the keys itself, so none are queued. The third call ends the form,
    // which keeps the index into seen_help below 3.
    const int key = calls == 0 ? tw::KEY_TAB : calls == 1 ? tw::KEY_TAB : tw::KEY_CTRL_ENTER;
    if (calls == 0) {
      EXPECT_EQ(tw::screen_attr(8, 9), 0x1F);
      EXPECT_EQ(tw::screen_attr(10, 9), 0x17);
      EXPECT_EQ(tw::screen().cursor_row, 8);
      EXPECT_EQ(tw::screen().cursor_col, 9);
    }
    ++calls;
    return key;
  });
  EXPECT_EQ(tw::form_read(), tw::KEY_CTRL_ENTER);
  EXPECT_EQ(seen_help[0], 35);
  EXPECT_EQ(seen_help[1], 36);
  EXPECT_EQ(seen_help[2], 34);  // a field without a category keeps the form's
  EXPECT_EQ(tw::help_current(), 34);
}

TEST_F(ThreeFieldForm, KeyRoutineEndsTheFormAtOnceKeepingTheEdits) {
  // The routine reads the key and may replace it or set end_now. The cast gives both returns the
  // type int, without which the lambda's return type could not be deduced.
  tw::form_key_routine([](bool& end_now) {
    const int key = tw::key_read();
    if (key == tw::KEY_F10) return static_cast<int>(tw::KEY_CTRL_ENTER);
    if (key == tw::KEY_F8 || key == tw::KEY_PGDN) end_now = true;
    return key;
  });
  // Page Down ends the form from the second field, and the y typed there is stored along with the
  // x of the first.
  keys->push_keys({'x', tw::KEY_TAB, 'y', tw::KEY_PGDN});
  EXPECT_EQ(tw::form_read(), tw::KEY_PGDN);
  EXPECT_EQ(all(), "xaybcc");

  // The form is gone: a new one starts without the old fields or routine.
  tw::form_begin(0x17, 0x1F);
  tw::form_field(1, 7, a, "**", tw::CONVERT_NONE, 35);
  keys->push_keys({'q', tw::KEY_F10, tw::KEY_ENTER});
  EXPECT_EQ(tw::form_read(), tw::KEY_ENTER);  // without the routine F10 does nothing
  EXPECT_EQ(text(a, 2), "qa");
}

TEST_F(ThreeFieldForm, HotKeysRunInsideTheFormAndMayEndTheProgram) {
  static int hot;
  hot = 0;
  tw::hotkey_bind(tw::KEY_F5, [] { ++hot; });
  tw::hotkey_bind(tw::KEY_CTRL_C, [] { throw ProgramEnded(); });
  keys->push_keys({'x', tw::KEY_F5, tw::KEY_CTRL_C});
  // The exception passes through form_read before anything is stored, so the x typed ahead of it
  // never reaches a.
  EXPECT_THROW(tw::form_read(), ProgramEnded);
  EXPECT_EQ(hot, 1);
  EXPECT_EQ(all(), "aabbcc");
  tw::form_begin(0x17, 0x1F);  // the kit still works after the unwinding
  tw::form_field(1, 7, a, "**", tw::CONVERT_NONE, 35);
  keys->push_keys({'z', tw::KEY_ENTER});
  tw::form_read();
  EXPECT_EQ(text(a, 2), "za");
}

}  // namespace
