// Resources of the program as data: the interface language, string tables in
// English and Japanese, dialog templates and icons.
#pragma once

#include <cstddef>
#include <span>

#include "platform/base/types.h"

namespace win {

using LANGID = WORD;
inline constexpr LANGID LANG_ENGLISH_US = 1033;
inline constexpr LANGID LANG_JAPANESE_JP = 1041;

// The user's interface language: Japanese when the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty starts with "ja", English
// otherwise. An override (for pictures and tests) wins while it is set.
LANGID GetUserDefaultUILanguage();
void SetUILanguageOverride(LANGID language);  // 0 clears the override
inline bool IsJapaneseUI() { return GetUserDefaultUILanguage() == LANG_JAPANESE_JP; }

// One string of a string table, in both languages.
struct StringResource {
  UINT id;
  const char16_t* english;
  const char16_t* japanese;
};

// Makes a table's strings loadable. The table must outlive the program (static data).
void RegisterStringTable(std::span<const StringResource> table);

// Copies the string `id` of the interface language into `buffer`, cut to
// capacity - 1 units and terminated. Returns the number of units copied, 0
// (and an empty buffer) when there is no such string.
int LoadStringW(UINT id, LPWSTR buffer, int capacity);
// The string itself, or null.
LPCWSTR FindStringResource(UINT id, LANGID language);

// Control styles the templates use.
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD WS_GROUP = 0x00020000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD ES_PASSWORD = 0x0020;
inline constexpr DWORD ES_AUTOHSCROLL = 0x0080;
inline constexpr DWORD ES_READONLY = 0x0800;
inline constexpr DWORD PBS_SMOOTH = 0x01;
inline constexpr DWORD PBS_VERTICAL = 0x04;

// Dialog styles.
inline constexpr DWORD DS_MODALFRAME = 0x80;
inline constexpr DWORD WS_MINIMIZEBOX = 0x00020000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;

inline constexpr int IDC_STATIC = -1;

enum class ControlKind : BYTE {
  DefPushButton,
  PushButton,
  CheckBox,
  RadioButton,
  Edit,
  Static,
  GroupBox,
  Icon,
  Progress,
};

// Position and size in dialog units.
struct DialogRect {
  short x, y, cx, cy;
};

struct ControlTemplate {
  int id;  // IDC_STATIC for controls nobody addresses
  ControlKind kind;
  DWORD style;  // WS_TABSTOP, ES_*, PBS_*
  const char16_t* english;
  const char16_t* japanese;
  DialogRect englishRect;
  DialogRect japaneseRect;
  int radioGroup = 0;  // radio buttons with the same nonzero number exclude each other
  UINT icon = 0;       // the icon resource shown by an Icon control
};

// A dialog resource in both languages. Controls are listed in tab order,
// which is also their order of creation.
struct DialogTemplate {
  UINT id;
  DWORD style;  // WS_MINIMIZEBOX and friends
  const char16_t* englishTitle;
  const char16_t* japaneseTitle;
  const char16_t* fontFace;
  int pointSize;
  short englishWidth, englishHeight;
  short japaneseWidth, japaneseHeight;
  std::span<const ControlTemplate> controls;

  LPCWSTR Title(LANGID language) const { return language == LANG_JAPANESE_JP ? japaneseTitle : englishTitle; }
};

inline LPCWSTR CaptionOf(const ControlTemplate& c, LANGID language) {
  const char16_t* s = language == LANG_JAPANESE_JP ? c.japanese : c.english;
  return s != nullptr ? s : u"";
}
inline const DialogRect& RectOf(const ControlTemplate& c, LANGID language) {
  return language == LANG_JAPANESE_JP ? c.japaneseRect : c.englishRect;
}

// Icons are PNG images registered under their resource id.
struct IconResource {
  UINT id;
  const BYTE* png;
  size_t size;
};
using HICON = const IconResource*;

void RegisterIcon(const IconResource& icon);  // static data
HICON LoadIconW(UINT id);                     // null when not registered

}  // namespace win
