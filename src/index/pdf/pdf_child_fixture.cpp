// A stand-in for "qmh-agent --pdf-text" in the tests of the child runner: a behaviour
// is picked instead of a PDF read, by the argument after the flag or, with none, by
// the first line of standard input (where the agent's child finds its PDF).
//   ok            prints a short text
//   flood         prints 10 MB and succeeds
//   fail          exits with code 3
//   alloc         touches memory until allocation fails (exit 4); exit 5 when unlimited
//   sleep:FILE    writes its pid to FILE and never ends on its own
//   orphan:FILE   starts a grandchild that keeps stdout open, writes its pid to FILE, exits 0
//   report        prints what it was started with: limits, nice, group, descriptors, signals
// Waiting modes give up after 20 s so a broken test leaves nothing running.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kGiveUpSeconds = 20;

void writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) std::_Exit(6);
    done += static_cast<std::size_t>(n);
  }
}

void writePid(const std::string& file, pid_t pid) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::_Exit(7);
  writeAll(fd, std::to_string(pid));
  ::close(fd);
}

[[noreturn]] void waitForever() {
  ::alarm(kGiveUpSeconds);
  for (;;) ::pause();
}

bool isDevNull(int fd) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

std::string openFds() {
  std::string list;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return "?";
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != ::dirfd(d)) fds.push_back(fd);
  }
  ::closedir(d);
  for (std::size_t i = 0; i < fds.size(); ++i) list += (i ? "," : "") + std::to_string(fds[i]);
  return list;
}

std::string report() {
  rlimit as{};
  ::getrlimit(RLIMIT_AS, &as);
  sigset_t blocked;
  ::sigprocmask(SIG_SETMASK, nullptr, &blocked);
  int nBlocked = 0, nIgnored = 0;
  for (int s = 1; s < SIGRTMIN; ++s) {
    if (sigismember(&blocked, s) == 1) ++nBlocked;
    struct sigaction sa {};
    if (::sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) ++nIgnored;
  }
  std::string out;
  out += "as=" + (as.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(as.rlim_cur)) + "\n";
  out += "nice=" + std::to_string(::getpriority(PRIO_PROCESS, 0)) + "\n";
  out += "leader=" + std::to_string(::getpgid(0) == ::getpid()) + "\n";
  out += "fds=" + openFds() + "\n";
  out += "stdin=" + std::to_string(isDevNull(0)) + "\n";
  out += "stderr=" + std::to_string(isDevNull(2)) + "\n";
  out += "blocked=" + std::to_string(nBlocked) + "\n";
  out += "ignored=" + std::to_string(nIgnored) + "\n";
  return out;
}

std::string firstLineOfStdin() {
  char buf[256];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  std::string line(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  return line.substr(0, line.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::strcmp(argv[1], "--pdf-text") != 0) return 64;
  const std::string mode = argc == 3 ? argv[2] : firstLineOfStdin();
  const auto colon = mode.find(':');
  const std::string name = mode.substr(0, colon);
  const std::string file = colon == std::string::npos ? "" : mode.substr(colon + 1);

  if (name == "ok") {
    writeAll(1, "text from the child");
    return 0;
  }
  if (name == "flood") {
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 160; ++i) writeAll(1, chunk);  // 10 MiB
    return 0;
  }
  if (name == "fail") return 3;
  if (name == "alloc") {
    rlimit as{};
    if (::getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return 5;
    constexpr std::size_t kChunk = 1 << 20;
    for (;;) {
      void* p = std::malloc(kChunk);
      if (p == nullptr) return 4;
      std::memset(p, 1, kChunk);
      asm volatile("" : : "r"(p) : "memory");  // keeps the compiler from leaving the allocation out
    }
  }
  if (name == "sleep") {
    writePid(file, ::getpid());
    waitForever();
  }
  if (name == "orphan") {
    const pid_t kid = ::fork();
    if (kid < 0) return 8;
    if (kid == 0) waitForever();
    writePid(file, kid);
    writeAll(1, "partial");
    return 0;
  }
  if (name == "report") {
    writeAll(1, report());
    return 0;
  }
  return 65;
}
