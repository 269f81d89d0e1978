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
