#include "app/password_entry.h"


#include "core/file_header.h"
#include "core/job_state.h"
#include "core/password_key.h"
#include "platform/ui/msgbox.h"
#include "platform/system/memory.h"

namespace vanu {
namespace {

void Wipe(WCHAR* buffer) { SecureZeroMemory(buffer, kPasswordBufferUnits * sizeof(WCHAR)); }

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
