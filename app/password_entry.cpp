#include "app/password_entry.h"

#include <atomic>

#include "core/file_header.h"
#include "core/job_state.h"
#include "core/password_key.h"
#include "platform/msgbox.h"

namespace vanu {
namespace {

void Wipe(WCHAR* buffer) {
  volatile WCHAR* p = buffer;
  for (int i = 0; i < kPasswordBufferUnits; ++i) p[i] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Derives fileKey from the password buffer and wipes it. A failed
// derivation leaves no partial key behind.
int DeriveAndWipe(WCHAR* password) {
  const int ok = DerivePasswordKey(password, g_job.fileKey());
  Wipe(password);
  if (!ok) {
    WipeFileKey();
    AfxMessageBox(u"Internal Error", MB_OK | MB_ICONEXCLAMATION);
    return 0;
  }
  return 1;
}

}  // namespace

int PasswordKeyForEncrypt(Passwd2& dialog) {
  SetKeyMode(g_job.header, kKeyModePassword);
  if (dialog.DoModal() != IDOK) {
    // A refused retype may have left copies of what was typed.
    Wipe(dialog.m_retype);
    Wipe(dialog.m_password);
    return 0;
  }
  Wipe(dialog.m_retype);
  return DeriveAndWipe(dialog.m_password);
}

int PasswordKeyForDecrypt(Passwd& dialog) {
  if (dialog.DoModal() != IDOK) {
    Wipe(dialog.m_password);
    return 0;
  }
  return DeriveAndWipe(dialog.m_password);
}

int PasswordKeyForEncrypt() {
  Passwd2 dialog;
  return PasswordKeyForEncrypt(dialog);
}

int PasswordKeyForDecrypt() {
  Passwd dialog;
  return PasswordKeyForDecrypt(dialog);
}

}  // namespace vanu
