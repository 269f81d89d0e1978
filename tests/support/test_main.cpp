// The main of every test executable that links the support library: the quit double is the
// program's quit routine before any test runs.
#include <gtest/gtest.h>

#include "tests/support/quit_double.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  install_quit_double();
  return RUN_ALL_TESTS();
}
