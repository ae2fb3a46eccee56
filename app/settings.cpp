#include "app/settings.h"

#include <cstring>

#include "core/report.h"
#include "platform/base/error.h"

namespace vanu {

HKEY settingsKey = nullptr;

namespace {

constexpr DWORD kStringBytes = kWorkDirectoryUnits * sizeof(WCHAR);  // 520
constexpr DWORD kMaxStoredUnits = 520;

LSTATUS QueryDword(LPCWSTR name, DWORD* value) {
  DWORD type = 0;
  DWORD data = 0;  // a shorter value reads zero-extended
  DWORD size = sizeof data;
  const LSTATUS rc = RegQueryValueExW(settingsKey, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  if (rc == ERROR_SUCCESS) *value = data;
  return rc;
}

// Reads szWorkDirectory and makes sure the result is terminated inside the
// buffer. A value without a terminator that fills the whole buffer does not
// fit, as a longer one does not.
LSTATUS QueryString(LPWSTR buffer) {
  DWORD type = 0;
  DWORD size = kStringBytes;
  const LSTATUS rc = RegQueryValueExW(settingsKey, kWorkDirectory, nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                                      &size);
  if (rc != ERROR_SUCCESS) {
    buffer[0] = 0;
    return rc;
  }
  const DWORD units = size / sizeof(WCHAR);
  for (DWORD i = 0; i < units; ++i) {
    if (buffer[i] == 0) return ERROR_SUCCESS;
  }
  if (units >= kWorkDirectoryUnits) {
    buffer[0] = 0;
    return ERROR_MORE_DATA;
  }
  buffer[units] = 0;
  return ERROR_SUCCESS;
}

}  // namespace

int RD_Open() {
  RD_Close();  // never leave an earlier handle behind
  const LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_ALL_ACCESS, nullptr, &settingsKey, nullptr);
  if (rc != ERROR_SUCCESS) {
    settingsKey = nullptr;
    return ReportError(u"RegCreateKeyEx() FAIL", static_cast<DWORD>(rc), 20);
  }
  return 1;
}

void RD_Close() {
  if (settingsKey != nullptr) RegCloseKey(settingsKey);
  settingsKey = nullptr;
}

int RD_Get(LPCWSTR name, DWORD* value) {
  if (settingsKey == nullptr) return ReportError(u"RD_Get()", ERROR_INTERNAL_ERROR, 67);
  const LSTATUS rc = QueryDword(name, value);
  if (rc != ERROR_SUCCESS) return ReportError(u"RegQueryValueEx() FAIL", static_cast<DWORD>(rc), 76);
  return 1;
}

int RD_Set(LPCWSTR name, DWORD value) {
  if (settingsKey == nullptr) return ReportError(u"RD_Set()", ERROR_INTERNAL_ERROR, 81);
  const LSTATUS rc =
      RegSetValueExW(settingsKey, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  if (rc != ERROR_SUCCESS) return ReportError(u"RegSetValueEx() FAIL", static_cast<DWORD>(rc), 88);
  return 1;
}

int RD_GetString(LPWSTR buffer) {
  if (settingsKey == nullptr) return ReportError(u"RD_GetString()", ERROR_INTERNAL_ERROR, 93);
  const LSTATUS rc = QueryString(buffer);
  if (rc != ERROR_SUCCESS) return ReportError(u"RegQueryValueEx() FAIL", static_cast<DWORD>(rc), 100);
  return 1;
}

int RD_SetString(LPCWSTR value) {
  if (settingsKey == nullptr) return ReportError(u"RD_SetString()", ERROR_INTERNAL_ERROR, 105);
  // The stored value always ends in a terminator, even when the string is
  // cut at 520 characters.
  WCHAR stored[kMaxStoredUnits + 1];
  DWORD length = 0;
  while (length < kMaxStoredUnits && value[length] != 0) ++length;
  std::memcpy(stored, value, length * sizeof(WCHAR));
  stored[length] = 0;
  const LSTATUS rc = RegSetValueExW(settingsKey, kWorkDirectory, 0, REG_SZ, reinterpret_cast<const BYTE*>(stored),
                                    (length + 1) * sizeof(WCHAR));
  if (rc != ERROR_SUCCESS) return ReportError(u"RegSetValueEx() FAIL", static_cast<DWORD>(rc), 112);
  return 1;
}

int RD_CreateDefaults() {
  if (!RD_Open()) return 0;
  // A value that cannot be read (missing, or too large for its buffer) gets
  // its default; one that can is left as it is. The key is closed on every
  // exit.
  struct Dword {
    LPCWSTR name;
    DWORD value;
  };
  auto ensure_dword = [](const Dword& d) {
    DWORD current = 0;
    return QueryDword(d.name, &current) == ERROR_SUCCESS || RD_Set(d.name, d.value);
  };
  WCHAR directory[kWorkDirectoryUnits];
  const bool ok = ensure_dword({kDefOption, kDefaultDefOption}) &&
                  ensure_dword({kWorkDirectoryFlag, kDefaultWorkDirectoryFlag}) &&
                  (QueryString(directory) == ERROR_SUCCESS || RD_SetString(u"")) &&
                  ensure_dword({kUnlhaOption, kDefaultUnlhaOption});
  RD_Close();
  return ok ? 1 : 0;
}

}  // namespace vanu
