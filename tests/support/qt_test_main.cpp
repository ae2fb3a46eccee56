// Main of the test programs that open real Qt windows (offscreen in CI).
#include <gtest/gtest.h>

#include "platform/ui/qt_ui.h"

#if defined(__SANITIZE_THREAD__)
// Qt's libraries are not instrumented, so the hand-offs of Qt's own worker
// threads (the raster engine's thread pool) are invisible to ThreadSanitizer
// and their frees look like races. Only calls made from Qt's libraries are
// ignored; the layer's own hand-offs stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n";
}
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();  // no windows needed to list the tests
  win::QtUi ui(argc, argv);
  return RUN_ALL_TESTS();
}
