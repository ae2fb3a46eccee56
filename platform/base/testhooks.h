// Fault injection for tests. The program never arms a hook; an unarmed hook
// costs one relaxed atomic load on the paths that consult it.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "platform/base/types.h"

namespace win::testhooks {

// Which calls an armed failure counts.
enum class Threads {
  kAny,    // calls from every thread
  kMine,   // only calls from the thread that armed it
  kOthers  // only calls from other threads
};

// The `nth` (1-based) next call of the named platform service fails with
// `code` as its last error. Names are the service names ("CryptImportKey",
// "CryptEncrypt", "ReadFile", "WriteFile", "VirtualAlloc", ...). `repeat`
// makes every call from the nth on fail until disarmed. Asynchronous reads
// have more: "ReadFileEx:completion" (the read completes with the code),
// "ReadFileEx:pending-error" (the read starts but leaves the code as the last
// error) and "ReadFileEx:queued" (the read stays queued, never performed,
// until CancelIo aborts it; the code is unused). The registry's writes of its
// settings file have "RegistryFile:written" (the new file is written, not yet
// flushed or named) and "RegistryFile:linked" (it has its temporary name,
// just before the rename).
void ArmFailure(std::string_view call, unsigned nth, DWORD code, bool repeat = false, Threads threads = Threads::kAny);
// When the `nth` next call of the named service is made, `action` runs on the
// calling thread first; the call then goes on as usual. For tests that need
// something to happen at an exact moment of a run (another program changing
// a file, say).
void ArmAction(std::string_view call, unsigned nth, std::function<void()> action,
               Threads threads = Threads::kAny);

// Disarms every failure and action, clears every forced value and ends every
// recording.
void DisarmAll();

// From now on, keeps the flags argument of every call of the named service
// ("CryptAcquireContext"), failed ones included, in the order of the calls.
void RecordFlags(std::string_view call);
// The flags kept for the named service since RecordFlags.
std::vector<DWORD> RecordedFlags(std::string_view call);

// Replaces a value the layer would read from the system: "ProcessorCount"
// (GetSystemInfo), "SectorSize" (GetDiskFreeSpaceW), or "NoUnnamedFiles"
// (any nonzero value: the file system offers no unnamed files, so
// CreateReplacementFileW and the registry make named temporary files). 0
// clears it.
void ForceValue(std::string_view name, DWORD value);

// Cryptographic objects alive now (providers, keys and hashes), to see that
// nothing is left behind.
long LiveCryptObjects();

// Inside the layer: true when an armed failure fires for this call; the last
// error is then already set to its code.
bool ShouldFail(const char* call);
// Inside the layer: true, with the value, when a test has forced it.
bool ForcedValue(const char* name, DWORD* value);
// Inside the layer: keeps `flags` when a test records the call's flags.
void NoteFlags(const char* call, DWORD flags);

}  // namespace win::testhooks
