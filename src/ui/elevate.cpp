#include "ui/elevate.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "core/log.h"
#include "platform/unix_socket.h"
#include "ui/grants.h"

extern char** environ;

namespace qmh::ui {

const core::Error kHelperTimedOut = core::Error::New("pomocnik nie skończył");
const core::Error kHelperFailed = core::Error::New("pomocnik zgłosił błąd");
const core::Error kNoHelperProcess = core::Error::New("brak procesu pomocnika");

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

core::Result<std::string> ownExe() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return core::ErrnoError("/proc/self/exe", errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

// The helper starts with default signal handling and nothing blocked, whatever the tray
// set up for its own threads.
core::Result<pid_t> spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  if (int r = ::posix_spawnattr_init(&attr); r != 0) return core::ErrnoError("posix_spawnattr_init", r);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int r = ::posix_spawn(&pid, args[0], nullptr, &attr, args.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (r != 0) return core::Error::Wrap(fmt::format("{}: {}", argv[0], std::strerror(r)), kNoHelperProcess);
  return pid;
}

// Waits for the child's end without reaping it; false at the deadline.
core::Result<bool> waitEnd(pid_t pid, std::chrono::milliseconds limit) {
  platform::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return core::ErrnoError("pidfd_open", errno);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{pidfd.get(), POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return core::ErrnoError("poll", errno);
  }
}

std::optional<int> reap(pid_t pid) {
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid) return std::nullopt;
  return status;
}

// A helper past its time is killed. Once pkexec has become the root helper the tray may
// not signal it any more; it is then left to finish and reaped in the background.
void stop(pid_t pid) {
  if (::kill(pid, SIGKILL) == 0) {
    (void)reap(pid);
    return;
  }
  core::Logf("zgoda administratora: pomocnika {} nie można zatrzymać: {}", pid, std::strerror(errno));
  std::thread([pid] { (void)reap(pid); }).detach();
}

// The user pkexec started the helper for (PKEXEC_UID); nothing when an administrator ran
// it directly. A value that is no uid is an error: every grant is then refused.
core::Result<std::optional<uid_t>> askingUser() {
  const char* v = std::getenv("PKEXEC_UID");
  if (v == nullptr) return std::optional<uid_t>();
  const std::string_view text(v);
  uid_t uid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || uid == static_cast<uid_t>(-1)) {
    return core::Error::Wrap(fmt::format("PKEXEC_UID={}", text), kUserLacksAccess);
  }
  return std::optional<uid_t>(uid);
}

}  // namespace

std::vector<std::string> HelperCommand(const std::string& elevator, const std::string& exe,
                                       const std::vector<FolderIn>& folders) {
  std::vector<std::string> argv;
  if (!elevator.empty()) argv.push_back(elevator);
  argv.push_back(exe);
  argv.emplace_back("--grant");
  for (const auto& f : folders) argv.push_back((f.readOnly ? "r:" : "w:") + f.path);
  return argv;
}

core::Error ElevateGrant(const std::vector<FolderIn>& folders, std::chrono::milliseconds limit) {
  auto exe = ownExe();
  if (!exe.ok()) return exe.error();
  const char* env = std::getenv("QMH_ELEVATE");
  const std::string elevator = env == nullptr ? kPkexec : env;
  auto pid = spawn(HelperCommand(elevator, *exe, folders));
  if (!pid.ok()) return pid.error();

  auto ended = waitEnd(*pid, limit);
  if (!ended.ok() || !*ended) {
    stop(*pid);
    return ended.ok() ? kHelperTimedOut : core::Error::Wrap(ended.error().text(), kHelperTimedOut);
  }
  const auto status = reap(*pid);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return kHelperFailed;
  return {};
}

int RunGrantHelper(const std::vector<std::string>& args) {
  int code = 0;
  const auto asker = askingUser();
  for (const auto& a : args) {
    const bool write = a.starts_with("w:");
    if (!write && !a.starts_with("r:")) continue;
    const std::string path = a.substr(2);
    // Run as root and possibly without a fresh prompt: SetServiceAccess grants only what
    // the agent would share, reached with no link on the way, and, for a user's process
    // asking through pkexec, only what that user reaches themselves (another user's
    // folder would otherwise be opened to the service, and so to their phones).
    core::Error err = asker.ok() ? SetServiceAccess(path, Access::kGrant, write, *asker) : asker.error();
    if (err) {
      core::Logf("pomocnik: dostęp usługi do {}: {}", path, err);
      code = 1;
    }
  }
  return code;
}

}  // namespace qmh::ui
