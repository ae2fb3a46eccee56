/*
 * Gives a per-thread last-error code, the mapping from errno values to error codes, and message
 * text for those codes. FormatMessageW looks up a code in two tables. A code with an errno
 * counterpart gets the system's strerror text for that errno, and any other listed code gets fixed
 * text. It appends a newline and either hands back memory from malloc, which LocalFree releases,
 * or copies into the caller's buffer.
 */
#include "platform/base/error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/wstr.h"

namespace win {
namespace {

// thread_local, so the worker and driver threads never overwrite each other's code between a
// failing call and GetLastError.
thread_local DWORD t_last_error = 0;

struct CodeErrno {
  DWORD code;
  int err;
};

// Codes that come from errno keep the system's own text for that errno.
constexpr CodeErrno kErrnoTexts[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},     {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE}, {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_INVALID_HANDLE, EBADF},      {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},        {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_CRC, EIO},                   {ERROR_SHARING_VIOLATION, EBUSY},
    {ERROR_NOT_SUPPORTED, EOPNOTSUPP},  {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_INVALID_PARAMETER, EINVAL},  {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_BUFFER_OVERFLOW, ENAMETOOLONG}, {ERROR_DISK_FULL, ENOSPC},
    {ERROR_CALL_NOT_IMPLEMENTED, ENOSYS}, {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_BUSY, EBUSY},                {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG}, {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_OPERATION_ABORTED, ECANCELED}, {ERROR_TIMEOUT, ETIMEDOUT},
    {ERROR_NOACCESS, EFAULT},
};

struct CodeText {
  DWORD code;
  const char16_t* text;
};

// Codes with no errno behind them: the provider statuses and a few others.
constexpr CodeText kOwnTexts[] = {
    {ERROR_HANDLE_EOF, u"Reached the end of the file."},
    {ERROR_FILE_INVALID, u"The file was changed by another program while it was in use."},
    {ERROR_MORE_DATA, u"More data is available."},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small."},
    {ERROR_MOD_NOT_FOUND, u"The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, u"The specified procedure could not be found."},
    {ERROR_CANCELLED, u"The operation was canceled by the user."},
    {NTE_BAD_UID, u"Bad UID."},
    {NTE_BAD_HASH, u"Bad hash."},
    {NTE_BAD_KEY, u"Bad key."},
    {NTE_BAD_LEN, u"Bad length."},
    {NTE_BAD_DATA, u"Bad data."},
    {NTE_BAD_SIGNATURE, u"Invalid signature."},
    {NTE_BAD_VER, u"Bad version of provider."},
    {NTE_BAD_ALGID, u"Invalid algorithm specified."},
    {NTE_BAD_FLAGS, u"Invalid flags specified."},
    {NTE_BAD_TYPE, u"Invalid type specified."},
    {NTE_BAD_KEY_STATE, u"Key not valid for use in specified state."},
    {NTE_BAD_HASH_STATE, u"Hash not valid for use in specified state."},
    {NTE_NO_KEY, u"Key does not exist."},
    {NTE_NO_MEMORY, u"Insufficient memory available for the operation."},
    {NTE_BAD_KEYSET, u"Keyset does not exist."},
    {NTE_PROV_TYPE_NOT_DEF, u"Provider type not defined."},
    {NTE_KEYSET_NOT_DEF, u"The requested provider does not exist."},
    {NTE_FAIL, u"An internal error occurred."},
    // Smart cards and the key storage services.
    {0x8009001B, u"The provider type does not match the provider."},
    {0x8009001E, u"The smart-card module (PKCS#11) cannot be loaded."},
    {0x80090010, u"The key may not be used for this operation."},
    {0x80090011, u"The key has no such property (no certificate, or no public key)."},
    {0x80090026, u"The handle is invalid."},
    {0x80090027, u"The parameter is incorrect."},
    {0x80090028, u"The buffer supplied to a function was too small."},
    {0x80090029, u"The requested operation is not supported."},
    {0x8009002A, u"No key was found on the smart card."},
    {0x8010000C, u"No smart card is present (no token in any slot of the module)."},
    {0x8010001D, u"The smart-card service is not running (the PKCS#11 module does not initialise)."},
    {0x8010002C, u"The requested certificate does not exist on the smart card."},
    {0x80100069, u"The smart card has been removed."},
    {0x8010006B, u"The PIN is wrong."},
    {0x8010006C, u"The PIN of the smart card is locked."},
    {0x8010006E, u"The action was cancelled by the user."},
    {0x8009310B, u"The certificate is not valid DER (ASN.1 bad tag value met)."},
};

}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

// Many errno values fold onto one code: ENOSPC, EDQUOT and EFBIG all give ERROR_DISK_FULL. EIO
// becomes ERROR_CRC, which the pipeline's latch check reports as a read error. Any errno not
// listed gives ERROR_INTERNAL_ERROR. For ENOENT, missing_directory chooses ERROR_PATH_NOT_FOUND
// over ERROR_FILE_NOT_FOUND.
DWORD ErrorFromErrno(int err, bool missing_directory) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return missing_directory ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EIO: return ERROR_CRC;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EFAULT: return ERROR_NOACCESS;
    default: return ERROR_INTERNAL_ERROR;
  }
}

// Returns FALSE so that a BOOL-returning function can set the code and fail in one statement.
BOOL FailWithErrno(int err) {
  SetLastError(ErrorFromErrno(err));
  return FALSE;
}

BOOL FailWith(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Only flags, message_id, buffer and size are used; the source, language and arguments are
// ignored.
DWORD FormatMessageW(DWORD flags, LPCVOID /*source*/, DWORD message_id, DWORD /*language_id*/,
                     LPWSTR buffer, DWORD size, void* /*arguments*/) {
  std::u16string text;
  for (const CodeErrno& e : kErrnoTexts) {
    if (e.code == message_id) {
      char scratch[256];
      // The returned pointer is used rather than scratch, because this form of strerror_r may
      // return a static string without filling scratch.
      const char* s = strerror_r(e.err, scratch, sizeof scratch);
      text = Utf8ToUtf16(s);
      break;
    }
  }
  // The errno table is searched first, and the fixed texts only when it has no match.
  if (text.empty()) {
    for (const CodeText& t : kOwnTexts) {
      if (t.code == message_id) {
        text = t.text;
        break;
      }
    }
  }
  if (text.empty()) {
    SetLastError(317);  // ERROR_MR_MID_NOT_FOUND
    return 0;
  }
  // The returned count includes this newline but not the terminator.
  text += u"\n";
  // In this mode buffer actually points to a WCHAR* that receives the allocation, and size is
  // ignored. The caller must release it with LocalFree, which calls free.
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    auto* out = static_cast<WCHAR*>(std::malloc((text.size() + 1) * sizeof(WCHAR)));
    if (out == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *reinterpret_cast<WCHAR**>(buffer) = out;
    return static_cast<DWORD>(text.size());
  }
  // The buffer needs room for the terminator too: "Bad key.\n" is 9 characters and needs a size of
  // at least 10.
  if (buffer == nullptr || size <= text.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return static_cast<DWORD>(text.size());
}

// Memory comes from malloc in FormatMessageW, so free is its match. The nullptr return means
// success.
HLOCAL LocalFree(HLOCAL mem) {
  std::free(mem);
  return nullptr;
}

}  // namespace win
