// The library's load and unload hooks.
#include <cstdlib>
#include <mutex>

#include "drumlin/drumlin_internal.h"

namespace drumlin {
namespace {

__attribute__((constructor)) void OnLoad() { ProcessAttach(); }

void OnExit() { ProcessDetach(); }

}  // namespace

void RegisterProcessDetach() {
  // Registered after the provider exists, so it runs before the clean-up
  // that the cryptographic library registered when it was first used.
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(OnExit); });
}

}  // namespace drumlin
