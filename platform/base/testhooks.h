// Fault injection for tests. The program never arms a hook; an unarmed hook
// costs one relaxed atomic load on the paths that consult it.
#pragma once

#include <string_view>

#include "platform/base/types.h"

namespace win::testhooks {

// The `nth` (1-based) next call of the named platform service fails with
// `code` as its last error. Names are the service names ("CryptImportKey",
// "CryptEncrypt", "ReadFile", "WriteFile", "VirtualAlloc", ...). `repeat`
// makes every call from the nth on fail until disarmed. Asynchronous reads
// have two more: "ReadFileEx:completion" (the read completes with the code)
// and "ReadFileEx:pending-error" (the read starts but leaves the code as the
// last error).
void ArmFailure(std::string_view call, unsigned nth, DWORD code, bool repeat = false);
// Disarms every failure and clears every forced value.
void DisarmAll();

// Replaces a value the layer would read from the system: "ProcessorCount"
// (GetSystemInfo) or "SectorSize" (GetDiskFreeSpaceW). 0 clears it.
void ForceValue(std::string_view name, DWORD value);

// Inside the layer: true when an armed failure fires for this call; the last
// error is then already set to its code.
bool ShouldFail(const char* call);
// Inside the layer: true, with the value, when a test has forced it.
bool ForcedValue(const char* name, DWORD* value);

}  // namespace win::testhooks
