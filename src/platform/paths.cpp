/*
 * Works out where the agent keeps its state and its socket. It chooses, in order, between the
 * service manager's directory variables, fixed system paths when running as root or as the service
 * account, and per-user XDG locations. The password database is read through LookupAccount, both
 * for the service account's uid and for the current user's home when HOME is unusable. Every call
 * reads the environment afresh; nothing is cached.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

namespace qmh::platform {
namespace {

constexpr const char* kDefaultServiceUser = "quillmere-home";
constexpr const char* kAppDir = "quillmere-home";
constexpr const char* kSocketName = "agent.sock";
constexpr const char* kSystemDataDir = "/var/lib/quillmere-home";
constexpr const char* kSystemSocket = "/run/quillmere-home/agent.sock";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// Base directories must be absolute; relative values are ignored as if unset, so
// files never land relative to whatever the working directory happens to be.
std::string AbsoluteEnv(const char* name) {
  std::string v = Env(name);
  // Example: HOME="h" gives "", so HomeDir falls back to the password database.
  return !v.empty() && v.front() == '/' ? v : std::string();
}

// systemd passes one entry per configured directory, separated by ':'.
std::string FirstListEntry(const char* name) {
  std::string v = Env(name);
  // Without ':' find gives npos and the whole value is returned: "/srv/a:/srv/b" gives "/srv/a";
  // unset gives "".
  return v.substr(0, v.find(':'));
}

// Looks an account up by name or uid; getpw*_r needs a caller-provided buffer.
template <class Lookup>
std::optional<passwd> LookupAccount(std::vector<char>& buf, Lookup lookup) {
  // sysconf returns -1 when no size is suggested; 4096 is used then.
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  buf.resize(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = lookup(&pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small. It doubles up to 1 MiB; a further ERANGE at that size
    // returns nullopt.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // rc 0 with found null means no such account.
    if (rc != 0 || found == nullptr) return std::nullopt;
    // The string fields of pw point into buf, which is why the caller owns buf and must keep it
    // alive while using them.
    return pw;
  }
}

std::string HomeDir() {
  if (std::string home = AbsoluteEnv("HOME"); !home.empty()) return home;
  std::vector<char> buf;
  const uid_t uid = geteuid();
  auto pw = LookupAccount(buf, [uid](passwd* p, char* b, std::size_t n, passwd** r) {
    return getpwuid_r(uid, p, b, n, r);
  });
  // pw_dir is copied into the returned string while buf is still alive. Only an absolute home is
  // accepted.
  if (pw && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') return pw->pw_dir;
  return {};
}

std::string UserRuntimeDir() {
  if (std::string dir = AbsoluteEnv("XDG_RUNTIME_DIR"); !dir.empty()) return dir;
  // The location pam_systemd uses; never a shared folder such as /tmp.
  return fmt::format("/run/user/{}", geteuid());
}

std::string UserSocket() {
  return fmt::format("{}/{}/{}", UserRuntimeDir(), kAppDir, kSocketName);
}

}  // namespace

std::string ServiceUserName() {
  std::string name = Env("QMH_SERVICE_USER");
  return name.empty() ? std::string(kDefaultServiceUser) : name;
}

std::optional<uid_t> ServiceUid() {
  const std::string name = ServiceUserName();
  std::vector<char> buf;
  auto pw = LookupAccount(buf, [&name](passwd* p, char* b, std::size_t n, passwd** r) {
    return getpwnam_r(name.c_str(), p, b, n, r);
  });
  if (!pw) return std::nullopt;
  return pw->pw_uid;
}

bool RunningAsSystem() {
  const uid_t euid = geteuid();
  // Root counts as system without any password lookup.
  if (euid == 0) return true;
  const auto svc = ServiceUid();
  // When the service account does not exist, only root counts.
  return svc && *svc == euid;
}

std::string DefaultDataDir() {
  // STATE_DIRECTORY wins even for ordinary users; an empty value falls through.
  if (std::string dir = FirstListEntry("STATE_DIRECTORY"); !dir.empty()) return dir;
  if (RunningAsSystem()) return kSystemDataDir;
  std::string base = AbsoluteEnv("XDG_STATE_HOME");
  if (base.empty()) {
    const std::string home = HomeDir();
    if (home.empty()) return {};  // no account home: better no folder than one below "/"
    base = home + "/.local/state";
  }
  return fmt::format("{}/{}", base, kAppDir);
}

std::string DefaultServerSocket() {
  if (std::string dir = FirstListEntry("RUNTIME_DIRECTORY"); !dir.empty()) {
    return fmt::format("{}/{}", dir, kSocketName);
  }
  if (RunningAsSystem()) return kSystemSocket;
  return UserSocket();
}

std::string DefaultClientSocket() {
  if (std::string pipe = Env("QMH_PIPE"); !pipe.empty()) return pipe;
  struct stat st{};
  // Any stat failure, not just a missing file, falls back to the per-user socket.
  if (::stat(kSystemSocket, &st) == 0) return kSystemSocket;
  return UserSocket();
}

std::string ConfigHome() {
  if (std::string dir = AbsoluteEnv("XDG_CONFIG_HOME"); !dir.empty()) return dir;
  const std::string home = HomeDir();
  // Empty when neither variable nor the password database gives an absolute home.
  return home.empty() ? std::string() : home + "/.config";
}

}  // namespace qmh::platform
