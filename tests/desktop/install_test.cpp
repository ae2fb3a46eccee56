// The installation as a user or a package build makes it: `cmake --install`
// of this build tree into a scratch prefix, the tree it leaves, the programs
// started through their launchers in bin/, and the desktop integration judged
// by the desktop's own tools (desktop-file-validate, update-mime-database,
// update-desktop-database, xdg-mime, man).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "app/settings.h"
#include "core/file_header.h"
#include "support/scratch_config.h"
#include "support/test_support.h"

extern char** environ;

namespace vanu::test {
namespace {

constexpr bool kHaveWindow = VANU_HAVE_WINDOW;
constexpr bool kHaveCommand = VANU_HAVE_COMMAND;
constexpr bool kRefreshesCaches = VANU_INSTALL_UPDATE_CACHES;
const std::string kSystem7zr = VANU_SYSTEM_7ZR;  // empty when the build found none
const fs::path kBuildDir = VANU_BUILD_DIR;
const fs::path kSourceDir = VANU_SOURCE_DIR;
const fs::path kPkgDir = "lib/vanuvanu";
const std::string kType = "application/x-vanuvanu";

// Runs a shell command with standard error merged into `output`.
int Shell(const std::string& command, std::string* output = nullptr) {
  std::string ignored;
  return RunCommand("(" + command + ") 2>&1", output != nullptr ? output : &ignored);
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh installation for each test, staged with DESTDIR as a package build
// does, so that no cache under the prefix is touched by the install itself.
struct Installation {
  ScratchDir dir;
  fs::path prefix;  // <stage>/usr/local
  int status = -1;
  std::string log;
  bool mimeReady = false;

  fs::path operator/(const fs::path& relative) const { return prefix / relative; }
  fs::path share() const { return prefix / "share"; }
  fs::path pkg() const { return prefix / kPkgDir; }
};

std::unique_ptr<Installation> Staged() {
  auto in = std::make_unique<Installation>();
  in->prefix = in->dir / "stage/usr/local";
  in->status = Shell("DESTDIR=" + ShellQuote((in->dir / "stage").string()) + " " + ShellQuote(VANU_CMAKE) +
                         " --install " + ShellQuote(kBuildDir.string()) + " --prefix /usr/local",
                     &in->log);
  return in;
}

#define ASSERT_INSTALLED(in) ASSERT_EQ((in).status, 0) << "cmake --install failed:\n" << (in).log

// The environment in which the desktop's tools see the installed data before
// the system's, no user data or settings, and no desktop session (so that
// xdg-mime asks the shared MIME database itself, through `mimetype`).
std::string DesktopEnv(const Installation& in) {
  const fs::path empty = in.dir / "user";
  fs::create_directories(empty / "data");
  fs::create_directories(empty / "config");
  return "env -u XDG_CURRENT_DESKTOP -u XDG_SESSION_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION"
         " -u GNOME_DESKTOP_SESSION_ID -u MATE_DESKTOP_SESSION_ID -u DESKTOP -u DISPLAY -u WAYLAND_DISPLAY"
         " -u DBUS_SESSION_BUS_ADDRESS -u XDG_MENU_PREFIX"
         " XDG_DATA_HOME=" + ShellQuote((empty / "data").string()) +
         " XDG_CONFIG_HOME=" + ShellQuote((empty / "config").string()) +
         " XDG_CONFIG_DIRS=" + ShellQuote((empty / "config").string()) +
         " XDG_DATA_DIRS=" + ShellQuote(in.share().string() + ":/usr/share") + " ";
}

// Builds the shared MIME database of the staged prefix (what the package's
// trigger or the live install does).
void PrepareMime(Installation& in) {
  if (in.mimeReady) return;
  std::string out;
  ASSERT_EQ(Shell(DesktopEnv(in) + "update-mime-database " + ShellQuote((in.share() / "mime").string()), &out), 0)
      << out;
  ASSERT_TRUE(fs::exists(in.share() / "mime/mime.cache"));
  ASSERT_EQ(Shell("mimetype --version"), 0)
      << "xdg-mime reads the shared MIME database through `mimetype` (package libfile-mimeinfo-perl)";
  in.mimeReady = true;
}

std::string FileType(const Installation& in, const fs::path& file) {
  std::string out;
  Shell(DesktopEnv(in) + "xdg-mime query filetype " + ShellQuote(file.string()), &out);
  return Trim(out);
}

std::vector<std::string> Programs() {
  std::vector<std::string> programs;
  if (kHaveWindow) programs.push_back("VanuVanu");
  if (kHaveCommand) programs.push_back("vanuvanu");
  return programs;
}

// Every file and link under `root`, relative to it (folders left out).
std::set<std::string> Listing(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink() || !it->is_directory()) out.insert(it->path().lexically_relative(root).string());
  }
  return out;
}

// Sets the start-up defaults of a scratch configuration so that the programs
// bind the parallel decryptor, libDrumlin.so, found beside their real path.
void EnableMultithread() {
  ASSERT_EQ(RD_Open(), 1);
  ASSERT_EQ(RD_Set(kDefOption, kDefPasswd | kDefMultithread), 1);
  RD_Close();
}

// ---- The tree ------------------------------------------------------------------

TEST(Install, TreeHoldsEachFileInItsPlaceAndNothingElse) {
  const auto staged = Staged();
  Installation& in = *staged;
  ASSERT_INSTALLED(in);

  enum Kind { kData, kProgram, kLibrary, kLauncher, kArchiverLink };
  struct Entry {
    std::string path;
    Kind kind;
    fs::path source;  // for data: the file it is a copy of
  };
  std::vector<Entry> expected = {
      {"share/mime/packages/vanuvanu-mime.xml", kData, kSourceDir / "desktop/vanuvanu-mime.xml"}};
  for (const std::string name : {"apps/vanuvanu", "mimetypes/application-x-vanuvanu"}) {
    const std::string context = name.substr(0, name.find('/'));
    const std::string file = name.substr(name.find('/') + 1);
    expected.push_back({"share/icons/hicolor/scalable/" + context + "/" + file + ".svg", kData,
                        kSourceDir / "app/icon/vanuvanu.svg"});
    for (int size : {16, 32, 48, 64, 128, 256}) {
      const std::string n = std::to_string(size);
      expected.push_back({"share/icons/hicolor/" + n + "x" + n + "/" + context + "/" + file + ".png", kData,
                          kSourceDir / ("app/icon/vanuvanu-" + n + ".png")});
    }
  }
  if (!Programs().empty()) {
    expected.push_back({"lib/vanuvanu/libDrumlin.so", kLibrary, {}});
    if (!kSystem7zr.empty()) expected.push_back({"lib/vanuvanu/7zr", kArchiverLink, {}});
  }
  for (const std::string& program : Programs()) {
    expected.push_back({"lib/vanuvanu/" + program, kProgram, {}});
    expected.push_back({"bin/" + program, kLauncher, {}});
  }
  if (kHaveWindow) {
    expected.push_back({"lib/vanuvanu/VanuVanu.html", kData, kSourceDir / "app/help/VanuVanu.html"});
    expected.push_back({"share/applications/VanuVanu.desktop", kData, kSourceDir / "desktop/VanuVanu.desktop"});
  }
  if (kHaveCommand) {
    expected.push_back({"share/man/man1/vanuvanu.1", kData, kSourceDir / "desktop/vanuvanu.1"});
  }

  std::set<std::string> wanted;
  for (const Entry& e : expected) {
    SCOPED_TRACE(e.path);
    wanted.insert(e.path);
    const fs::path p = in / e.path;
    switch (e.kind) {
      case kData:
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
        EXPECT_EQ(ReadBytes(p), ReadBytes(e.source)) << "differs from " << e.source;
        break;
      case kProgram:
      case kLibrary: {
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(p)));
        // Libraries need no execute bit (Debian installs them 0644).
        const fs::perms needed = e.kind == kProgram ? fs::perms::others_exec | fs::perms::others_read
                                                    : fs::perms::others_read;
        EXPECT_EQ(fs::status(p).permissions() & needed, needed);
        const std::vector<unsigned char> bytes = ReadBytes(p);
        ASSERT_GE(bytes.size(), 4u);
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "\x7f" "ELF");
        break;
      }
      case kLauncher:
        // Relative, so that the staged tree works wherever it is unpacked.
        ASSERT_TRUE(fs::is_symlink(p));
        EXPECT_EQ(fs::read_symlink(p), fs::path("..") / kPkgDir / p.filename());
        EXPECT_EQ(fs::canonical(p), fs::canonical(in.pkg() / p.filename()));
        break;
      case kArchiverLink:
        ASSERT_TRUE(fs::is_symlink(p));
        EXPECT_EQ(fs::read_symlink(p), fs::path(kSystem7zr));
        EXPECT_EQ(::access(p.c_str(), X_OK), 0);
        break;
    }
  }
  // A staged install leaves the caches to the package, and installs nothing
  // more than the list above.
  EXPECT_EQ(Listing(in.prefix), wanted);
  EXPECT_EQ(Listing(in.dir / "stage"), [&] {
    std::set<std::string> out;
    for (const std::string& p : wanted) out.insert("usr/local/" + p);
    return out;
  }());
}

// Installed into a live prefix, the desktop's caches under it are rebuilt, so
// the type, the entry and the icons are seen at once.
TEST(Install, LiveInstallRefreshesTheDesktopCaches) {
  if (!kRefreshesCaches) GTEST_SKIP() << "built with VANU_INSTALL_UPDATE_CACHES=OFF";
  ScratchDir dir;
  std::string log;
  ASSERT_EQ(Shell("env -u DESTDIR " + ShellQuote(VANU_CMAKE) + " --install " + ShellQuote(kBuildDir.string()) +
                      " --prefix " + ShellQuote((dir / "usr").string()),
                  &log),
            0)
      << log;
  const fs::path share = dir / "usr/share";
  EXPECT_TRUE(fs::exists(share / "mime/mime.cache"));
  EXPECT_NE(ReadText(share / "mime/globs2").find(kType + ":*.vanu"), std::string::npos);
  if (kHaveWindow) {
    EXPECT_NE(ReadText(share / "applications/mimeinfo.cache").find(kType + "=VanuVanu.desktop;"), std::string::npos);
  }
}

// ---- The programs through their launchers -------------------------------------

TEST(Install, LaunchersLeadToTheProgramsBesideTheirCompanions) {
  if (Programs().empty()) GTEST_SKIP() << "this tree builds neither VanuVanu nor vanuvanu";
  const auto staged = Staged();
  Installation& in = *staged;
  ASSERT_INSTALLED(in);
  std::vector<std::string> companions = {"libDrumlin.so"};
  if (!kSystem7zr.empty()) companions.push_back("7zr");
  if (kHaveWindow) companions.push_back("VanuVanu.html");
  for (const std::string& program : Programs()) {
    SCOPED_TRACE(program);
    const fs::path real = fs::canonical(in / "bin" / program);
    EXPECT_EQ(real.parent_path(), fs::canonical(in.pkg()));
    for (const std::string& c : companions) EXPECT_TRUE(fs::exists(real.parent_path() / c)) << c;
    // Nothing of the build tree is needed: every library resolves, and no
    // run path leads back into the build.
    for (const fs::path& elf : {real, real.parent_path() / "libDrumlin.so"}) {
      std::string ldd, dynamic;
      EXPECT_EQ(Shell("ldd " + ShellQuote(elf.string()), &ldd), 0) << ldd;
      EXPECT_EQ(ldd.find("not found"), std::string::npos) << ldd;
      ASSERT_EQ(Shell("readelf -d " + ShellQuote(elf.string()), &dynamic), 0);
      EXPECT_EQ(dynamic.find(kBuildDir.string()), std::string::npos) << dynamic;
    }
  }
}

// The window is started through its launcher by name (as the desktop entry
// does) and binds libDrumlin.so from beside its real path. It does not close
// by itself, so the test reads its mappings and then ends it.
TEST(Install, WindowStartedThroughItsLauncherLoadsItsLibrary) {
  if (!kHaveWindow) GTEST_SKIP() << "this tree does not build VanuVanu";
  const auto staged = Staged();
  Installation& in = *staged;
  ASSERT_INSTALLED(in);
  ScratchConfig config;
  EnableMultithread();

  // Qt's runtime folder in the scratch tree, so that the run leaves nothing.
  const fs::path runtime = in.dir / "runtime";
  fs::create_directory(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime.string(),
                                  "PATH=" + (in / "bin").string() + ":/usr/bin:/bin"};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('=') + 1);
    if (name != "QT_QPA_PLATFORM=" && name != "XDG_RUNTIME_DIR=" && name != "PATH=") env.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Started by name, as a shell or the desktop finds it on the PATH: the
  // launcher's path, argv[0] the bare name.
  std::string name = "VanuVanu";
  char* argv[] = {name.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, (in / "bin" / name).c_str(), nullptr, nullptr, argv, envp.data()), 0);

  const std::string library = (fs::canonical(in.pkg()) / "libDrumlin.so").string();
  std::string mapped;
  int status = 0;
  bool exited = false;
  for (int i = 0; i < 300 && mapped.empty(); ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::istringstream maps(ReadText("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
      if (line.find("libDrumlin.so") != std::string::npos) mapped = line.substr(line.find('/'));
    }
    if (mapped.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_FALSE(exited) << "VanuVanu ended by itself, status " << status;
  EXPECT_EQ(mapped, library);
}

// The command through its launcher, found by name on the PATH, from another
// folder: a file and a folder (through the 7zr link) make the round trip, and
// the loader's trace shows libDrumlin.so taken from beside the real path.
TEST(Install, CommandRunsThroughItsLauncher) {
  if (!kHaveCommand) GTEST_SKIP() << "this tree does not build vanuvanu";
  const auto staged = Staged();
  Installation& in = *staged;
  ASSERT_INSTALLED(in);
  ScratchConfig config;
  EnableMultithread();
  ScratchDir work;
  WriteBytes(work / "password", std::vector<unsigned char>{'s', 'e', 's', 'a', 'm', 'e', '\n'});
  const auto report = RandomBytes(3 * 1024 * 1024 + 17, 11);
  WriteBytes(work / "report.pdf", report);
  fs::create_directories(work / "photos/2026");
  WriteBytes(work / "photos/a.jpg", RandomBytes(70000, 12));
  WriteBytes(work / "photos/2026/b.jpg", RandomBytes(1234, 13));
  fs::create_directories(work / "trace");
  fs::create_directories(work / "restore");

  const std::string command = "cd " + ShellQuote(work.path().string()) + " && PATH=" +
                              ShellQuote((in / "bin").string()) + ":\"$PATH\" ";
  const std::string run =
      command + "LD_DEBUG=files LD_DEBUG_OUTPUT=" + ShellQuote((work / "trace/ld").string()) + " vanuvanu ";
  const std::string password = " --password-fd 3 3<password";
  std::string out;
  ASSERT_EQ(Shell(command + "vanuvanu --version", &out), 0) << out;
  for (const std::string& args :
       {std::string("encrypt -o report.pdf.vanu report.pdf"), std::string("decrypt -o copy.pdf report.pdf.vanu"),
        std::string("encrypt --no-dir -o photos.vanu photos"), std::string("decrypt -d restore photos.vanu")}) {
    SCOPED_TRACE(args);
    out.clear();
    ASSERT_EQ(Shell(run + args + password + " </dev/null", &out), 0) << out;
  }
  EXPECT_EQ(ReadBytes(work / "copy.pdf"), report);
  EXPECT_EQ(ReadBytes(work / "restore/photos/a.jpg"), ReadBytes(work / "photos/a.jpg"));
  EXPECT_EQ(ReadBytes(work / "restore/photos/2026/b.jpg"), ReadBytes(work / "photos/2026/b.jpg"));

  const std::string loaded = "file=" + (fs::canonical(in.pkg()) / "libDrumlin.so").string() + " ";
  size_t traces = 0, withLibrary = 0;
  for (const auto& entry : fs::directory_iterator(work / "trace")) {
    const std::string trace = ReadText(entry.path());
    // The command's own runs, not the archiver's processes that inherit
    // the trace (the loader names the main program by its argv[0]).
    if (trace.find("needed by vanuvanu [0]") == std::string::npos) continue;
    ++traces;
    if (trace.find(loaded) != std::string::npos) ++withLibrary;
  }
  EXPECT_EQ(traces, 4u);
  EXPECT_EQ(withLibrary, traces) << "each run binds " << loaded;

  PrepareMime(in);
  EXPECT_EQ(FileType(in, work / "report.pdf.vanu"), kType);
  fs::rename(work / "photos.vanu", work / "photos-backup");
  EXPECT_EQ(FileType(in, work / "photos-backup"), kType);
}

// ---- Desktop integration ---------------------------------------------------------

// The entry that is installed (or, in a tree without the window, would be)
// passes desktop-file-validate; installed, it is the application for the
// type.
TEST(Desktop, EntryIsValidAndOpensTheType) {
  const auto staged = Staged();
  Installation& in = *staged;
  ASSERT_INSTALLED(in);
  const fs::path entry =
      kHaveWindow ? in.share() / "applications/VanuVanu.desktop" : kSourceDir / "desktop/VanuVanu.desktop";
  std::string out;
  EXPECT_EQ(Shell("desktop-file-validate " + ShellQuote(entry.string()), &out), 0) << out;
  EXPECT_EQ(out.find("error:"), std::string::npos) << out;
  EXPECT_EQ(out.find("warning:"), std::string::npos) << out;
  const std::string text = ReadText(entry);
  for (const std::string line : {"Exec=VanuVanu %f", "Icon=vanuvanu", "MimeType=application/x-vanuvanu;",
                                 "Name[ja]=", "Comment[ja]="}) {
    EXPECT_NE(text.find("\n" + line), std::string::npos) << line;
  }
  if (!kHaveWindow) return;

  out.clear();
  ASSERT_EQ(Shell("update-desktop-database " + ShellQuote((in.share() / "applications").string()), &out), 0) << out;
  out.clear();
  Shell(DesktopEnv(in) + "xdg-mime query default " + kType, &out);
  EXPECT_EQ(Trim(out), "VanuVanu.desktop");
}

// xdg-mime, against the installed MIME data, names the type of an encrypted
// file by its name and of a renamed one by its first six bytes only.
TEST(Desktop, MimeDataRecognisesEncryptedFiles) {
  const auto staged = Staged();
  Installation& in = *staged;
  ASSERT_INSTALLED(in);
  PrepareMime(in);
  ScratchDir work;
  const std::vector<unsigned char> magic(std::begin(kFileMagic), std::end(kFileMagic));
  auto file = [&](std::vector<unsigned char> head) {
    std::vector<unsigned char> body = RandomBytes(8192, 5);
    head.insert(head.end(), body.begin(), body.end());
    return head;
  };
  std::vector<unsigned char> nearMiss = magic;
  nearMiss.back() ^= 1;
  std::vector<unsigned char> shifted = {0};
  shifted.insert(shifted.end(), magic.begin(), magic.end());
  const struct {
    std::string name;
    std::vector<unsigned char> bytes;
    std::string type;
  } cases[] = {
      {"report.pdf.vanu", file(magic), kType},
      {"BACKUP.VANU", file(nearMiss), kType},  // the name alone, in any case
      {"report-copy", file(magic), kType},     // renamed: the magic alone
      {"near-miss", file(nearMiss), "application/octet-stream"},
      {"shifted", file(shifted), "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(work / c.name, c.bytes);
    EXPECT_EQ(FileType(in, work / c.name), c.type);
  }
  // The type's description, in English and Japanese.
  std::string en, ja;
  Shell(DesktopEnv(in) + "LC_ALL=C.UTF-8 mimetype -b -d " + ShellQuote((work / "report-copy").string()), &en);
  Shell(DesktopEnv(in) + "LC_ALL=C.UTF-8 mimetype -b -d -l ja " + ShellQuote((work / "report-copy").string()), &ja);
  EXPECT_EQ(Trim(en), "VanuVanu encrypted file");
  EXPECT_NE(ja.find("VanuVanu 暗号化ファイル"), std::string::npos) << ja;
}

// The manual page renders without a warning and, with the command in the
// tree, documents every option that `vanuvanu --help` names.
TEST(Desktop, ManualPageRendersAndCoversTheCommandsOptions) {
  const auto staged = Staged();
  Installation& in = *staged;
  ASSERT_INSTALLED(in);
  const fs::path page = kHaveCommand ? in.share() / "man/man1/vanuvanu.1" : kSourceDir / "desktop/vanuvanu.1";
  std::string warnings;
  ASSERT_EQ(RunCommand("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l " + ShellQuote(page.string()) +
                           " 2>&1 >/dev/null",
                       &warnings),
            0);
  EXPECT_EQ(warnings, "");
  if (!kHaveCommand) return;

  std::string source = ReadText(page), help;
  source = std::regex_replace(source, std::regex(R"(\\-)"), "-");
  ASSERT_EQ(Shell(ShellQuote((in / "bin/vanuvanu").string()) + " --help", &help), 0) << help;
  const std::regex option(R"((^|[\s\[|,(])(--?[a-z0-9][a-z0-9-]*))");
  size_t options = 0;
  for (std::sregex_iterator it(help.begin(), help.end(), option), end; it != end; ++it) {
    const std::string name = (*it)[2];
    ++options;
    EXPECT_NE(source.find(name), std::string::npos) << name << " is not in the manual page";
  }
  EXPECT_GT(options, 10u) << help;
}

// ---- Finding the companions -------------------------------------------------------

// A program started through links (a relative launcher, a chain of links,
// a name looked up on the PATH, a relative invocation) reports the real path
// of its executable, whose folder holds its companions; folder names with
// spaces and non-ASCII characters survive.
TEST(ModulePath, ProgramStartedThroughLinksReportsItsRealPath) {
  ScratchDir dir;
  const fs::path root = dir / "opt/vanu vanu ヴァヌ";
  fs::create_directories(root / "lib");
  fs::create_directories(root / "bin");
  fs::create_directories(dir / "elsewhere");
  fs::copy_file(VANU_MODULE_PROBE, root / "lib/probe");
  fs::create_symlink("../lib/probe", root / "bin/probe");
  fs::create_symlink(root / "bin/probe", dir / "elsewhere/probe-link");
  const std::string expected = fs::canonical(root / "lib/probe").string();

  const std::string bin = ShellQuote((root / "bin").string());
  const std::string cases[] = {
      ShellQuote((root / "bin/probe").string()),
      ShellQuote((dir / "elsewhere/probe-link").string()),
      "PATH=" + bin + " probe",
      "cd " + bin + " && ./probe",
  };
  for (const std::string& command : cases) {
    SCOPED_TRACE(command);
    std::string out;
    ASSERT_EQ(Shell(command, &out), 0) << out;
    EXPECT_EQ(Trim(out), expected);
  }
}

}  // namespace
}  // namespace vanu::test
