/*
 * Runs the program from start to end. InitInstance names the application after the executable,
 * calls StartUp, shows the main dialog modally and then calls ShutDown. StartUp opens the job
 * resources and a crypto context with no key container, makes sure every settings value exists,
 * reads dwDefOption once and binds the parallel decryptor from it. Any failed step ends the
 * program. ShutDown waits for the last job before releasing what StartUp opened.
 */
#include "app/startup.h"

#include "app/main_dialog.h"
#include "app/messages.h"
#include "app/settings.h"
#include "core/job_state.h"
#include "core/operations.h"
#include "pipeline/parallel_decryptor.h"
#include "platform/crypto/crypt.h"
#include "platform/files/file.h"
#include "platform/system/module.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/resource.h"

extern "C" {
extern const unsigned char vanu_icon_png[];
extern const unsigned long vanu_icon_png_size;
}

namespace vanu {
namespace {

// The application's name, the caption of every message box: the executable's
// file name.
void SetNameFromExecutable() {
  // Static storage keeps the name valid after return, since only its address is handed to
  // SetAppName.
  static WCHAR name[MAX_PATH];
  WCHAR path[MAX_PATH];
  if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) return;
  LPCWSTR file = PathFindFileNameW(path);
  size_t n = 0;
  // n + 1 < MAX_PATH keeps room for the terminator. An empty file name leaves the earlier
  // application name in place.
  while (file[n] != 0 && n + 1 < MAX_PATH) {
    name[n] = file[n];
    ++n;
  }
  name[n] = 0;
  if (n > 0) SetAppName(name);
}

}  // namespace

void RegisterProgramResources() {
  RegisterStringTable(MessageTable());
  static const IconResource icon = {IDR_MAINFRAME, vanu_icon_png, vanu_icon_png_size};
  RegisterIcon(icon);
}

void BindParallelDecryptor(DWORD options) {
  // All three entry points are cleared first, so a cleared multithread bit or any later failure
  // leaves them null.
  ParallelDecryptor.setKey = nullptr;
  ParallelDecryptor.decrypt = nullptr;
  ParallelDecryptor.free = nullptr;
  if ((options & kDefMultithread) == 0) return;
  if (!LoadParallelDecryptor()) {
    ParallelDecryptor.setKey = nullptr;
    ParallelDecryptor.decrypt = nullptr;
    ParallelDecryptor.free = nullptr;
    ShowMessage(kMsgMultithreadInvalid);
    return;
  }
  // A nonzero result from init counts as failure.
  if (ParallelDecryptor.init() != 0) {
    ParallelDecryptor.setKey = nullptr;
    ParallelDecryptor.decrypt = nullptr;
    ParallelDecryptor.free = nullptr;
    ShowMessage(kMsgMultithreadInitFail);
  }
}

int StartUp() {
  if (!OpenJobResources()) {
    ShowMessage(kMsgInitializeFail);
    return 0;
  }
  if (!CryptAcquireContextA(&g_job.baseProvider, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    ShowMessage(kMsgInitializeFail);
    return 0;
  }
  // The defaults are written in their own open and close; the key is then reopened for one read
  // and closed on both paths.
  if (!RD_CreateDefaults()) return 0;
  if (!RD_Open()) return 0;
  DWORD options = 0;
  if (!RD_Get(kDefOption, &options)) {
    RD_Close();
    return 0;
  }
  RD_Close();
  BindParallelDecryptor(options);
  return 1;
}

void ShutDown() {
  WaitForLastJob();
  CloseJobResources();
  if (g_job.baseProvider != 0) CryptReleaseContext(g_job.baseProvider, 0);
  g_job.baseProvider = 0;
}

CVanuVanuApp::CVanuVanuApp() : CWinAppEx(nullptr) {}

BOOL CVanuVanuApp::InitInstance() {
  CWinAppEx::InitInstance();
  SetNameFromExecutable();
  m_pszAppName = GetAppName();
  if (!StartUp()) return FALSE;
  {
    CVanuVanuDlg dialog;
    dialog.m_hIcon = LoadIconW(IDR_MAINFRAME);
    // m_pMainWnd points at a stack object, so it is reset to null before that object's scope ends.
    m_pMainWnd = &dialog;
    if (!initialInput.empty()) {
      // The name given on the command line arrives as a dropped name would.
      dialog.SetInitialInput(initialInput);
    }
    dialog.DoModal();
    m_pMainWnd = nullptr;
  }
  ShutDown();
  return FALSE;  // no message loop: the process ends
}

}  // namespace vanu
