// Inside the library: what its own tests and its load and unload hooks see.
#pragma once

#include "platform/base/types.h"

namespace drumlin {

// The slice threads used for a machine with `processors` logical processors
// (more than one): 2, 4 or 8, always dividing 2 MiB into equal slices.
win::DWORD ThreadCountFor(win::DWORD processors);
// The count fixed by the last Fennick_Init.
win::DWORD ThreadCount();

// Load and unload of the library: the provider starts out as none and is
// released when the process or the library goes away.
void ProcessAttach();
void ProcessDetach();
// Arranges for ProcessDetach to run before the cryptographic library's own
// clean-up at process exit (or when the library is unloaded).
void RegisterProcessDetach();

}  // namespace drumlin
