// Keyboard: key words of typed characters, hot keys, type-ahead, breaks and ended input.
#include <gtest/gtest.h>

#include "tests/support/quit_double.h"
#include "tests/textwin/kit_fixture.h"

namespace {

// A global because hotkey_bind is given a plain function; the fixture sets it to 0 before each
// test.
int hot_runs = 0;
void count_hot() {
  ++hot_runs;
}
// Ends the program as the tests see it: the exception leaves through the key call that ran this
// function.
void end_program() {
  throw ProgramEnded();
}

class KeyboardTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    hot_runs = 0;
  }
};

// The high byte is the key's scan code, the low byte the character: a and A share 0x1E and differ
// in 0x61 and 0x41. 0x82 is on no US key, so its high byte is 0.
TEST(KeyForChar, ScanCodesOfAUsKeyboard) {
  const std::pair<unsigned char, int> cases[] = {
      {'a', 0x1E61},       {'A', 0x1E41},          {'q', 0x1071},
      {'m', 0x326D},       {'z', 0x2C7A},          {'1', 0x0231},
      {'0', 0x0B30},       {'!', 0x0221},          {')', 0x0B29},
      {' ', 0x3920},       {'*', 0x092A},          {'.', 0x342E},
      {'/', 0x352F},       {'?', 0x353F},          {'\\', 0x2B5C},
      {':', 0x273A},       {'~', 0x297E},          {'_', 0x0C5F},
      {3, tw::KEY_CTRL_C}, {13, tw::KEY_ENTER},    {10, tw::KEY_CTRL_ENTER},
      {9, tw::KEY_TAB},    {8, tw::KEY_BACKSPACE}, {0x7F, tw::KEY_BACKSPACE},
      {27, tw::KEY_ESC},   {0x82, 0x0082},
  };
  for (auto [c, key] : cases) EXPECT_EQ(tw::key_for_char(c), key) << int(c);
}

TEST_F(KeyboardTest, ReadsKeysInOrderAndTestsWithoutTakingThem) {
  keys->push_text("ab");
  EXPECT_TRUE(tw::key_waiting());
  EXPECT_TRUE(tw::key_waiting());
  EXPECT_EQ(tw::key_read(), 0x1E61);
  EXPECT_EQ(tw::key_read(), 0x3062);
  EXPECT_FALSE(tw::key_waiting());
  EXPECT_GE(keys->presents(), 1);  // key reads and tests show the screen
}

TEST_F(KeyboardTest, WaitFreshDiscardsTypeAhead) {
  keys->push_keys({'x', 'y'});
  ASSERT_TRUE(tw::key_waiting());
  tw::key_flush();
  EXPECT_FALSE(tw::key_waiting());
  keys->push_keys({tw::KEY_F1, tw::KEY_F3});
  // Keys queued before the pause count as typed ahead and are dropped; Enter comes after it and is
  // the fresh key.
  keys->push_pause();
  keys->push_key(tw::KEY_ENTER);
  EXPECT_EQ(tw::key_wait_fresh(), tw::KEY_ENTER);
  EXPECT_EQ(keys->keys_left(), 0);
}

TEST_F(KeyboardTest, HotKeysRunInsideReadsAndTestsAndAreNotReturned) {
  tw::hotkey_bind(tw::KEY_CTRL_C, count_hot);
  keys->push_keys({tw::KEY_CTRL_C, tw::KEY_F5, tw::KEY_CTRL_C});
  EXPECT_EQ(tw::key_read(), tw::KEY_F5);
  EXPECT_EQ(hot_runs, 1);
  // The only key left is the hot key. key_waiting runs its function, takes it out of the queue and
  // finds nothing to report.
  EXPECT_FALSE(tw::key_waiting());
  EXPECT_EQ(hot_runs, 2);

  tw::hotkey_unbind(tw::KEY_CTRL_C);
  keys->push_key(tw::KEY_CTRL_C);
  EXPECT_EQ(tw::key_read(), tw::KEY_CTRL_C);
  EXPECT_EQ(hot_runs, 2);
}

TEST_F(KeyboardTest, RebindingReplacesAndTheTableHoldsSixteenKeys) {
  // Tries to bind 20 keys one scan code apart; the first 16 fit and the rest are left out.
  for (int i = 0; i < tw::kMaxHotKeys + 4; ++i) tw::hotkey_bind(tw::KEY_F1 + i * 256, count_hot);
  // The table is full now, so this works only because a key already bound gets its entry replaced.
  tw::hotkey_bind(tw::KEY_F1, end_program);
  keys->push_keys({tw::KEY_F1 + 15 * 256, tw::KEY_F1 + 16 * 256});
  EXPECT_EQ(tw::key_read(), tw::KEY_F1 + 16 * 256);  // the seventeenth was not bound
  EXPECT_EQ(hot_runs, 1);
  keys->push_key(tw::KEY_F1);
  EXPECT_THROW(tw::key_read(), ProgramEnded);
}

TEST_F(KeyboardTest, AHotKeyThatEndsTheProgramUnwindsOutOfTheRead) {
  tw::hotkey_bind(tw::KEY_ESC, end_program);
  keys->push_key(tw::KEY_ESC);
  EXPECT_THROW(tw::key_waiting(), ProgramEnded);
}

TEST_F(KeyboardTest, EndedInputIsABreak) {
  // No key is queued, so the read meets the end of input at once and runs the break handler, which
  // clears the pending break.
  platform::set_break_handler(end_program);
  EXPECT_THROW(tw::key_read(), ProgramEnded);
  EXPECT_FALSE(platform::break_pending());
}

TEST_F(KeyboardTest, EndedInputWithoutABreakHandlerReadsAsEsc) {
  // Esc lets callers leave their loops; with no handler to act on it, the break stays pending.
  EXPECT_EQ(tw::key_read(), tw::KEY_ESC);
  EXPECT_TRUE(platform::break_pending());
}

TEST_F(KeyboardTest, APendingBreakIsActedOnAtEveryKeyCall) {
  platform::set_break_handler(end_program);
  using KeyCall = void (*)();
  const KeyCall calls[] = {
      [] { tw::key_waiting(); },
      [] { tw::key_read(); },
      [] { tw::key_wait_fresh(); },
      [] { tw::key_flush(); },
  };
  for (KeyCall call : calls) {
    // With a key in the queue the input has not ended, so the exception can only come from the
    // raised break.
    keys->push_key('k');
    platform::raise_break();
    EXPECT_THROW(call(), ProgramEnded);
    // Removes the k if the call left it there. It would throw again if the break were still
    // pending.
    tw::key_flush();
  }
}

TEST(KitWithoutBackend, ReadsTreatInputAsEnded) {
  tw::shutdown();
  EXPECT_FALSE(tw::active());
  EXPECT_EQ(tw::key_read(), tw::KEY_ESC);
  EXPECT_TRUE(platform::break_pending());
  // The pending break outlives the test, and there is no fixture here to clear it for the next
  // one.
  platform::reset_break();
}

}  // namespace
