/*
 * Turns the argument list into Options and holds the help text. An optional command comes first;
 * every other argument is a flag, an option with a value or the one input operand. Flags and
 * valued options live in two static tables keyed by their spelling, each entry carrying a bitmask
 * of the commands that accept it and a setter; --output and --directory are mapped to -o and -d
 * before lookup. Checks that span several arguments (command, operand count, -o with -d, card with
 * dual) run after the loop, and Options are written back only when all pass.
 */
#include "cli/options.h"

#include <charconv>
#include <functional>
#include <map>

namespace vanu::cli {
namespace {

// Which commands take an option (the common ones are taken by all).
enum : unsigned {
  kForEncrypt = 1u << 0,
  kForDecrypt = 1u << 1,
  kForVerify = 1u << 2,
  kForInfo = 1u << 3,
  kForAll = kForEncrypt | kForDecrypt | kForVerify | kForInfo,
};

// kNone and any other value give 0, which matches no option's mask.
unsigned Bit(Command c) {
  switch (c) {
    case Command::kEncrypt:
      return kForEncrypt;
    case Command::kDecrypt:
      return kForDecrypt;
    case Command::kVerify:
      return kForVerify;
    case Command::kInfo:
      return kForInfo;
    default:
      return 0;
  }
}

struct Flag {
  unsigned commands;
  std::function<void(Options&)> set;
};

struct Valued {
  unsigned commands;
  // Empty on success, else the reason the value is refused.
  std::function<std::string(Options&, const std::string&)> set;
};

// Accepts only plain non-negative decimal digits: "3" gives 3, while "", "3x", "+3", "-1" and
// values beyond int are refused, leaving *fd unchanged.
std::string ParseFd(const std::string& text, int* fd) {
  int value = -1;
  const char* end = text.data() + text.size();
  auto [p, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || p != end || value < 0) return "not a file descriptor: '" + text + "'";
  *fd = value;
  return {};
}

// Built once on first call; the short and long spellings of the same flag have identical setters.
const std::map<std::string, Flag>& Flags() {
  static const std::map<std::string, Flag> flags = {
      {"--card", {kForEncrypt, [](Options& o) { o.keyMode = KeyMode::kCard; }}},
      {"--dual", {kForEncrypt, [](Options& o) { o.keyMode = KeyMode::kDual; }}},
      {"--verify", {kForEncrypt, [](Options& o) { o.verify = true; }}},
      {"--aes-plus", {kForEncrypt, [](Options& o) { o.aesPlus = true; }}},
      {"--compress", {kForEncrypt, [](Options& o) { o.compress = true; }}},
      {"--no-dir", {kForEncrypt, [](Options& o) { o.noDir = true; }}},
      {"--work-dir", {kForEncrypt | kForDecrypt | kForVerify, [](Options& o) { o.workDirectory = true; }}},
      {"--7z", {kForDecrypt, [](Options& o) { o.sevenZip = true; }}},
      {"--no-make-dir", {kForDecrypt, [](Options& o) { o.noMakeDir = true; }}},
      {"--yes", {kForAll, [](Options& o) { o.yes = true; }}},
      {"-y", {kForAll, [](Options& o) { o.yes = true; }}},
      {"--force", {kForAll, [](Options& o) { o.force = true; }}},
      {"-f", {kForAll, [](Options& o) { o.force = true; }}},
      {"--quiet", {kForAll, [](Options& o) { o.quiet = true; }}},
      {"-q", {kForAll, [](Options& o) { o.quiet = true; }}},
      {"--help", {kForAll, [](Options& o) { o.help = true; }}},
      {"-h", {kForAll, [](Options& o) { o.help = true; }}},
      {"--version", {kForAll, [](Options& o) { o.version = true; }}},
  };
  return flags;
}

const std::map<std::string, Valued>& ValuedOptions() {
  static const std::map<std::string, Valued> options = {
      {"-o",
       {kForEncrypt | kForDecrypt, [](Options& o, const std::string& v) -> std::string {
          // An empty -o or -d value is refused at parse time.
          if (v.empty()) return "empty output name";
          o.output = v;
          return {};
        }}},
      {"-d",
       {kForDecrypt, [](Options& o, const std::string& v) -> std::string {
          if (v.empty()) return "empty folder name";
          o.directory = v;
          return {};
        }}},
      {"--password-fd", {kForAll, [](Options& o, const std::string& v) { return ParseFd(v, &o.passwordFd); }}},
      {"--pin-fd", {kForAll, [](Options& o, const std::string& v) { return ParseFd(v, &o.pinFd); }}},
  };
  return options;
}

// Long spellings that stand for valued options; the tables themselves only know -o and -d.
const std::map<std::string, std::string>& LongNames() {
  static const std::map<std::string, std::string> names = {{"--output", "-o"}, {"--directory", "-d"}};
  return names;
}

}  // namespace

std::string ParseArguments(const std::vector<std::string>& args, Options* options) {
  Options o;
  size_t i = 0;
  static const std::map<std::string, Command> kCommands = {{"encrypt", Command::kEncrypt},
                                                           {"decrypt", Command::kDecrypt},
                                                           {"verify", Command::kVerify},
                                                           {"info", Command::kInfo}};
  // The command is recognised only as the first argument; an unknown first word stays an operand
  // and is reported after the loop as an unknown command.
  if (!args.empty()) {
    if (auto c = kCommands.find(args[0]); c != kCommands.end()) {
      o.command = c->second;
      i = 1;
    }
  }
  std::vector<std::string> operands;
  bool options_end = false;
  for (; i < args.size(); ++i) {
    std::string arg = args[i];
    // Anything not starting with '-', a lone "-", and everything after "--" are operands.
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    std::optional<std::string> inline_value;
    // Only long options take "=value": "--output=a.vanu" becomes "--output" with value "a.vanu"
    // and then "-o", while "-o=a" is looked up whole and is unknown.
    if (arg.rfind("--", 0) == 0) {
      if (const size_t eq = arg.find('='); eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg.resize(eq);
      }
    }
    if (auto alias = LongNames().find(arg); alias != LongNames().end()) arg = alias->second;
    const unsigned allowed_for = [&]() -> unsigned {
      if (auto f = Flags().find(arg); f != Flags().end()) return f->second.commands;
      if (auto v = ValuedOptions().find(arg); v != ValuedOptions().end()) return v->second.commands;
      return 0;
    }();
    // The unknown option is quoted as typed, before any splitting or aliasing.
    if (allowed_for == 0) return "unknown option '" + args[i] + "'";
    // Without a command the per-command check is skipped, so a bare --help or --version still
    // parses.
    if (o.command != Command::kNone && (allowed_for & Bit(o.command)) == 0) {
      return "option '" + arg + "' does not go with '" + args[0] + "'";
    }
    if (auto f = Flags().find(arg); f != Flags().end()) {
      if (inline_value) return "option '" + arg + "' takes no value";
      f->second.set(o);
      continue;
    }
    const Valued& v = ValuedOptions().at(arg);
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value even if it begins with '-': "-o -x" writes to
      // "-x".
      value = args[++i];
    } else {
      return "option '" + arg + "' needs a value";
    }
    if (std::string why = v.set(o, value); !why.empty()) return "option '" + arg + "': " + why;
  }
  // Help and version end the checks early, so "decrypt --help" succeeds without an input.
  if (o.help || o.version) {
    *options = o;
    return {};
  }
  if (o.command == Command::kNone) {
    if (args.empty()) return "no command given";
    return "unknown command '" + args[0] + "'";
  }
  // Exactly one operand is the input; e.g. "decrypt a.vanu b.vanu" is refused.
  if (operands.size() != 1) return operands.empty() ? "no input named" : "more than one input named";
  if (operands[0].empty()) return "empty input name";
  if (o.output && o.directory) return "-o and -d exclude each other";
  // The key mode flags exclude each other too.
  int modes = 0;
  // Counts raw arguments, repeats included: "--card --card" gives 2 and is refused as well.
  for (const std::string& a : args) modes += (a == "--card" || a == "--dual") ? 1 : 0;
  if (modes > 1) return "--card and --dual exclude each other";
  o.input = operands[0];
  *options = o;
  return {};
}

// A fixed string that is not generated from the option tables, so a new option has to be described
// here separately.
std::string HelpText() {
  return R"(Usage:
  vanuvanu encrypt [-o OUT] [--card | --dual] [--verify] [--aes-plus]
                   [--compress] [--no-dir] [--work-dir] INPUT
  vanuvanu decrypt [-o OUT | -d DIR] [--7z] [--no-make-dir] [--work-dir] FILE.vanu
  vanuvanu verify [--work-dir] FILE.vanu
  vanuvanu info FILE.vanu

Encrypts a file or a folder into one .vanu file, decrypts it, verifies it or
describes its header, with the same operations as the VanuVanu window.

Encrypt (INPUT is a file or a folder; the output is INPUT.vanu unless -o):
  -o OUT            write the encrypted file to OUT
  --card            protect the key with the smart card's RSA key
  --dual            with the smart card and a password together
                    (default: a password)
  --verify          decrypt the written file again and compare its digest
  --aes-plus        write the AES+ variant
  --compress        compress a folder when packing it
  --no-dir          pack a folder's contents without the folder's own name
  --work-dir        put temporary archives into the work directory chosen in
                    the window's options instead of the temporary folder

Decrypt (a file goes to FILE without .vanu unless -o; a folder is unpacked
beside FILE.vanu unless -d):
  -o OUT            write the decrypted file (or, with --7z, the archive) to OUT
  -d DIR            put the result into the existing folder DIR
  --7z              write a folder's archive as a .7z file instead of unpacking
  --no-make-dir     unpack a folder's contents straight into DIR
  --work-dir        as for encrypt

Verify decrypts without writing anything and checks the digest (and a folder's
archive). Info prints what the header says: folder or file, key mode, AES+,
and the first bytes of the certificate's SHA-1 thumbprint.

Common options:
  --password-fd N   read the password as one line from file descriptor N
  --pin-fd N        read the smart card's PIN as one line from descriptor N
                    (without these, both are asked on the terminal with the
                    echo off; they are never taken from arguments or the
                    environment)
  -y, --yes         answer Yes to the program's questions
  -f, --force       replace an existing output file without asking
  -q, --quiet       print only failures
  -h, --help        print this help
  --version         print the version

Without a terminal, questions are answered No and an existing output is left
alone unless --force is given. Progress is shown on standard error when it is
a terminal. Ctrl-C cancels the job and cleans up.

Exit codes:
  0    success
  1    failure
  2    usage error
  3    wrong password or key, or damaged file
  4    not a VanuVanu file, or a format this version does not support
  5    verification failed
  130  cancelled
)";
}

}  // namespace vanu::cli
