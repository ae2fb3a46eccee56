// Points XDG_CONFIG_HOME (and HOME) at a fresh scratch directory for the
// object's lifetime, so settings never touch the real user's configuration.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace vanu::test {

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
