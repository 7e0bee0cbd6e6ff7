// Shared test helpers of the agent module.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/testing.h"
#include "core/log.h"
#include "platform/protector.h"

namespace qmh::agent::testing {

// A protector that marks what it seals, so tests can write sealed fields by hand and
// make unsealing fail on purpose.
class MarkProtector final : public platform::Protector {
 public:
  core::Result<core::Bytes> Protect(const core::Bytes& data) override {
    core::Bytes out = {'S', ':'};
    out.insert(out.end(), data.begin(), data.end());
    return out;
  }
  core::Result<core::Bytes> Unprotect(const core::Bytes& sealed) override {
    if (sealed.size() < 2 || sealed[0] != 'S' || sealed[1] != ':') return core::Error::New("obcy klucz");
    return core::Bytes(sealed.begin() + 2, sealed.end());
  }
  static core::Bytes Seal(std::string_view plain) {
    const std::string sealed = "S:" + std::string(plain);
    return core::Bytes(sealed.begin(), sealed.end());
  }
};

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const { std::ofstream(file(name)) << text; }
  std::string read(const std::string& name) const {
    std::ifstream f(file(name));
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

// The uid and gid of "nobody", for checks that need an account without privileges.
inline constexpr uid_t kNobody = 65534;

// Runs `check` without the power to override file permissions: as it is for an
// ordinary user; as root in a child process that has become "nobody" (the answer comes
// back through the exit status). False when the child could not drop its privileges.
inline bool RunUnprivileged(const std::function<bool()>& check) {
  if (::geteuid() != 0) return check();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using core::testing::LogCapture;

}  // namespace qmh::agent::testing
