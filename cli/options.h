// The command line of `vanuvanu`: the command, its options and the exit
// codes it ends with.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vanu::cli {

// Exit codes, documented in --help and the README.
enum ExitCode : int {
  kExitSuccess = 0,
  kExitFailure = 1,
  kExitUsage = 2,
  kExitWrongKey = 3,      // message 146: wrong key or damaged file
  kExitNotVanuVanu = 4,   // messages 149, 150: not a VanuVanu file, unsupported format
  kExitVerifyFailed = 5,  // message 136
  kExitCancelled = 130,   // message 137, Ctrl-C, SIGTERM
};

enum class Command { kNone, kEncrypt, kDecrypt, kVerify, kInfo };
enum class KeyMode { kPassword, kCard, kDual };

struct Options {
  Command command = Command::kNone;
  std::string input;
  std::optional<std::string> output;     // -o: answers the save-file dialog
  std::optional<std::string> directory;  // -d: answers the folder browser
  KeyMode keyMode = KeyMode::kPassword;
  bool verify = false;       // encrypt: verify the written file
  bool aesPlus = false;
  bool compress = false;
  bool noDir = false;
  bool workDirectory = false;
  bool sevenZip = false;     // decrypt: write a folder archive as a .7z file
  bool noMakeDir = false;
  int passwordFd = -1;
  int pinFd = -1;
  bool yes = false;
  bool force = false;
  bool quiet = false;
  bool help = false;
  bool version = false;
};

// Parses argv[1..]. Empty on success, else the reason for a usage error.
std::string ParseArguments(const std::vector<std::string>& args, Options* options);

// The text of --help.
std::string HelpText();

inline constexpr char kVersion[] = "4.0.0.5";

}  // namespace vanu::cli
