// Windows as the program sees them: a handle that takes messages. The dialog
// layer provides the real controls; a null window ignores every message.
#pragma once

#include "platform/base/types.h"

namespace win {

class Window {
 public:
  virtual ~Window() = default;
  // Handles one message synchronously; a backend carries calls made on
  // another thread to its GUI thread and waits for the result.
  virtual LRESULT Send(UINT message, WPARAM wparam, LPARAM lparam) = 0;
};

using HWND = Window*;

inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT PBM_SETRANGE = WM_USER + 1;
inline constexpr UINT PBM_SETPOS = WM_USER + 2;
inline constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
inline constexpr UINT PBM_GETPOS = WM_USER + 8;
inline constexpr UINT PBM_SETBARCOLOR = WM_USER + 9;
inline constexpr UINT PBM_GETBARCOLOR = WM_USER + 15;
inline constexpr COLORREF CLR_DEFAULT = 0xFF000000;

inline constexpr LPARAM MAKELPARAM(WORD low, WORD high) {
  return static_cast<LPARAM>(static_cast<DWORD>(low) | (static_cast<DWORD>(high) << 16));
}

inline LRESULT SendMessageW(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return window != nullptr ? window->Send(message, wparam, lparam) : 0;
}

}  // namespace win
