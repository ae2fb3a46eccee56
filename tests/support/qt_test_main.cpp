// Main of the test programs that open real Qt windows (offscreen in CI).
#include <gtest/gtest.h>

#include "platform/qt_ui.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();  // no windows needed to list the tests
  win::QtUi ui(argc, argv);
  return RUN_ALL_TESTS();
}
