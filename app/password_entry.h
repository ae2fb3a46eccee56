// The two entry points that ask for a password and put the derived file key
// into fileKey: PasswordKeyForEncrypt with the retype dialog Passwd2,
// PasswordKeyForDecrypt with Passwd. 1 when fileKey holds the key, 0 when
// the user cancelled or the derivation failed (then "Internal Error" was
// shown). Run on the dialog's thread before any job starts.
#pragma once

#include "app/passwd.h"

namespace vanu {

// Also sets KeyMode (the whole ModeByte) to 0 before the dialog opens,
// whatever the outcome.
int PasswordKeyForEncrypt();
int PasswordKeyForDecrypt();

// The same with a dialog object the caller provides; both password buffers
// hold only zeros when these return, on every path.
int PasswordKeyForEncrypt(Passwd2& dialog);
int PasswordKeyForDecrypt(Passwd& dialog);

}  // namespace vanu
