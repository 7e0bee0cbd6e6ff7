#include "coturn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

#include "core/uuid.h"
#include "platform/unix_socket.h"
#include "waitwrite.h"

namespace qmh::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Port blocks lie below Linux's default ephemeral range (32768 and up), so no socket
// bound to port 0 anywhere on the machine lands in one.
constexpr int kFirstPort = 20000;
constexpr int kBlocks = (32768 - kFirstPort) / Coturn::kBlock;
constexpr int kProbeMs = 200;
constexpr std::string_view kRealm = "qmh.test";

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Claims the block at `base` for this process: an abstract socket name is exclusive and
// goes away with its descriptor, even when the test process dies.
int LockBlock(int base) {
  platform::Fd s(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = fmt::format("qmh-coturn-ports-{}", base);
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), len) != 0) return -1;
  return s.release();
}

// Whether `port` is free for a UDP and a TCP listener. Without SO_REUSEPORT the UDP bind
// also fails under a running coturn, whose listeners share their port with that option.
bool PortFree(int port) {
  const sockaddr_in a = Loopback(port);
  platform::Fd u(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (u.get() < 0 || ::bind(u.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return false;
  platform::Fd t(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  (void)::setsockopt(t.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // as coturn binds
  return t.get() >= 0 && ::bind(t.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// One STUN Binding request to 127.0.0.1:port; true when a success response to it
// arrives within kProbeMs. A port nobody listens on answers with an ICMP error at once.
bool AnswersStun(int port) {
  platform::Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = Loopback(port);
  if (s.get() < 0 || ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return false;
  uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  core::RandomBytes(req + 8, 12);
  if (::send(s.get(), req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) return false;
  pollfd p{s.get(), POLLIN, 0};
  if (::poll(&p, 1, kProbeMs) != 1) return false;
  uint8_t resp[1500];
  const ssize_t n = ::recv(s.get(), resp, sizeof resp, 0);
  return n >= 20 && resp[0] == 0x01 && resp[1] == 0x01 && std::memcmp(resp + 8, req + 8, 12) == 0;
}

bool AcceptsTcp(int port) {
  platform::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in a = Loopback(port);
  return s.get() >= 0 && ::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

}  // namespace

std::string TurnserverBinary() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(at, end - at) + "/turnserver";
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

core::Result<std::unique_ptr<Coturn>> Coturn::Start(std::string_view secret, std::chrono::milliseconds limit) {
  // The secret becomes one line of the configuration file.
  if (secret.empty() || secret.find_first_of("\r\n") != std::string_view::npos) {
    return core::Error::New("coturn: the secret must be one non-empty line");
  }
  const std::string binary = TurnserverBinary();
  if (binary.empty()) return core::Error::New("coturn: turnserver not found in PATH (package coturn)");

  std::unique_ptr<Coturn> c(new Coturn());
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-coturn-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return core::ErrnoError("mkdtemp", errno);
  c->dir_ = tmpl;

  std::random_device rd;
  const int first = static_cast<int>(rd() % kBlocks);
  for (int i = 0; i < kBlocks && c->port_ == 0; ++i) {
    const int base = kFirstPort + ((first + i) % kBlocks) * kBlock;
    const int lock = LockBlock(base);
    if (lock < 0) continue;
    if (PortFree(base)) {
      c->lock_ = lock;
      c->port_ = base;
    } else {
      ::close(lock);
    }
  }
  if (c->port_ == 0) return core::Error::New("coturn: no free block of ports");

  // The secret goes into a file of the test's own folder, not onto the command line,
  // where every local user could read it.
  const std::string conf = c->dir_ + "/turnserver.conf";
  {
    platform::Fd f(::open(conf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (f.get() < 0) return core::ErrnoError("coturn: configuration file", errno);
    const std::string text = fmt::format("static-auth-secret={}\n", secret);
    if (::write(f.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return core::ErrnoError("coturn: configuration file", errno);
    }
  }

  std::vector<std::string> argv = {
      binary,
      "-c", conf,  // also keeps the system's /etc/turnserver.conf out
      "--listening-ip=127.0.0.1",
      "--relay-ip=127.0.0.1",
      fmt::format("--listening-port={}", c->port_),
      fmt::format("--min-port={}", c->minRelayPort()),
      fmt::format("--max-port={}", c->maxRelayPort()),
      "--use-auth-secret",
      fmt::format("--realm={}", kRealm),
      "--allow-loopback-peers",  // refused by default, and every peer here is on loopback
      "--no-cli",
      "--no-tls",
      "--no-dtls",
      "--log-file=stdout",
      "--simple-log",
      "-v",  // logs allocations and each session's traffic
      "--pidfile=" + c->dir_ + "/turnserver.pid",
      "--userdb=" + c->dir_ + "/turndb",  // instead of the system's database
  };
  c->proc_ = std::make_unique<Process>(std::move(argv), std::map<std::string, std::string>{}, c->dir_);
  if (c->proc_->pid() <= 0) return core::Error::New("coturn: cannot start " + binary);

  Process& p = *c->proc_;
  bool exited = false;
  const int port = c->port_;
  const bool ready = WaitForWrite(
      c->dir_, Clock::now() + limit, [&] { return AnswersStun(port) && AcceptsTcp(port); },
      [&] {
        exited = exited || p.Wait(std::chrono::milliseconds(0)).has_value();
        return !exited;
      });
  if (!ready) {
    return core::Error::New(fmt::format("coturn: not answering on 127.0.0.1:{} after {} ms{}; log:\n{}{}", port,
                                        limit.count(), exited ? " (it exited)" : "", p.Stdout(), p.Stderr()));
  }
  return c;
}

Coturn::~Coturn() {
  if (proc_) (void)Stop();
  proc_.reset();  // kills it if SIGTERM was not enough
  if (lock_ >= 0) ::close(lock_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string Coturn::URL() const { return fmt::format("turn:127.0.0.1:{}", port_); }

std::string Coturn::Log() const { return proc_->Stdout(); }

bool Coturn::WaitForLog(std::string_view needle, std::chrono::milliseconds limit) const {
  return WaitForLog([&](const std::string& log) { return log.find(needle) != std::string::npos; }, limit);
}

bool Coturn::WaitForLog(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds limit) const {
  return WaitForWrite(dir_, Clock::now() + limit, [&] { return ready(Log()); }, [] { return true; });
}

uint64_t Coturn::RelayedBytes(const std::string& log, std::string_view username) {
  // "session N: usage: realm=<R>, username=<U>, rp=N, rb=N, sp=N, sb=N": the traffic since
  // the session's last such line, written every 4096 packets and when the allocation ends.
  const std::string prefix = fmt::format(": usage: realm=<{}>, username=<{}>, ", kRealm, username);
  uint64_t total = 0;
  for (std::size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
    unsigned long long rp = 0, rb = 0, sp = 0, sb = 0;
    if (std::sscanf(log.c_str() + at + prefix.size(), "rp=%llu, rb=%llu, sp=%llu, sb=%llu", &rp, &rb, &sp, &sb) == 4) {
      total += rb + sb;
    }
  }
  return total;
}

std::optional<int> Coturn::Stop() {
  proc_->Signal(SIGTERM);
  return proc_->Wait(std::chrono::seconds(10));
}

}  // namespace qmh::e2e
