#include "platform/system/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/testhooks.h"
#include "platform/base/wstr.h"
#include "platform/system/kernel_object.h"
#include "platform/system/sync.h"
#include "platform/system/sync_internal.h"
#include "platform/ui/console.h"

extern char** environ;

namespace win {
namespace {

// What the process handle, the console's input and the reader thread share.
struct ProcessState {
  pid_t pid = 0;
  std::shared_ptr<ConsoleSession> session;
  // Under the wait mutex.
  bool finished = false;
  DWORD exit_code = STILL_ACTIVE;
  // The terminal's master side, for typed input; -1 once the child is gone.
  std::mutex input_mutex;
  int input_fd = -1;
  bool reaped = false;
};

class Process final : public KernelObject {
 public:
  explicit Process(std::shared_ptr<ProcessState> state)
      : KernelObject(ObjectKind::kProcess), state_(std::move(state)) {}
  bool Waitable() const override { return true; }
  bool Signaled() const override { return state_->finished; }
  bool WaitElsewhere(DWORD milliseconds, DWORD* result) override {
    if (!state_->session) return false;
    auto done = [this] {
      bool finished = false;
      ReadWaitState([&] { finished = state_->finished; });
      return finished;
    };
    if (!state_->session->WaitHere(milliseconds, done)) return false;
    *result = done() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    return true;
  }
  const std::shared_ptr<ProcessState>& state() const { return state_; }

 private:
  std::shared_ptr<ProcessState> state_;
};

// The console's way into the child. It does not keep the process state
// alive (the state keeps the console): once the child is gone and its
// handle closed, typing goes nowhere.
class TerminalInput final : public ConsoleInput {
 public:
  explicit TerminalInput(std::weak_ptr<ProcessState> state) : state_(std::move(state)) {}
  void Type(std::string_view bytes) override {
    const std::shared_ptr<ProcessState> state = state_.lock();
    if (!state) return;
    std::lock_guard lock(state->input_mutex);
    while (!bytes.empty() && state->input_fd >= 0) {
      const ssize_t n = ::write(state->input_fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  // As closing a console window does: the child's session gets SIGHUP.
  void HangUp() override {
    const std::shared_ptr<ProcessState> state = state_.lock();
    if (!state) return;
    std::lock_guard lock(state->input_mutex);
    if (!state->reaped && state->pid > 0) ::kill(-state->pid, SIGHUP);
  }

 private:
  std::weak_ptr<ProcessState> state_;
};

DWORD ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<DWORD>(WTERMSIG(status));
  return 1;
}

// Reads the child's output (fd -1: none) until it and the child are done,
// reaps the child, then tells the console and signals the handle.
void Watch(std::shared_ptr<ProcessState> state, int fd) {
  char buffer[4096];
  int status = 0;
  bool reaped = false;
  while (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        if (state->session) state->session->Output(std::string_view(buffer, static_cast<size_t>(n)));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      break;  // end of output (a pipe's end, or EIO once the terminal is hung up)
    }
    if (ready == 0) {
      // Quiet: the child may have ended while something else keeps its
      // terminal open. Take what is left and stop.
      const pid_t r = ::waitpid(state->pid, &status, WNOHANG);
      if (r == state->pid) {
        reaped = true;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
          if (state->session) state->session->Output(std::string_view(buffer, static_cast<size_t>(n)));
        }
        break;
      }
    }
  }
  while (!reaped) {
    const pid_t r = ::waitpid(state->pid, &status, 0);
    if (r == state->pid) {
      reaped = true;
    } else if (r < 0 && errno != EINTR) {
      status = 0xFF00;  // cannot be waited for: count as a failure
      break;
    }
  }
  {
    std::lock_guard lock(state->input_mutex);
    state->reaped = true;
    if (state->input_fd >= 0 && state->input_fd != fd) ::close(state->input_fd);
    state->input_fd = -1;
    if (fd >= 0) ::close(fd);
  }
  // The console hears of the end first, so that whoever waits for the
  // process finds its console complete.
  const DWORD code = ExitCodeOf(status);
  if (state->session) state->session->Ended(code);
  ChangeWaitState([&] {
    state->exit_code = code;
    state->finished = true;
  });
}

int ShellCodeFor(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return SE_ERR_FNF;
    case EACCES:
    case EPERM:
      return SE_ERR_ACCESSDENIED;
    case ENOMEM:
    case EAGAIN:
      return SE_ERR_OOM;
    case ENOEXEC:
    case ELIBBAD:
    case ETXTBSY:
      return SE_ERR_BAD_FORMAT;
    default:
      return 1;  // no more precise text: "ShellExecute() FAIL"
  }
}

DWORD ErrorForShellCode(int code, int err) {
  switch (code) {
    case SE_ERR_FNF: return ERROR_FILE_NOT_FOUND;
    case SE_ERR_PNF: return ERROR_PATH_NOT_FOUND;
    case SE_ERR_ACCESSDENIED: return ERROR_ACCESS_DENIED;
    case SE_ERR_OOM: return ERROR_NOT_ENOUGH_MEMORY;
    case SE_ERR_BAD_FORMAT: return ERROR_BAD_FORMAT;
    case SE_ERR_NOASSOC: return ERROR_NO_ASSOCIATION;
    default: return err != 0 ? ErrorFromErrno(err) : ERROR_INTERNAL_ERROR;
  }
}

int ShellCodeForError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND: return SE_ERR_PNF;
    case ERROR_ACCESS_DENIED: return SE_ERR_ACCESSDENIED;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return SE_ERR_OOM;
    case ERROR_BAD_FORMAT: return SE_ERR_BAD_FORMAT;
    case ERROR_NO_ASSOCIATION: return SE_ERR_NOASSOC;
    default: return 1;
  }
}

HINSTANCE AsInstance(int code) { return reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>(code)); }

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The program named by `file`: as given when it holds a separator, else
// searched along PATH. Empty when not found.
std::string FindProgram(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = (end > start ? dirs.substr(start, end - start) : std::string(".")) + "/" + file;
    if (::access(candidate.c_str(), X_OK) == 0 && !IsDirectory(candidate)) return candidate;
    start = end + 1;
  }
  return std::string();
}

// The child's streams, decided before it starts.
struct Streams {
  ConsoleKind kind = ConsoleKind::kKept;
  bool hidden = false;
  int master = -1;       // terminal master (kWindow) or the pipe's reading end (kKept)
  int child_end = -1;    // the descriptor the child gets as its output (pipe) or terminal
  std::string terminal;  // the terminal's name (kWindow)

  ~Streams() {
    if (child_end >= 0) ::close(child_end);
    if (master >= 0) ::close(master);
  }
};

// Opens a pseudo-terminal of 80 columns and 25 lines.
int OpenTerminal(Streams* s) {
  s->master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s->master < 0) return errno;
  char name[PATH_MAX];
  if (::grantpt(s->master) != 0 || ::unlockpt(s->master) != 0 || ::ptsname_r(s->master, name, sizeof name) != 0) {
    return errno;
  }
  s->terminal = name;
  winsize size{};
  size.ws_row = 25;
  size.ws_col = 80;
  ::ioctl(s->master, TIOCSWINSZ, &size);
  // Held open until the child has its own, so that no output is lost.
  s->child_end = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s->child_end < 0) return errno;
  return 0;
}

int OpenPipe(Streams* s) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  s->master = fds[0];
  s->child_end = fds[1];
  return 0;
}

// Starts `program` with `args` (argv[0] included). Returns 0 or an errno.
int Spawn(const std::string& program, const std::vector<std::string>& args, const std::string& directory,
          Streams* streams, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGTTIN, SIGTTOU}) sigaddset(&defaults, sig);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  switch (streams->kind) {
    case ConsoleKind::kWindow:
      // A session of its own, with the terminal as its controlling terminal.
      flags |= POSIX_SPAWN_SETSID;
      ::posix_spawn_file_actions_addopen(&actions, 0, streams->terminal.c_str(), O_RDWR, 0);
      ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
      ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
      break;
    case ConsoleKind::kKept:
      // No terminal to ask on, no input: a question fails at once.
      flags |= POSIX_SPAWN_SETSID;
      ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      if (streams->hidden) {
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
      } else {
        ::posix_spawn_file_actions_adddup2(&actions, streams->child_end, 1);
        ::posix_spawn_file_actions_adddup2(&actions, streams->child_end, 2);
      }
      break;
    case ConsoleKind::kPassThrough:
      break;
  }
  if (!directory.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  ::posix_spawnattr_setflags(&attr, flags);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int err = ::posix_spawn(pid, program.c_str(), &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  return err;
}

struct Started {
  int code = 0;  // above 32 on success
  DWORD error = 0;
  HANDLE process = nullptr;
};

Started Fail(int code, int err = 0) {
  Started s;
  s.code = code;
  s.error = ErrorForShellCode(code, err);
  return s;
}

Started Start(HWND owner, const std::u16string& program_name, const std::string& program,
              const std::vector<std::u16string>& arguments, const std::string& directory, bool shown) {
  auto state = std::make_shared<ProcessState>();
  Streams streams;
  streams.hidden = !shown;
  streams.kind = shown ? GetConsoleBackend().Kind() : ConsoleKind::kKept;
  int err = 0;
  if (streams.kind == ConsoleKind::kWindow) {
    err = OpenTerminal(&streams);
  } else if (streams.kind == ConsoleKind::kKept && shown) {
    err = OpenPipe(&streams);
  }
  if (err != 0) return Fail(SE_ERR_OOM, err);

  std::vector<std::string> args{program_name.empty() ? program : Utf16ToUtf8(program_name)};
  for (const std::u16string& a : arguments) args.push_back(Utf16ToUtf8(a));
  pid_t pid = 0;
  err = Spawn(program, args, directory, &streams, &pid);
  if (err != 0) return Fail(ShellCodeFor(err), err);
  state->pid = pid;
  // The console opens once the child runs; its output waits in the
  // terminal or the pipe until the watcher reads it.
  if (shown) {
    ConsoleRequest request{owner, Utf8ToUtf16(program), arguments, Utf8ToUtf16(directory)};
    std::shared_ptr<ConsoleInput> input;
    if (streams.kind == ConsoleKind::kWindow) input = std::make_shared<TerminalInput>(state);
    state->session = GetConsoleBackend().Open(request, input);
  }
  // The child has its own copies now.
  if (streams.child_end >= 0) {
    ::close(streams.child_end);
    streams.child_end = -1;
  }
  const int fd = streams.master;
  streams.master = -1;
  if (streams.kind == ConsoleKind::kWindow) state->input_fd = fd;
  auto* process = new Process(state);
  try {
    std::thread(Watch, state, fd).detach();
  } catch (const std::system_error&) {
    // Without a watcher nobody would ever reap the child: wait for it here.
    Watch(state, fd);
  }
  Started s;
  s.code = 42;
  s.process = process;
  return s;
}

Started Execute(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int show) {
  if (file == nullptr || file[0] == 0) return Fail(SE_ERR_FNF);
  if (verb != nullptr && verb[0] != 0 && lstrcmpW(verb, u"open") != 0) return Fail(SE_ERR_NOASSOC);
  const std::string dir = directory != nullptr ? Utf16ToUtf8(directory) : std::string();
  if (!dir.empty() && !IsDirectory(dir)) return Fail(SE_ERR_PNF);
  const std::string name = Utf16ToUtf8(file);
  std::string program = FindProgram(name);
  if (program.empty()) return Fail(SE_ERR_FNF);
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return Fail(IsDirectory(ParentOf(program)) ? SE_ERR_FNF : SE_ERR_PNF, err);
    return Fail(ShellCodeFor(err), err);
  }
  if (S_ISREG(st.st_mode) && ::access(program.c_str(), X_OK) == 0) {
    return Start(owner, file, program, SplitCommandLine(parameters != nullptr ? parameters : u""), dir,
                 show != SW_HIDE);
  }
  // A document: the desktop's viewer opens it, out of sight.
  const std::string viewer = FindProgram("xdg-open");
  if (viewer.empty()) return Fail(SE_ERR_NOASSOC);
  return Start(owner, u"xdg-open", viewer, {Utf8ToUtf16(name)}, dir, false);
}

}  // namespace

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  if (info == nullptr || info->cbSize != sizeof(SHELLEXECUTEINFOW)) return FailWith(ERROR_INVALID_PARAMETER);
  info->hProcess = nullptr;
  if (testhooks::ShouldFail("ShellExecuteEx")) {
    info->hInstApp = AsInstance(ShellCodeForError(GetLastError()));
    return FALSE;
  }
  Started s = Execute(info->hwnd, info->lpVerb, info->lpFile, info->lpParameters, info->lpDirectory, info->nShow);
  info->hInstApp = AsInstance(s.code);
  if (s.process == nullptr) return FailWith(s.error);
  // A start that hands back no process (as a document opened by a running
  // viewer may); the test hook makes one.
  DWORD ignored;
  if ((info->fMask & SEE_MASK_NOCLOSEPROCESS) && !testhooks::ForcedValue("ShellExecuteEx:NoProcess", &ignored)) {
    info->hProcess = s.process;
  } else {
    delete s.process;  // the process runs on; its watcher reaps it
  }
  return TRUE;
}

HINSTANCE ShellExecuteW(HWND owner, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory, int show) {
  Started s = Execute(owner, verb, file, parameters, directory, show);
  if (s.process == nullptr) {
    SetLastError(s.error);
  } else {
    delete s.process;
  }
  return AsInstance(s.code);
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
  if (!IsValidHandle(process) || process->kind() != ObjectKind::kProcess || exit_code == nullptr) {
    return FailWith(ERROR_INVALID_HANDLE);
  }
  if (testhooks::ShouldFail("GetExitCodeProcess")) return FALSE;
  const auto& state = static_cast<Process*>(process)->state();
  ReadWaitState([&] { *exit_code = state->exit_code; });
  return TRUE;
}

std::vector<std::u16string> SplitCommandLine(std::u16string_view s) {
  std::vector<std::u16string> args;
  std::u16string current;
  bool have = false;
  bool quoted = false;
  size_t i = 0;
  while (i < s.size()) {
    const char16_t c = s[i];
    if (!quoted && (c == u' ' || c == u'\t')) {
      if (have) args.push_back(current);
      current.clear();
      have = false;
      ++i;
      continue;
    }
    have = true;
    if (c == u'\\') {
      size_t k = 0;
      while (i + k < s.size() && s[i + k] == u'\\') ++k;
      if (i + k < s.size() && s[i + k] == u'"') {
        current.append(k / 2, u'\\');
        if (k % 2 == 1) {
          current.push_back(u'"');
          i += k + 1;
        } else {
          i += k;  // the quote works as a quote
        }
      } else {
        current.append(k, u'\\');
        i += k;
      }
      continue;
    }
    if (c == u'"') {
      if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
        current.push_back(u'"');
        i += 2;
        continue;
      }
      quoted = !quoted;
      ++i;
      continue;
    }
    current.push_back(c);
    ++i;
  }
  if (have) args.push_back(current);
  return args;
}

}  // namespace win
