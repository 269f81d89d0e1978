// A test fixture that runs the kit on a fresh memory backend.
#pragma once

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "textwin/memory_backend.h"
#include "textwin/textwin.h"

class KitTest : public testing::Test {
 protected:
  void SetUp() override { keys = &tw::start_memory_kit(monochrome_display()); }
  void TearDown() override {
    tw::shutdown();
    platform::reset_break();
  }
  virtual bool monochrome_display() const { return false; }

  tw::MemoryBackend* keys = nullptr;
};

// Every cell of the kit's screen as in before.
inline void expect_screen(const tw::ScreenImage& before) {
  for (int r = 0; r < tw::kRows; ++r) {
    for (int c = 0; c < tw::kCols; ++c) {
      ASSERT_EQ(tw::screen().cells[r][c].ch, before.cells[r][c].ch) << r << "," << c;
      ASSERT_EQ(tw::screen().cells[r][c].attr, before.cells[r][c].attr) << r << "," << c;
    }
  }
}
