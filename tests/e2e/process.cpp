/*
 * Spawns a child with posix_spawn, with stdin on /dev/null and stdout and stderr sent to numbered
 * files in an output folder. Wait blocks on a pidfd so it can give up after a deadline, and the
 * destructor kills and reaps any child not yet reaped. RunToEnd chains start, a 30 s wait and
 * reading both files.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>

extern char** environ;

namespace qmh::e2e {

namespace {
// Shared by every Process in the run, so output file names stay distinct even across threads.
std::atomic<int> counter{0};
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Process::Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                 const std::string& outDir) {
  int n = counter++;
  out_ = outDir + "/proc" + std::to_string(n) + ".out";
  err_ = outDir + "/proc" + std::to_string(n) + ".err";

  // Splits this process's environ at the first '=' and then applies env; the map keeps one value
  // per name, so an override replaces it, and an empty value drops the name, as NOTIFY_SOCKET=""
  // does.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : merged) envs.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With the flag below, the child starts with an empty signal mask instead of inheriting signals
  // the test blocked, such as the SIGTERM that Stop sends.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // args[0] is taken as a path with no PATH search; on failure pid_ stays -1, Wait returns -1, and
  // Signal and the destructor do nothing.
  if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (pid_ > 0) pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::optional<int> Process::Wait(std::chrono::milliseconds d) {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    pollfd p{pidfd_, POLLIN, 0};
    // poll returning 0 means the deadline passed; without a pidfd, the waitpid below blocks with
    // no deadline.
    if (pidfd_ >= 0 && ::poll(&p, 1, static_cast<int>(d.count())) == 0) return std::nullopt;
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return -1;
    reaped_ = true;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    // SIGKILL (9) gives 137, as a shell reports it.
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
  }
  // A second Wait after reaping gives -1, not the earlier status.
  return -1;
}

void Process::Signal(int sig) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

std::string Process::Stdout() const { return ReadFile(out_); }
std::string Process::Stderr() const { return ReadFile(err_); }

Ran RunToEnd(std::vector<std::string> argv, const std::map<std::string, std::string>& env, const std::string& outDir) {
  Process p(std::move(argv), env, outDir);
  Ran r;
  auto st = p.Wait(std::chrono::seconds(30));
  r.status = st.value_or(-1);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace qmh::e2e
