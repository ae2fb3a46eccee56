/*
 * Keeps process-wide registries of string tables and icons, and chooses the interface language.
 * Registration stores pointers into the caller's static data under one mutex, and lookups hand
 * back those same pointers, so the tables must stay alive. The language comes from an atomic
 * override first, then from the locale variables. LoadStringW combines that choice with
 * FindStringResource and copies the text with truncation.
 */
#include "platform/ui/resource.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace win {
namespace {

// 0 means no override; the value is atomic, so any thread can set or clear it.
std::atomic<LANGID> g_language_override{0};

struct Registry {
  std::mutex mutex;
  std::unordered_map<UINT, const StringResource*> strings;
  std::unordered_map<UINT, const IconResource*> icons;
};

Registry& GetRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

LANGID GetUserDefaultUILanguage() {
  if (const LANGID forced = g_language_override.load(); forced != 0) return forced;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    // Only the first variable that is set and not empty decides: "jv_ID" gives English because
    // "jv" is not "ja".
    return std::strncmp(value, "ja", 2) == 0 ? LANG_JAPANESE_JP : LANG_ENGLISH_US;
  }
  return LANG_ENGLISH_US;
}

void SetUILanguageOverride(LANGID language) { g_language_override.store(language); }

void RegisterStringTable(std::span<const StringResource> table) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  // A later table that uses the same id replaces the earlier entry.
  for (const StringResource& s : table) r.strings[s.id] = &s;
}

LPCWSTR FindStringResource(UINT id, LANGID language) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  const auto it = r.strings.find(id);
  if (it == r.strings.end()) return nullptr;
  return language == LANG_JAPANESE_JP ? it->second->japanese : it->second->english;
}

int LoadStringW(UINT id, LPWSTR buffer, int capacity) {
  if (buffer == nullptr || capacity <= 0) return 0;
  buffer[0] = 0;
  const LPCWSTR text = FindStringResource(id, GetUserDefaultUILanguage());
  if (text == nullptr) return 0;
  int n = 0;
  // With capacity 5 and "Encryption Success!", 4 units "Encr" are copied, the terminator goes at
  // index 4, and 4 is returned.
  while (n < capacity - 1 && text[n] != 0) {
    buffer[n] = text[n];
    ++n;
  }
  buffer[n] = 0;
  return n;
}

void RegisterIcon(const IconResource& icon) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  r.icons[icon.id] = &icon;
}

HICON LoadIconW(UINT id) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  const auto it = r.icons.find(id);
  // HICON is a pointer to IconResource, so the registered entry itself is returned.
  return it == r.icons.end() ? nullptr : it->second;
}

}  // namespace win
