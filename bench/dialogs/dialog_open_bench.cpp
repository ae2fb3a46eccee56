// Times opening the password dialogs: from the call of DoModal until the
// window is shown and its modal loop runs (the moment a posted task first
// runs inside it), for the first opening of the process (font lookup
// included) and the median of later ones, in both languages.
//
//   QT_QPA_PLATFORM=offscreen bench_dialog_open [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/passwd.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/qt_ui.h"
#include "platform/ui/resource.h"

namespace {

using Clock = std::chrono::steady_clock;

// Microseconds from DoModal until the dialog's loop runs.
template <typename Dialog>
double OpenOnce() {
  Dialog dialog;
  Clock::time_point shown;
  win::PostToGui([&] {
    shown = Clock::now();
    dialog.EndDialog(win::IDCANCEL);
  });
  const Clock::time_point start = Clock::now();
  dialog.DoModal();
  return std::chrono::duration<double, std::micro>(shown - start).count();
}

template <typename Dialog>
void Measure(const char* name, int runs) {
  const double first = OpenOnce<Dialog>();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) times.push_back(OpenOnce<Dialog>());
  std::sort(times.begin(), times.end());
  std::printf("%-22s first %8.0f us   median %6.0f us   max %6.0f us   (%d runs)\n", name, first,
              times[times.size() / 2], times.back(), runs);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  win::QtUi ui(argc, argv);
  win::SetUILanguageOverride(win::LANG_JAPANESE_JP);
  Measure<vanu::Passwd>("Passwd (Japanese)", runs);
  Measure<vanu::Passwd2>("Passwd2 (Japanese)", runs);
  win::SetUILanguageOverride(win::LANG_ENGLISH_US);
  Measure<vanu::Passwd>("Passwd (English)", runs);
  Measure<vanu::Passwd2>("Passwd2 (English)", runs);
  return 0;
}
