// The AES+ byte transform of the body: after encryption every byte is rotated
// left within its 8 bits by (k1 AND 7) places and XORed with k0, where k0 and
// k1 are bytes 0 and 1 of the file key; decryption undoes it before
// decrypting.
#pragma once

#include <cstddef>

#include "platform/base/types.h"

namespace vanu {

inline void AesPlusApply(win::BYTE* data, std::size_t length, win::BYTE k0, win::BYTE k1) {
  const unsigned r = k1 & 7u;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned b = data[i];
    data[i] = static_cast<win::BYTE>(((b << r) | (b >> (8 - r))) ^ k0);
  }
}

// Undoes the transform while copying `length` bytes from src to dst; dst may
// overlap src as long as it does not lie above it.
inline void AesPlusUndoMove(win::BYTE* dst, const win::BYTE* src, std::size_t length, win::BYTE k0,
                            win::BYTE k1) {
  const unsigned r = k1 & 7u;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned b = static_cast<win::BYTE>(src[i] ^ k0);
    dst[i] = static_cast<win::BYTE>((b >> r) | (b << (8 - r)));
  }
}

inline void AesPlusUndo(win::BYTE* data, std::size_t length, win::BYTE k0, win::BYTE k1) {
  AesPlusUndoMove(data, data, length, k0, k1);
}

}  // namespace vanu
