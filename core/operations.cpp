/*
 * Runs the encrypt and decrypt dialog actions, with their verify options, and the job threads they
 * start. OnEncrypt and OnDecrypt read the input box, build or read and check the header in g_job,
 * ask for an output name or folder and obtain the file key. They then call StartJob, which sets
 * `busy` before the thread exists and keeps its handle. Each job thread clears the cancel flag,
 * runs the pipeline and the progress bars, wipes the key, removes any temporary 7z archive, shows
 * its result and clears `busy` last. Until a job starts, the handlers' guards wipe the key and
 * remove temporary archives on every early return.
 */
#include "core/operations.h"

#include <atomic>
#include <cstring>

#include "app/messages.h"
#include "app/password_entry.h"
#include "app/settings.h"
#include "archive/archiver.h"
#include "archive/read_access.h"
#include "card/card_key.h"
#include "core/file_header.h"
#include "core/job_state.h"
#include "core/report.h"
#include "pipeline/pipeline.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/files/path.h"
#include "platform/system/sync.h"
#include "platform/ui/filedlg.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/window.h"

namespace vanu {
namespace {

constexpr UINT kWarning = MB_OK | MB_ICONEXCLAMATION;
constexpr UINT kInformation = MB_OK | MB_ICONINFORMATION;
constexpr UINT kQuestion = MB_YESNO | MB_ICONQUESTION;

constexpr UINT kMsgFail = 132;
constexpr UINT kMsgVerifyFail = 136;
constexpr UINT kMsgInvalidFilename = 142;
constexpr UINT kMsgWorkDirectoryInvalid = 144;
constexpr UINT kMsgDecryptionSuccess = 145;
constexpr UINT kMsgIncorrectPassword = 146;
constexpr UINT kMsgVerifySuccess = 147;
constexpr UINT kMsgNoMakeDirectory = 148;
constexpr UINT kMsgNotCompressFormat = 153;
constexpr UINT kMsgVerifyAnd7z = 154;
constexpr UINT kMsgFileNotFound = 170;
constexpr UINT kMsgIgnoreCompress = 162;
constexpr UINT kMsgIgnoreNoDir = 163;

// GetDlgItemTextW is given kInputUnits + 1 = MAX_PATH units, which includes room for the
// terminator.
constexpr int kInputUnits = MAX_PATH - 1;  // characters the input box may give

// The thread of the last job started; waited for by WaitForLastJob.
std::atomic<HANDLE> g_last_job{nullptr};

bool Ticked(const CDialog& window, int id) { return window.IsDlgButtonChecked(id) == BST_CHECKED; }

bool IsDirectory(LPCWSTR path) {
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Counts up to the terminator, so the text must be terminated.
size_t Length(LPCWSTR text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// Needs room for the terminator: a name of 259 units fits, while one of 260 or more is refused and
// leaves `out` unchanged.
bool CopyPath(LPWSTR out, std::u16string_view text) {
  if (text.size() >= MAX_PATH) return false;
  std::memcpy(out, text.data(), text.size() * sizeof(WCHAR));
  out[text.size()] = 0;
  return true;
}

// Steps shared by both handlers: the input box must hold a name that is not
// the hint text. Leaves the name in inputPath.
bool ReadInputBox(CDialog& window) {
  CWnd* box = window.GetDlgItem(IDC_INPUT);
  if (box == nullptr || box->GetWindowTextLengthW() == 0) {
    ShowMessage(kMsgInputFilename);
    return false;
  }
  // The whole buffer is cleared first, so nothing of an earlier name lies past the terminator when
  // the buffer is later copied in full.
  std::memset(g_job.inputPath, 0, sizeof g_job.inputPath);
  if (window.GetDlgItemTextW(IDC_INPUT, g_job.inputPath, kInputUnits + 1) == 0) {
    ShowMessage(kMsgInvalidFilename);
    return false;
  }
  // A name starting with either of these characters is taken as the hint text still shown in the
  // box.
  if (g_job.inputPath[0] == u'<' || g_job.inputPath[0] == u'\u3053') {
    ShowMessage(kMsgInputFilename);
    return false;
  }
  return true;
}

// The save-file dialog; false when the user did not choose a name.
bool AskSaveName(CDialog& window, LPCWSTR proposed, LPCWSTR default_ext) {
  CFileDialog dialog(FALSE, default_ext, proposed, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, nullptr, &window);
  if (dialog.DoModal() != IDOK) return false;
  if (!CopyPath(g_job.outputPath, dialog.GetPathName())) {
    ShowMessage(kMsgInvalidFilename);
    return false;
  }
  return true;
}

bool BindProgressBars(CDialog& window) {
  g_job.progressMain = window.GetDlgItem(IDC_PROGRESS_MAIN);
  g_job.progressSmall = window.GetDlgItem(IDC_PROGRESS_SMALL);
  return g_job.progressMain != nullptr && g_job.progressSmall != nullptr;
}

// Starts `job` on its own thread; false (after message 132) when the thread
// cannot be started, with `busy` cleared again.
bool StartJob(LPTHREAD_START_ROUTINE job) {
  WaitForLastJob();  // the previous job has cleared busy; let its thread end
  // Set before the thread exists, so a second click is refused even before the job runs.
  g_job.busy = 1;
  HANDLE thread = CreateThread(nullptr, 0, job, nullptr, 0, nullptr);
  if (thread == nullptr) {
    ShowMessage(kMsgFail);
    g_job.busy = 0;
    return false;
  }
  // The handle is kept open so that the next StartJob or WaitForLastJob can wait for this thread.
  g_last_job = thread;
  return true;
}

// Reads szWorkDirectory into `out` with the settings opened and closed around
// it; false when the settings cannot be opened or read (already reported).
bool ReadWorkDirectory(LPWSTR out) {
  if (!RD_Open()) return false;
  const int ok = RD_GetString(out);
  RD_Close();
  return ok != 0;
}

// Message 137 after Cancel, 146 when the file did not decrypt, else `fail`.
void ShowJobFailure(UINT fail) {
  // Both flags are read first. Cancel and a failed decryption each show their own message, so both
  // can appear; `fail` shows only when neither applies.
  const bool cancelled = g_job.cancelRequested != 0;
  const bool intact = g_job.integrityOk != 0;
  if (cancelled) ShowMessage(kMsgCancel);
  if (!intact) ShowMessage(kMsgIncorrectPassword);
  if (!cancelled && intact) ShowMessage(fail);
}

// Sets the colour first, then the range 0..high, then the position.
void SetBar(HWND bar, int high, int position, COLORREF colour) {
  SendMessageW(bar, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(colour));
  SendMessageW(bar, PBM_SETRANGE, 0, MAKELPARAM(0, static_cast<WORD>(high)));
  SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void ProgressStart(COLORREF colour) {
  SetBar(g_job.progressMain, 100, 0, colour);
  SetBar(g_job.progressSmall, 18, 18, colour);
}

}  // namespace

void ProgressStartCrypt() { ProgressStart(CLR_DEFAULT); }

void ProgressStartVerify() { ProgressStart(kVerifyBarColour); }

void ProgressReset() {
  // Puts both bars back to 0 in the default colour; the command-line monitor reads this drop to 0
  // as the end of the engine pass.
  SendMessageW(g_job.progressMain, PBM_SETPOS, 0, 0);
  SendMessageW(g_job.progressSmall, PBM_SETPOS, 0, 0);
  SendMessageW(g_job.progressMain, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(CLR_DEFAULT));
  SendMessageW(g_job.progressSmall, PBM_SETBARCOLOR, 0, static_cast<LPARAM>(CLR_DEFAULT));
}

void WaitForLastJob() {
  // exchange takes the handle and leaves null, so only one caller waits for a given thread and
  // closes it; a later call returns at once.
  HANDLE thread = g_last_job.exchange(nullptr);
  if (thread == nullptr) return;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

// ------------------------------------------------------------------ Encrypt

void OnEncrypt(CDialog& window) {
  // Refused while a job runs; only the end of a job thread clears `busy`.
  if (g_job.busy) {
    ShowMessage(kMsgBusy);
    return;
  }
  if (!ReadInputBox(window)) return;

  WCHAR proposed[MAX_PATH];
  const size_t n = Length(g_job.inputPath);
  // The proposal needs the input, the five units of ".vanu" and a terminator, n + 6 units in all:
  // n = 254 fits in MAX_PATH, n = 255 is refused.
  if (n + 5 >= MAX_PATH) {
    ReportError(u"Input file name too long", 111, 614);
    return;
  }
  std::memcpy(proposed, g_job.inputPath, n * sizeof(WCHAR));
  // The six units copy ".vanu" together with its terminator.
  std::memcpy(proposed + n, u".vanu", 6 * sizeof(WCHAR));
  if (!AskSaveName(window, proposed, nullptr)) return;

  // Zeroing first leaves FolderFlag at 0, the one byte that StartHeader does not fill.
  std::memset(g_job.header, 0, sizeof g_job.header);
  if (!StartHeader(g_job.header, g_job.baseProvider)) return;  // reported at line 626
  g_job.aesPlus = Ticked(window, IDC_AES_PLUS) ? 1 : 0;

  int keyed = 0;
  if (Ticked(window, IDC_MODE_CARD)) {
    keyed = CardKeyWrap();
  } else if (Ticked(window, IDC_MODE_DUAL)) {
    keyed = DualKeyWrap();
  } else {
    // The window selects Passwd when no key mode is stored, so this is the
    // Passwd button (or, defensively, no button at all).
    keyed = PasswordKeyForEncrypt();
  }
  if (!keyed) return;

  // From here on the key is in fileKey: every stop wipes it.
  struct KeyGuard {
    bool armed = true;
    ~KeyGuard() {
      if (armed) WipeFileKey();
    }
  } key_guard;

  g_job.verify = Ticked(window, IDC_VERIFY) ? 1 : 0;
  const bool compress = Ticked(window, IDC_COMPRESS);
  const bool no_dir = Ticked(window, IDC_NO_DIR);

  // A folder is first checked for read access with the small bar, which is reset afterwards
  // whatever the result.
  if (IsDirectory(g_job.inputPath)) {
    g_job.progressSmall = window.GetDlgItem(IDC_PROGRESS_SMALL);
    const int readable = CheckReadAccess();
    SendMessageW(g_job.progressSmall, PBM_SETPOS, 0, 0);
    if (!readable) return;

    LPCWSTR work = nullptr;
    std::memset(g_job.workDirectory, 0, sizeof g_job.workDirectory);
    if (Ticked(window, IDC_WORK_DIRECTORY)) {
      if (!ReadWorkDirectory(g_job.workDirectory)) return;
      if (!IsDirectory(g_job.workDirectory)) {
        ShowMessage(kMsgWorkDirectoryInvalid);
        return;
      }
      work = g_job.workDirectory;
    }
    WCHAR archive[MAX_PATH] = {};
    // PackFolder may leave a name in `archive` even when it fails, so a nonempty name is removed.
    if (!PackFolder(&window, archive, work, compress, no_dir)) {
      if (archive[0] != 0) DeleteTempArchive(archive);
      return;
    }
    // From here inputPath names the temporary archive, so the job encrypts the archive and removes
    // it through inputPath.
    std::memcpy(g_job.inputPath, archive, sizeof archive);
    g_job.isFolder = 1;
    SetFolderFlag(g_job.header, true);
  } else {
    if (!PathFileExistsW(g_job.inputPath)) {
      ShowMessage(kMsgFileNotFound);
      return;
    }
    // Compress and no-dir apply only to folders. For a file the user confirms going on without
    // them, and any answer but Yes stops.
    if (compress && ShowMessage(kMsgIgnoreCompress, kQuestion) != IDYES) return;
    if (no_dir && ShowMessage(kMsgIgnoreNoDir, kQuestion) != IDYES) return;
    g_job.isFolder = 0;
    SetFolderFlag(g_job.header, false);
  }

  // A packed folder's archive must not outlive a stop from here on.
  auto drop_archive = [] {
    if (g_job.isFolder) DeleteTempArchive(g_job.inputPath);
  };
  // The AES+ bit is added only after the key step, since SetKeyMode would clear it.
  if (g_job.aesPlus) SetAesPlus(g_job.header);
  if (!BindProgressBars(window)) {
    drop_archive();
    return;
  }
  g_job.ownerWindow = &window;
  if (!StartJob(EncryptJob)) {
    drop_archive();
    return;
  }
  key_guard.armed = false;  // the job wipes it
}

DWORD EncryptJob(LPVOID) {
  // Cleared at the start of every job; the command-line monitor raises it again after a signal.
  g_job.cancelRequested = 0;
  ProgressStartCrypt();
  const DWORD r = PipelineEncrypt();
  // r == 0 means the encrypt pass failed or was cancelled.
  if (r == 0) {
    WipeFileKey();
    ProgressReset();
    if (g_job.isFolder) DeleteTempArchive(g_job.inputPath);
    ShowMessage(g_job.cancelRequested ? kMsgCancel : kMsgFail);
  } else if (!g_job.verify) {
    WipeFileKey();
    ProgressReset();
    if (g_job.isFolder) DeleteTempArchive(g_job.inputPath);
    ShowMessage(kMsgEncryptionSuccess, kInformation);
  } else {
    // Verify reads back the written output while the key is still in fileKey, so the key is wiped
    // only afterwards.
    ProgressStartVerify();
    const DWORD v = PipelineVerify(g_job.outputPath);
    WipeFileKey();
    ProgressReset();
    if (v != 0 && !g_job.isFolder) {
      ShowMessage(kMsgEncryptionSuccess, kInformation);
    } else if (v != 0) {
      // For a folder the temporary archive is tested after the file verifies, and removed after
      // the test; success needs both checks.
      const int t = TestArchive(g_job.inputPath);
      DeleteTempArchive(g_job.inputPath);
      if (t != 0) {
        ShowMessage(kMsgEncryptionSuccess, kInformation);
      } else {
        ShowMessage(kMsgVerifyFail);
      }
    } else {
      if (g_job.isFolder) DeleteTempArchive(g_job.inputPath);
      ShowMessage(g_job.cancelRequested ? kMsgCancel : kMsgVerifyFail);
    }
  }
  // Cleared last, after the result message, so no new job starts while this one is still
  // reporting.
  g_job.busy = 0;
  return 0;
}

// ------------------------------------------------------------------ Decrypt

void OnCancel() { g_job.cancelRequested = 1; }

void OnDecrypt(CDialog& window) {
  if (g_job.busy) {
    ShowMessage(kMsgBusy);
    return;
  }
  // Asked before anything is read; any answer but Yes stops.
  if (Ticked(window, IDC_NO_MAKE_DIRECTORY) && ShowMessage(kMsgNoMakeDirectory, kQuestion) != IDYES) return;
  if (!ReadInputBox(window)) return;

  HANDLE file = CreateFileW(g_job.inputPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    // A missing file or path shows 170, access denied gets its own report, and any other error
    // gets the generic report.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      ShowMessage(kMsgFileNotFound);
    } else if (err == ERROR_ACCESS_DENIED) {
      ReportAccessDenied();
    } else {
      ReportError(u"CreateFile() FAIL", err, 1079);
    }
    return;
  }
  // A file shorter than a header must not be checked against what an
  // earlier job left in the header.
  std::memset(g_job.header, 0, sizeof g_job.header);
  DWORD read = 0;
  // A short read is not treated as an error here; the bytes not read stay zero.
  if (!ReadFile(file, g_job.header, kHeaderSize, &read, nullptr)) {
    const DWORD err = GetLastError();
    if (err == ERROR_CRC) {
      CloseHandle(file);
      ReportReadError(u"READ ERROR", 1087);
    } else {
      ReportError(u"ReadFile() FAIL", err, 1090);
      CloseHandle(file);
    }
    return;
  }
  CloseHandle(file);

  if (const int message = CheckHeaderFormat(g_job.header); message != 0) {
    ShowMessage(static_cast<UINT>(message));
    return;
  }

  g_job.verify = Ticked(window, IDC_VERIFY_ONLY) ? 1 : 0;
  g_job.isFolder = IsFolderArchive(g_job.header) ? 1 : 0;
  // Three bits: verify-only is 4, folder archive is 2 and the 7z box is 1. A folder file verified
  // without the 7z box gives 4 + 2 = 6.
  const int selector = 4 * g_job.verify + 2 * g_job.isFolder + (Ticked(window, IDC_7Z) ? 1 : 0);

  WCHAR base[MAX_PATH];
  std::memcpy(base, g_job.inputPath, sizeof base);
  // A trailing ".vanu" is cut from the proposed name, so "a.txt.vanu" becomes "a.txt". The test n
  // > 5 keeps a name that is only ".vanu".
  if (const size_t n = Length(base); n > 5 && std::u16string_view(base + n - 5) == u".vanu") base[n - 5] = 0;
  std::memset(g_job.workDirectory, 0, sizeof g_job.workDirectory);

  // 0 decrypts a file to a chosen name; 1 and 5 refuse the 7z box for a file; 2 unpacks a folder
  // into a chosen folder; 3 keeps a folder's archive as a .7z file; 4 and 6 verify and ask for
  // nothing; 7 refuses verify together with 7z.
  switch (selector) {
    case 0:
      if (!AskSaveName(window, base, nullptr)) return;
      break;
    case 1:
    case 5:
      ShowMessage(kMsgNotCompressFormat);
      return;
    case 2: {
      WCHAR title[32];
      WCHAR display[MAX_PATH];
      LoadMessage(kMsgSelectFolder, title, 32);
      BROWSEINFOW info = {&window, nullptr, display, title, BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE, nullptr, 0, 0};
      PIDLIST_ABSOLUTE item = SHBrowseForFolderW(&info);
      if (item == nullptr) return;
      const BOOL got = SHGetPathFromIDListW(item, g_job.extractFolder);
      CoTaskMemFree(item);
      if (!got) {
        ReportError(u"SHGetPathFromIDList() FAIL", 1359, 1171);
        return;
      }
      break;
    }
    case 3:
      // Cleared so that the job writes the archive as the output file and does not unpack it.
      g_job.isFolder = 0;
      if (!AskSaveName(window, base, u"7z")) return;
      break;
    case 4:
      break;
    case 6:
      break;
    case 7:
      ShowMessage(kMsgVerifyAnd7z);
      return;
  }

  // The temporary archive of a folder (decrypted to it, then unpacked or
  // tested). Once its reservation exists, every stop removes it again.
  bool reserved = false;
  struct ReservationGuard {
    bool* reserved;
    ~ReservationGuard() {
      if (*reserved) DeleteTempArchive(g_job.outputPath);
    }
  } reservation_guard{&reserved};

  // Folder cases first decrypt to a temporary .7z archive: in the work directory when it is ticked
  // and set, else in the system temp folder.
  if (selector == 2 || selector == 6) {
    WCHAR place[MAX_PATH] = {};
    bool have_place = false;
    if (Ticked(window, IDC_WORK_DIRECTORY) && RD_Open()) {
      if (RD_GetString(place)) {
        if (!IsDirectory(place)) {
          RD_Close();
          ShowMessage(kMsgWorkDirectoryInvalid);
          return;
        }
        // `place` decides where the temporary archive goes; the second read fills workDirectory,
        // which DecryptJob passes to UnpackArchive.
        have_place = true;
        if (!RD_GetString(g_job.workDirectory)) {
          RD_Close();
          AfxMessageBox(u"Internal Error");
          return;
        }
      }
      RD_Close();
    }
    if (!have_place && GetTempPathW(MAX_PATH, place) == 0) {
      ReportError(u"GetTempPath() ", GetLastError(), 1202);
      return;
    }
    // With a unique value of 0, GetTempFileNameW creates the file and so reserves the name. From
    // here the guard deletes outputPath on every stop.
    if (GetTempFileNameW(place, u"vnu", 0, g_job.outputPath) == 0) {
      ReportError(u"GetTempFileName() ", GetLastError(), 1207);
      return;
    }
    reserved = true;
    if (!PathRenameExtensionW(g_job.outputPath, u".7z")) {
      ReportError(u"PathRenameExtension()", 1359, 1211);
      return;
    }
  }

  const BYTE mode = KeyModeOf(g_job.header);
  if (mode == kKeyModeCard || mode == kKeyModeDual) {
    const FileHeader& h = AsFileHeader(g_job.header);
    // Card and dual modes first show the two certificate-hash prefix bytes.
    ShowMessageFormat(kMsgCertificatePrefix, kInformation, h.CertHashPrefix[0], h.CertHashPrefix[1]);
  }
  int keyed = 0;
  switch (mode) {
    case kKeyModePassword:
      keyed = PasswordKeyForDecrypt();
      break;
    case kKeyModeCard:
      keyed = CardKeyUnwrap();
      break;
    // default serves dual mode, because CheckHeaderFormat has already refused modes above 2.
    default:
      keyed = DualKeyUnwrap();
      break;
  }
  if (!keyed) return;
  // Taken from the header, not from the dialog.
  g_job.aesPlus = IsAesPlus(g_job.header) ? 1 : 0;

  if (!BindProgressBars(window)) {
    WipeFileKey();
    return;
  }
  g_job.noMakeDirectory = Ticked(window, IDC_NO_MAKE_DIRECTORY) ? 1 : 0;
  g_job.ownerWindow = &window;
  // Verifying a folder decrypts its archive and tests it, verifying a file runs the verify pass on
  // it, and anything else decrypts.
  LPTHREAD_START_ROUTINE job = !g_job.verify ? DecryptJob : (g_job.isFolder ? VerifyArchiveJob : VerifyJob);
  if (!StartJob(job)) {
    WipeFileKey();
    return;
  }
  reserved = false;  // the job removes the temporary archive
}

DWORD DecryptJob(LPVOID) {
  g_job.cancelRequested = 0;
  ProgressStartCrypt();
  const DWORD r = PipelineDecrypt();
  // Wiped right after the pipeline, before any unpacking or message.
  WipeFileKey();
  if (r != 0) {
    ProgressReset();
    if (g_job.isFolder) {
      // An empty workDirectory passes null to UnpackArchive.
      const int u = UnpackArchive(g_job.workDirectory[0] != 0 ? g_job.workDirectory : nullptr);
      // The temporary archive is removed whether unpacking worked or not.
      DeleteTempArchive(g_job.outputPath);
      if (u != 0) {
        ShowMessage(kMsgDecryptionSuccess, kInformation);
      } else {
        ShowMessage(kMsgFail);
      }
    } else {
      ShowMessage(kMsgDecryptionSuccess, kInformation);
    }
  } else {
    if (g_job.isFolder) DeleteTempArchive(g_job.outputPath);
    ShowJobFailure(kMsgFail);
    ProgressReset();
  }
  g_job.busy = 0;
  return 0;
}

DWORD VerifyJob(LPVOID) {
  g_job.cancelRequested = 0;
  ProgressStartVerify();
  // Runs the verify pass on the encrypted input itself.
  const DWORD r = PipelineVerify(g_job.inputPath);
  WipeFileKey();
  ProgressReset();
  if (r != 0) {
    ShowMessage(kMsgVerifySuccess, kInformation);
  } else {
    ShowJobFailure(kMsgVerifyFail);
  }
  g_job.busy = 0;
  return 0;
}

DWORD VerifyArchiveJob(LPVOID) {
  g_job.cancelRequested = 0;
  ProgressStartVerify();
  // The folder's archive is decrypted to the temporary outputPath, tested and then deleted, on
  // success and on failure alike.
  const DWORD r = PipelineDecrypt();
  WipeFileKey();
  if (r != 0) {
    ProgressReset();
    const int t = TestArchive(g_job.outputPath);
    DeleteTempArchive(g_job.outputPath);
    ShowMessage(t != 0 ? kMsgVerifySuccess : kMsgVerifyFail, t != 0 ? kInformation : kWarning);
  } else {
    DeleteTempArchive(g_job.outputPath);
    ShowJobFailure(kMsgVerifyFail);
    ProgressReset();
  }
  g_job.busy = 0;
  return 0;
}

}  // namespace vanu
