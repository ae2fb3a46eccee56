// Points XDG_CONFIG_HOME (and HOME) at a fresh scratch directory for the
// object's lifetime, so settings never touch the real user's configuration.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace vanu::test {

// Registry data as stored: a string's UTF-16 units little-endian, with or
// without the terminating zero unit.
inline std::vector<win::BYTE> Utf16Bytes(const std::u16string& s, bool terminator = true) {
  std::vector<win::BYTE> out;
  for (char16_t c : s) {
    out.push_back(static_cast<win::BYTE>(c & 0xFF));
    out.push_back(static_cast<win::BYTE>(c >> 8));
  }
  if (terminator) out.insert(out.end(), {0, 0});
  return out;
}

class ScratchConfig {
 public:
  ScratchConfig() {
    Save("XDG_CONFIG_HOME", &xdg_);
    Save("HOME", &home_);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
  }
  ~ScratchConfig() {
    Restore("XDG_CONFIG_HOME", xdg_);
    Restore("HOME", home_);
  }
  ScratchConfig(const ScratchConfig&) = delete;
  ScratchConfig& operator=(const ScratchConfig&) = delete;

  // The settings file of the registry layer under this directory.
  fs::path file() const { return dir_.path() / "config" / "VanuVanu" / "registry.ini"; }
  const fs::path& root() const { return dir_.path(); }

 private:
  static void Save(const char* name, std::optional<std::string>* out) {
    if (const char* v = std::getenv(name)) *out = v;
  }
  static void Restore(const char* name, const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name, v->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScratchDir dir_;
  std::optional<std::string> xdg_, home_;
};

}  // namespace vanu::test
