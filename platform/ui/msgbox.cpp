/*
 * Sends every message box to one backend: the one set with SetMessageBoxBackend, else the hosting
 * program's backend when this copy of the layer lives in a shared library, else a process-wide
 * HeadlessMessageBoxes that records each box and answers from a script. The backend slot is an
 * exported atomic, so choosing a backend takes no lock. The application's name and main window are
 * kept here as well, for AfxMessageBox's caption and owner.
 */
#include "platform/ui/msgbox.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/base/wstr.h"

// The backend in use, exported from every program that links the layer. A
// shared library carries its own copy of the layer; its boxes go to the
// program's backend, found by this name, so they appear where the
// program's own boxes do.
extern "C" {
// constinit makes the slot null before any dynamic initialization runs, so a box shown during
// static startup still finds a defined value.
__attribute__((visibility("default"))) constinit std::atomic<win::MessageBoxBackend*> vanu_message_box_backend{
    nullptr};
}

namespace win {
namespace {

std::atomic<MessageBoxBackend*>& g_backend = vanu_message_box_backend;

// The program's backend slot when this copy of the layer lives in a shared
// library, else null.
std::atomic<MessageBoxBackend*>* HostBackendSlot() {
  static std::atomic<MessageBoxBackend*>* const slot = [] {
    // RTLD_DEFAULT returns the first definition in global lookup order; when that is this copy's
    // own slot, this copy is the program's, and there is no host to defer to.
    auto* found = static_cast<std::atomic<MessageBoxBackend*>*>(::dlsym(RTLD_DEFAULT, "vanu_message_box_backend"));
    return found == &vanu_message_box_backend ? nullptr : found;
  }();
  return slot;
}

// The main window is atomic; the name below is guarded by its mutex instead, because it is a
// string that is filled lazily.
std::atomic<HWND> g_main_window{nullptr};
std::mutex g_name_mutex;
std::u16string g_app_name;

std::u16string ExecutableStem() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // If the link can't be read, a fixed name is used.
  if (n <= 0) return u"VanuVanu";
  std::string path(buf, static_cast<size_t>(n));
  // With no slash, npos + 1 wraps to 0 and the whole path is kept.
  std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  // For example, "editor.bin" becomes "editor", while ".editor" is kept whole because its dot is
  // at 0.
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return Utf8ToUtf16(name);
}

}  // namespace

int HeadlessMessageBoxes::Show(const MessageBoxRequest& request) {
  std::lock_guard lock(mutex_);
  shown_.push_back(request);
  if (!script_.empty()) {
    // A scripted answer is returned whatever the box's type, and nothing is printed.
    const int answer = script_.front();
    script_.pop_front();
    return answer;
  }
  // For example, MB_YESNO | MB_ICONQUESTION is 0x24, and 0x24 & 0x0F is 4, so it is a question;
  // MB_OKCANCEL is answered IDOK.
  const bool question = (request.type & MB_TYPEMASK) == MB_YESNO;
  if (!quiet_) {
    std::fprintf(stderr, "[%s] %s%s\n", Utf16ToUtf8(request.caption).c_str(), Utf16ToUtf8(request.text).c_str(),
                 question ? " (answered No)" : "");
  }
  return question ? IDNO : IDOK;
}

void HeadlessMessageBoxes::Script(std::initializer_list<int> answers) {
  std::lock_guard lock(mutex_);
  // Replaces any answers left over from an earlier script.
  script_.assign(answers.begin(), answers.end());
}

std::vector<MessageBoxRequest> HeadlessMessageBoxes::Shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

void HeadlessMessageBoxes::Clear() {
  std::lock_guard lock(mutex_);
  shown_.clear();
  script_.clear();
}

void HeadlessMessageBoxes::SetQuiet(bool quiet) {
  std::lock_guard lock(mutex_);
  quiet_ = quiet;
}

HeadlessMessageBoxes& DefaultHeadlessMessageBoxes() {
  static HeadlessMessageBoxes boxes;
  return boxes;
}

void SetMessageBoxBackend(MessageBoxBackend* backend) { g_backend.store(backend); }

MessageBoxBackend& GetMessageBoxBackend() {
  MessageBoxBackend* b = g_backend.load();
  // A backend set in this copy wins over the host's.
  if (b != nullptr) return *b;
  if (std::atomic<MessageBoxBackend*>* host = HostBackendSlot()) {
    b = host->load();
    if (b != nullptr) return *b;
  }
  return DefaultHeadlessMessageBoxes();
}

int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  return GetMessageBoxBackend().Show(
      MessageBoxRequest{owner, text ? text : u"", caption ? caption : u"", type});
}

int AfxMessageBox(LPCWSTR text, UINT type) { return MessageBoxW(GetMainWindow(), text, GetAppName(), type); }

LPCWSTR GetAppName() {
  std::lock_guard lock(g_name_mutex);
  // An empty name, including one set through SetAppName, is replaced by the executable's stem on
  // the next call.
  if (g_app_name.empty()) g_app_name = ExecutableStem();
  return g_app_name.c_str();
}

void SetAppName(LPCWSTR name) {
  std::lock_guard lock(g_name_mutex);
  g_app_name = name ? name : u"";
}

void SetMainWindow(HWND window) { g_main_window.store(window); }
HWND GetMainWindow() { return g_main_window.load(); }

}  // namespace win
