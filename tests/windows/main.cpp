// The Windows test program's entry: a child mode when started by a test, else the tests.

#include <gtest/gtest.h>

#include "windows/child.h"

int main(int argc, char** argv) {
  if (auto status = velmora::test_support::run_child_mode()) return *status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
