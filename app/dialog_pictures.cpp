// Renders every dialog of the program in English and Japanese, and a few
// message boxes, to PNG files, so that their layout can be looked at:
//   QT_QPA_PLATFORM=offscreen vanu_dialog_pictures <output directory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/messages.h"
#include "app/passwd.h"
#ifdef VANU_WITH_PROGRAM
#include "app/main_dialog.h"
#include "app/options.h"
#include "app/settings.h"
#include "app/startup.h"
#include "core/job_state.h"
#include "core/operations.h"
#endif
#include "card/card_key.h"
#include "platform/crypto/cert.h"
#include "platform/ui/pin_dialog.h"
#include "archive/archiver.h"
#include "core/job_state.h"
#include "platform/base/wstr.h"
#include "platform/ui/msgbox.h"
#include "platform/ui/qt_ui.h"
#include "platform/ui/resource.h"

namespace {

using namespace vanu;

// The output directory from the command line; every picture path is built from it.
std::string g_directory;
// Counts each picture or step that could not be made; main turns a nonzero count into exit status
// 1.
int g_failures = 0;

// Saves the window on top as <directory>/<name>.png, e.g. "passwd_103_en" becomes
// "<directory>/passwd_103_en.png", and prints the path so a run lists what it wrote; a write that
// fails is counted instead.
void Save(const std::string& name) {
  const std::string path = g_directory + "/" + name + ".png";
  if (SaveActiveWindowPicture(path)) {
    std::printf("%s\n", path.c_str());
  } else {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    ++g_failures;
  }
}

// Opens the dialog, lets `prepare` fill it once it is shown, saves the
// picture and closes the dialog.
void Picture(CDialog& dialog, const std::string& name, std::function<void()> prepare = {}) {
  // The task is queued before DoModal because DoModal does not return until the dialog ends; it
  // runs once the modal loop is pumping, so the dialog is up, and its EndDialog is what lets
  // DoModal return.
  PostToGui([&dialog, name, prepare] {
    if (prepare) prepare();
    Save(name);
    dialog.EndDialog(IDCANCEL);
  });
  // The captured reference to dialog stays valid for the task, since DoModal blocks until that
  // task has ended the dialog.
  dialog.DoModal();
}

// Shows message `id` and saves the picture of its box.
void MessagePicture(UINT id, UINT type, const std::string& name) {
  // Queued ahead of ShowMessage, which blocks; closing the active window dismisses the box so
  // ShowMessage can return.
  PostToGui([name] {
    Save(name);
    CloseActiveWindow();
  });
  ShowMessage(id, type);
}

// A card certificate for the summary box (RSA 1024, self-signed).
constexpr char kCardCertificateHex[] =
    "30820244308201ada00302010202041a2b3c4d300d06092a864886f70d01010b0500304e310b3009060355040613024a"
    "50310f300d060355040a130654616d73656c31163014060355040b130d43617264205365727669636573311630140603"
    "550403130d48616e616b6f2059616d616461301e170d3235303430313039303030305a170d3238303333313233353935"
    "395a304e310b3009060355040613024a50310f300d060355040a130654616d73656c31163014060355040b130d436172"
    "64205365727669636573311630140603550403130d48616e616b6f2059616d61646130819f300d06092a864886f70d01"
    "0101050003818d0030818902818100ec31052d70903e059f5b21c0b7a0ff525a940f1629c42ade9f06d771c55311b7c1"
    "936ab9356878d21b520bb96c386b8dd94dafdda84990983c26b246c98baebd14ac4885b493d14ecc56e055352640e8c1"
    "d16d0f9668a2e4b1460fa6b9a0737d772c2332cef9b77de0230293036e46c01310da5f486eab57555e2f1319f0f07502"
    "03010001a32f302d300c0603551d130101ff04023000301d0603551d0e04160414b11ac8f5b43fccdd773c4e6c7efaec"
    "9baec7941e300d06092a864886f70d01010b05000381810076948b33c52f86dd0e7dcd98e5867cf8147feb9ccdcccc73"
    "ca2ba00620c11d976b6272fb0e1fa299387d09d06c7c575a4822bccd302e50d84feb3b2c2a13adcfe66c46e99d734e34"
    "d4121e3e2f7f69cc7c555cd610feaeea4d049ebae2108eb7bef4e1c262113c51bbd6d6b03ec03abf97b77015637a14f4"
    "5bbd6e922775b48a";

// Turns the hex text into DER bytes, two digits per byte: "3082" gives 0x30 and 0x82.
std::vector<BYTE> CardCertificate() {
  std::vector<BYTE> der;
  const std::string hex = kCardCertificateHex;
  // The i + 1 < size test stops before a lone trailing digit, so an odd-length text drops its last
  // character instead of reading past the end.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) der.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return der;
}

// Shows the certificate summary and saves the picture of its box.
void SummaryPicture(const std::string& name) {
  const std::vector<BYTE> der = CardCertificate();
  PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                        static_cast<DWORD>(der.size()));
  // A certificate the platform cannot parse is counted as a failure and no box is shown.
  if (context == nullptr) {
    std::fprintf(stderr, "cannot read the card certificate\n");
    ++g_failures;
    return;
  }
  PostToGui([name] {
    Save(name);
    CloseActiveWindow();
  });
  // Blocks until the posted task closes the summary box; only then is the context freed.
  ShowCertSummary(context);
  CertFreeCertificateContext(context);
}

// Same as Save, but for the archiver's console window, which is not the active dialog.
void SaveConsole(const std::string& name) {
  const std::string path = g_directory + "/" + name + ".png";
  if (SaveConsoleWindowPicture(path)) {
    std::printf("%s\n", path.c_str());
  } else {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    ++g_failures;
  }
}

// Shared between ConsolePictures and the polling tasks; the shared_ptr keeps it alive for a poll
// still queued after ConsolePictures has returned.
struct PackingShot {
  std::string name;
  bool over = false;  // the packing has ended: no picture any more
  // Set once the console picture has been saved; ConsolePictures counts a failure if packing ended
  // first.
  bool taken = false;
};

// Polls every 10 ms until the console shows "Add new data", then saves it once; it stops as soon
// as over is set, whether or not the text appeared.
void TakePackingShot(const std::shared_ptr<PackingShot>& shot) {
  if (shot->over) return;
  if (ConsoleWindowText().find(u"Add new data") == std::u16string::npos) {
    PostToGuiAfter(10, [shot] { TakePackingShot(shot); });
    return;
  }
  SaveConsole(shot->name);
  shot->taken = true;
}

// Converts the UTF-8 path to UTF-16 and copies it into a buffer of MAX_PATH units.
void SetPathOf(WCHAR* buffer, const std::filesystem::path& p) {
  CopyStringW(buffer, MAX_PATH, Utf8ToUtf16(p.string()).c_str());
}

// The archiver's console window: while 7zr packs a folder (the dialog's
// thread waiting), and after 7zr has failed to test a damaged archive, with
// the box that reports it.
void ConsolePictures(const std::string& suffix) {
  namespace fs = std::filesystem;
  // Everything is built in a scratch folder under the output directory and removed at the end.
  const fs::path work = fs::path(g_directory) / "console-work";
  // Clears what an earlier run may have left, so the folder holds just the three files made below.
  fs::remove_all(work);
  const fs::path folder = work / "Photos 2026";
  fs::create_directories(folder);
  // A fixed seed gives the same file contents on every run.
  std::mt19937 random(7);
  for (int i = 1; i <= 3; ++i) {
    // 4 << 20 is 4,194,304 bytes, so the three files make 12 MiB of random bytes for the archiver
    // to pack.
    std::string bytes(4 << 20, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(folder / ("IMG_000" + std::to_string(i) + ".jpg"), std::ios::binary) << bytes;
  }
  // PackFolder is given no input path of its own; the folder is passed through g_job.inputPath.
  SetPathOf(g_job.inputPath, folder);
  // The packing picture is taken as soon as the archiver says it is adding
  // the files, whatever the speed of the machine.
  auto packing = std::make_shared<PackingShot>();
  packing->name = "console_packing" + suffix;
  // The first poll comes 10 ms later, while PackFolder below holds this thread.
  PostToGuiAfter(10, [packing] { TakePackingShot(packing); });
  WCHAR archive[MAX_PATH] = {};
  // A result other than 1 counts as a failure; archive comes back holding the path of the archive
  // that the next steps damage, test and delete.
  if (PackFolder(nullptr, archive, nullptr, TRUE, FALSE) != 1) ++g_failures;
  // Stops any poll still queued, so no packing picture is taken after the archiver has finished.
  packing->over = true;
  if (!packing->taken) {
    std::fprintf(stderr, "the archiver finished before %s could be taken\n", packing->name.c_str());
    ++g_failures;
  }
  {
    // Opened for reading and writing so the rest of the archive is kept; 18 bytes at offset 4000
    // are overwritten, and the block closes the file before the test reads it.
    std::fstream f(Utf16ToUtf8(archive), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4000);
    f.write("damaged on purpose", 18);
  }
  // Captures itself by reference so it can post itself again every 20 ms until the error box is on
  // top; the reference holds because TestArchive keeps this function waiting until the box is
  // closed.
  std::function<void()> when_reported = [&when_reported, suffix] {
    if (!MessageBoxOnTop()) {
      PostToGuiAfter(20, when_reported);
      return;
    }
    // Both pictures are taken while the box is up; closing it afterwards lets TestArchive return.
    SaveConsole("console_failed" + suffix);
    Save("message_7zr_exit_code" + suffix);
    CloseActiveWindow();
  };
  PostToGuiAfter(20, when_reported);
  // A result other than 0 counts as a failure.
  if (TestArchive(archive) != 0) ++g_failures;
  // Closes the console, then deletes the temporary archive and the scratch folder so a later run
  // starts empty.
  CloseConsoleWindows();
  DeleteTempArchive(archive);
  fs::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly one argument, the output directory; anything else prints the usage and exits with 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  g_directory = argv[1];
  // The Qt backend is created before any dialog or message box.
  QtUi ui(argc, argv);
  SetAppName(u"VanuVanu");

#ifdef VANU_WITH_PROGRAM
  // The dialogs read the settings: give them a settings file of their own.
  const std::string config = g_directory + "/config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  RegisterProgramResources();
  RD_CreateDefaults();
#endif
  // Each picture is taken once per interface language; the suffix keeps the two sets apart, e.g.
  // "main_102_en" and "main_102_ja".
  for (const LANGID language : {LANG_ENGLISH_US, LANG_JAPANESE_JP}) {
    SetUILanguageOverride(language);
    const std::string suffix = language == LANG_JAPANESE_JP ? "_ja" : "_en";
#ifdef VANU_WITH_PROGRAM
    {
      CVanuVanuDlg dialog;
      dialog.m_hIcon = LoadIconW(IDR_MAINFRAME);
      Picture(dialog, "main_102" + suffix);
    }
    {
      // During a verification: both bars moving in the verify colour.
      CVanuVanuDlg dialog;
      dialog.m_hIcon = LoadIconW(IDR_MAINFRAME);
      // Positions 62 and 7 fall inside the 0..100 and 0..18 ranges that OnInitDialog gives the two
      // bars.
      Picture(dialog, "main_102_job" + suffix, [&dialog] {
        dialog.SetDlgItemTextW(IDC_INPUT, u"/home/user/Documents/report 2026.pdf");
        ProgressStartVerify();
        SendMessageW(g_job.progressMain, PBM_SETPOS, 62, 0);
        SendMessageW(g_job.progressSmall, PBM_SETPOS, 7, 0);
      });
      // OnInitDialog stored the bars' handles in g_job, and the window is closed once Picture
      // returns, so they are cleared.
      g_job.progressMain = g_job.progressSmall = nullptr;
    }
    {
      DefOption dialog;
      Picture(dialog, "defoption_105" + suffix);
    }
    {
      UnlhaDlg dialog;
      Picture(dialog, "unlha_104" + suffix);
    }
#endif
    {
      Passwd dialog;
      Picture(dialog, "passwd_103" + suffix);
    }
    {
      Passwd dialog;
      Picture(dialog, "passwd_103_typed" + suffix, [&dialog] { dialog.SetDlgItemTextW(IDC_PASSWORD, u"secret"); });
    }
    {
      Passwd2 dialog;
      Picture(dialog, "passwd2_106" + suffix);
    }
    {
      Passwd2 dialog;
      Picture(dialog, "passwd2_106_visible" + suffix, [&dialog] {
        dialog.SetDlgItemTextW(IDC_PASSWORD, u"correct horse");
        dialog.SetDlgItemTextW(IDC_RETYPE, u"correct horse");
        // Sends the command as if the button were pressed, so the dialog's own handler changes the
        // fields.
        dialog.HandleCommand(IDC_VISIBLE);
      });
    }
    {
      Passwd2 dialog;
      Picture(dialog, "passwd2_106_invisible" + suffix, [&dialog] {
        dialog.SetDlgItemTextW(IDC_PASSWORD, u"correct horse");
        dialog.SetDlgItemTextW(IDC_RETYPE, u"correct horse");
        dialog.HandleCommand(IDC_INVISIBLE);
      });
    }
    MessagePicture(kMsgPasswordUnmatch, MB_OK | MB_ICONEXCLAMATION, "message_164" + suffix);
    MessagePicture(kMsgEncryptionSuccess, MB_OK | MB_ICONINFORMATION, "message_134" + suffix);
    // Message 148 has no named constant, so it is shown by its number.
    MessagePicture(148, MB_YESNO | MB_ICONQUESTION, "message_148" + suffix);
    {
      CardPinDialog dialog(u"Tamsel Card 01", PinNotice::kNone);
      Picture(dialog, "card_pin_220" + suffix);
    }
    {
      // Same card as above, but with the final-try notice and a PIN typed in.
      CardPinDialog dialog(u"Tamsel Card 01", PinNotice::kWrongFinalTry);
      Picture(dialog, "card_pin_220_final_try" + suffix, [&dialog] { dialog.SetDlgItemTextW(IDC_PIN, u"1234"); });
    }
    SummaryPicture("card_certificate_summary" + suffix);
    MessagePicture(kMsgTwoKeys, MB_OK | MB_ICONEXCLAMATION, "message_157" + suffix);
    MessagePicture(kMsgKeySizeMismatch, MB_OK | MB_ICONEXCLAMATION, "message_181" + suffix);
    ConsolePictures(suffix);
  }
  // Clears the language override set inside the loop.
  SetUILanguageOverride(0);
  // Exit status 0 only if nothing was counted as failed.
  return g_failures == 0 ? 0 : 1;
}
