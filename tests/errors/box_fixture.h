// Runs the kit on a memory backend over a patterned screen, so that a box and the screen
// it restores can both be checked.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "errors/errors.h"
#include "errors/message_box.h"
#include "platform/platform.h"
#include "tests/support/quit_double.h"
#include "textwin/memory_backend.h"
#include "textwin/textwin.h"

class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys = &tw::start_memory_kit();
    message_box_reset();
    set_fatal_report(show_system_error);  // as a program with a screen does at start-up
    quit_calls = 0;
    // A full-screen window of dots in 0x1E stands for the program's own screen.
    tw::win_open(0, 0, 24, 79, tw::BORDER_NONE, 0x1E, 0x1E);
    tw::win_fill(0, 0, 24, 79, '.', 0x1E);
    before_ = tw::screen();
  }
  void TearDown() override {
    tw::shutdown();
    platform::reset_break();
  }

  // Text and attribute of the screen as last shown, that is while the box waited for its key.
  std::string shown(int row, int col, int len) const {
    std::string text;
    for (int c = col; c < col + len; ++c) {
      text += static_cast<char>(keys->presented().cells[row][c].ch);
    }
    return text;
  }
  std::uint8_t shown_attr(int row, int col) const { return keys->presented().cells[row][col].attr; }
  bool screen_restored() const {
    const tw::ScreenImage& now = tw::screen();
    for (int r = 0; r < tw::kRows; ++r) {
      for (int c = 0; c < tw::kCols; ++c) {
        if (now.cells[r][c].ch != before_.cells[r][c].ch ||
            now.cells[r][c].attr != before_.cells[r][c].attr) {
          return false;
        }
      }
    }
    return tw::win_count() == 1;
  }
  // Checks the double border of a box at screen coordinates in 0x4E.
  void expect_box(int top, int left, int bottom, int right) const {
    EXPECT_EQ(shown(top, left, 1), "\xC9");
    EXPECT_EQ(shown(top, right, 1), "\xBB");
    EXPECT_EQ(shown(bottom, left, 1), "\xC8");
    EXPECT_EQ(shown(bottom, right, 1), "\xBC");
    EXPECT_EQ(shown(top, left + 1, right - left - 1), std::string(right - left - 1, '\xCD'));
    EXPECT_EQ(shown(bottom - 1, left, 1), "\xBA");
    EXPECT_EQ(shown(bottom - 1, right, 1), "\xBA");
    EXPECT_EQ(shown(top, left - 1, 1), ".") << "nothing left of the box";
    EXPECT_EQ(shown(top - 1, left, 1), ".") << "nothing above the box";
    EXPECT_EQ(shown_attr(top, left), 0x4E);
    EXPECT_EQ(shown_attr(bottom, right), 0x4E);
    EXPECT_EQ(shown_attr(top + 1, left + 1), 0x4F);
  }

  tw::MemoryBackend* keys = nullptr;
  tw::ScreenImage before_;
};
