/*
 * Implements the command line's message box backend: every box the program raises is printed on
 * standard error with a "vanuvanu: " prefix, and the ids of certain known messages are recorded.
 * The constructor loads the texts of nine message ids once. Show matches each request against
 * them, records hits under the mutex and then prints or asks. Shown hands out a copy of the
 * recorded ids, which ExitCodeFor turns into the exit code; AskYesNo is the terminal question used
 * for Yes/No and OK/Cancel boxes.
 */
#include "cli/boxes.h"

#include "app/messages.h"
#include "cli/options.h"
#include "platform/ui/terminal.h"
#include "platform/base/wstr.h"

namespace vanu::cli {

using win::PrintError;
using win::ReadLine;
using win::ReadResult;
using win::SecretLine;
using win::SignalReceived;

namespace {

constexpr unsigned kMsgFail = 132;
constexpr unsigned kMsgEncryptionSuccess = 134;
constexpr unsigned kMsgVerifyFail = 136;
constexpr unsigned kMsgCancel = 137;
constexpr unsigned kMsgDecryptionSuccess = 145;
constexpr unsigned kMsgIncorrectPassword = 146;
constexpr unsigned kMsgVerifySuccess = 147;
constexpr unsigned kMsgNotVanuVanu = 149;
constexpr unsigned kMsgUnsupported = 150;

}  // namespace

CliMessageBoxes::CliMessageBoxes(BoxPolicy policy) : policy_(policy) {
  // Only ids whose text loads with non-zero length go into the table; an id that fails to load can
  // never be recognised.
  for (unsigned id : {kMsgFail, kMsgEncryptionSuccess, kMsgVerifyFail, kMsgCancel, kMsgDecryptionSuccess,
                      kMsgIncorrectPassword, kMsgVerifySuccess, kMsgNotVanuVanu, kMsgUnsupported}) {
    win::WCHAR text[256];
    if (LoadMessage(id, text, 256) > 0) texts_.emplace_back(text, id);
  }
}

int CliMessageBoxes::Show(const win::MessageBoxRequest& request) {
  {
    // Recognition needs the whole box text to equal a table entry, so a box with extra text around
    // the message is not recorded. The lock is released before printing or asking, so a question
    // waiting on the terminal does not block Shown.
    std::lock_guard lock(mutex_);
    for (const auto& [text, id] : texts_) {
      if (text == request.text) shown_.insert(id);
    }
  }
  // Texts that begin with a line break (the certificate summary) start on
  // the prefix's line.
  std::string body = win::Utf16ToUtf8(request.text);
  // Drops leading line breaks: "\n\nIssuer..." becomes "Issuer..."; a text of only line breaks
  // becomes empty.
  body.erase(0, body.find_first_not_of('\n') == std::string::npos ? body.size() : body.find_first_not_of('\n'));
  const std::string text = "vanuvanu: " + body;
  // Only Yes/No and OK/Cancel boxes are questions; every other kind is printed and answered IDOK.
  const win::UINT buttons = request.type & win::MB_TYPEMASK;
  if (buttons == win::MB_YESNO || buttons == win::MB_OKCANCEL) {
    const int yes = buttons == win::MB_YESNO ? win::IDYES : win::IDOK;
    const int no = buttons == win::MB_YESNO ? win::IDNO : win::IDCANCEL;
    if (policy_.yes) {
      if (!policy_.quiet) PrintError(text + " [y/N] y (--yes)\n");
      return yes;
    }
    // Without --yes, a terminal is asked unless a signal has already come; otherwise the answer is
    // No and the printed line says so.
    if (policy_.terminal && !SignalReceived()) return AskYesNo(text) ? yes : no;
    PrintError(text + " [y/N] n (no terminal; --yes answers Yes)\n");
    return no;
  }
  // --quiet hides only information-icon boxes; warnings and errors are still printed.
  if (!(policy_.quiet && (request.type & win::MB_ICONMASK) == win::MB_ICONINFORMATION)) {
    PrintError(text + "\n");
  }
  return win::IDOK;
}

std::set<unsigned> CliMessageBoxes::Shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

// The checks run in priority order: e.g. {kMsgVerifyFail, kMsgEncryptionSuccess} gives
// kExitVerifyFailed, and a signal after a success message still gives kExitSuccess because the
// signal only counts as a cancel without a success.
int ExitCodeFor(const std::set<unsigned>& shown, bool signalled) {
  const bool success = shown.count(kMsgEncryptionSuccess) || shown.count(kMsgDecryptionSuccess) ||
                       shown.count(kMsgVerifySuccess);
  if (shown.count(kMsgCancel) || (signalled && !success)) return kExitCancelled;
  if (shown.count(kMsgIncorrectPassword)) return kExitWrongKey;
  if (shown.count(kMsgNotVanuVanu) || shown.count(kMsgUnsupported)) return kExitNotVanuVanu;
  if (shown.count(kMsgVerifyFail)) return kExitVerifyFailed;
  return success ? kExitSuccess : kExitFailure;
}

bool AskYesNo(const std::string& question) {
  // Loops until an answer is recognised: an empty line means No, "maybe" asks again, and end of
  // input or a cancelled read prints a line break and answers No.
  for (;;) {
    SecretLine line;
    const ReadResult r = ReadLine(0, question + " [y/N] ", false, &line);
    if (r != ReadResult::kLine) {
      PrintError("\n");
      return false;
    }
    const std::string_view answer = line.view();
    if (answer.empty() || answer == "n" || answer == "N" || answer == "no" || answer == "No") return false;
    if (answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes") return true;
  }
}

}  // namespace vanu::cli
