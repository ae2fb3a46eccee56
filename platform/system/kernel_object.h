// Inside the platform layer only: what a HANDLE points at.
#pragma once

#include "platform/base/types.h"

namespace win {

enum class ObjectKind { kFile, kEvent, kThread, kProcess, kOther };

class KernelObject {
 public:
  explicit KernelObject(ObjectKind kind) : kind_(kind) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject&) = delete;
  KernelObject& operator=(const KernelObject&) = delete;

  ObjectKind kind() const { return kind_; }

  // Waitable objects override these; both are called with the layer's wait
  // mutex held (see sync.cpp).
  virtual bool Waitable() const { return false; }
  virtual bool Signaled() const { return false; }
  virtual void Acquire() {}  // a wait on this object was satisfied
  // An object whose wait must do more than wait (keep a window alive on the
  // waiting thread) waits here, without the wait mutex, and returns true
  // with the wait's result; false leaves the wait to the ordinary path.
  virtual bool WaitElsewhere(DWORD /*milliseconds*/, DWORD* /*result*/) { return false; }

 private:
  ObjectKind kind_;
};

inline bool IsValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

}  // namespace win
