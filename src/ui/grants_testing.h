// Test helpers for the folder grants: a throw-away system account standing in for the
// service (named through QMH_SERVICE_USER while it lives), and access checks made as
// that account in a child process.
#pragma once

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testing.h"
#include "core/log.h"

extern char** environ;

namespace qmh::ui::testing {

// Runs a program to its end; its exit code, or -1.
inline int Run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A system account made for one test and deleted after it, also when the test fails.
class ServiceUser {
 public:
  ServiceUser() {
    std::random_device rd;
    name_ = fmt::format("qmhtest-{:08x}", rd());
    if (Run({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", name_}) != 0) {
      name_.clear();
      return;
    }
    const passwd* pw = ::getpwnam(name_.c_str());
    if (pw == nullptr) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    const char* old = std::getenv("QMH_SERVICE_USER");
    if (old != nullptr) oldEnv_ = old;
    ::setenv("QMH_SERVICE_USER", name_.c_str(), 1);
  }
  ~ServiceUser() {
    if (name_.empty()) return;
    if (oldEnv_) {
      ::setenv("QMH_SERVICE_USER", oldEnv_->c_str(), 1);
    } else {
      ::unsetenv("QMH_SERVICE_USER");
    }
    (void)Run({"/usr/sbin/userdel", name_});
  }
  ServiceUser(const ServiceUser&) = delete;
  ServiceUser& operator=(const ServiceUser&) = delete;

  bool ok() const { return !name_.empty() && uid_ != 0; }
  uid_t uid() const { return uid_; }

  // 0 when the account can open `path` with `flags` (O_CREAT makes a 0600 file), else
  // the errno of the refusal.
  int Open(const std::string& path, int flags) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0) ::_exit(255);
      const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
      ::_exit(fd >= 0 ? 0 : errno & 0x7f);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
  bool CanRead(const std::string& path) const { return Open(path, O_RDONLY) == 0; }
  bool CanWrite(const std::string& path) const { return Open(path, O_WRONLY) == 0; }
  bool CanList(const std::string& path) const { return Open(path, O_RDONLY | O_DIRECTORY) == 0; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::optional<std::string> oldEnv_;
};

// The account's named entry in an ACL of `path` (links not followed by the caller's
// choice of path): its bits, or nothing.
inline std::optional<acl_perm_t> NamedEntry(const std::string& path, acl_type_t type, uid_t uid) {
  acl_t a = acl_get_file(path.c_str(), type);
  if (a == nullptr) return std::nullopt;
  std::optional<acl_perm_t> out;
  acl_entry_t e;
  for (int r = acl_get_entry(a, ACL_FIRST_ENTRY, &e); r == 1; r = acl_get_entry(a, ACL_NEXT_ENTRY, &e)) {
    acl_tag_t tag;
    acl_get_tag_type(e, &tag);
    if (tag != ACL_USER) continue;
    void* q = acl_get_qualifier(e);
    const bool mine = q != nullptr && *static_cast<uid_t*>(q) == uid;
    acl_free(q);
    if (!mine) continue;
    acl_permset_t ps;
    acl_get_permset(e, &ps);
    acl_perm_t bits = 0;
    for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
      if (acl_get_perm(ps, p) == 1) bits |= p;
    }
    out = bits;
  }
  acl_free(a);
  return out;
}

// Adds a named-user (ACL_USER) or named-group (ACL_GROUP) entry with `bits` to the
// access ACL of `path`; the mask is recomputed, so the entry is in force.
inline bool AddNamedEntry(const std::string& path, acl_tag_t tag, id_t id, acl_perm_t bits) {
  acl_t a = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (a == nullptr) return false;
  acl_entry_t e;
  acl_permset_t ps;
  bool ok = acl_create_entry(&a, &e) == 0 && acl_set_tag_type(e, tag) == 0 && acl_set_qualifier(e, &id) == 0 &&
            acl_get_permset(e, &ps) == 0 && acl_clear_perms(ps) == 0;
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if (ok && (bits & p) != 0) ok = acl_add_perm(ps, p) == 0;
  }
  ok = ok && acl_set_permset(e, ps) == 0 && acl_calc_mask(&a) == 0 && acl_set_file(path.c_str(), ACL_TYPE_ACCESS, a) == 0;
  acl_free(a);
  return ok;
}

// Sets PKEXEC_UID (or unsets it, for nothing) while it lives, as pkexec would for the
// user who asked.
class AskedBy {
 public:
  explicit AskedBy(std::optional<std::string> uid) {
    if (const char* v = std::getenv("PKEXEC_UID")) old_ = v;
    if (uid) {
      ::setenv("PKEXEC_UID", uid->c_str(), 1);
    } else {
      ::unsetenv("PKEXEC_UID");
    }
  }
  ~AskedBy() {
    if (old_) {
      ::setenv("PKEXEC_UID", old_->c_str(), 1);
    } else {
      ::unsetenv("PKEXEC_UID");
    }
  }
  AskedBy(const AskedBy&) = delete;
  AskedBy& operator=(const AskedBy&) = delete;

 private:
  std::optional<std::string> old_;
};

// The unprivileged user the tests ask as (nobody).
inline constexpr uid_t kAsker = 65534;
// A group id no account is in, given to the asker by hand where a test needs a
// supplementary group.
inline constexpr gid_t kSpareGroup = 54321;

using core::testing::LogCapture;

// A folder the share rules refuse, standing in for a system folder: a fresh 0700 folder
// below /var/tmp (everything below /var is refused), removed with what is in it.
class RefusedDir {
 public:
  RefusedDir() {
    std::string tmpl = "/var/tmp/qmh-sys-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~RefusedDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  RefusedDir(const RefusedDir&) = delete;
  RefusedDir& operator=(const RefusedDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes a directory or a file with exactly this mode (no umask).
inline bool MakeDir(const std::string& p, mode_t mode) { return ::mkdir(p.c_str(), mode) == 0 && ::chmod(p.c_str(), mode) == 0; }
inline bool MakeFile(const std::string& p, mode_t mode, std::string_view text = "x") {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok && ::chmod(p.c_str(), mode) == 0;
}

}  // namespace qmh::ui::testing
