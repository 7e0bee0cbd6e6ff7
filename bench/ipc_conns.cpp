// Holds many connections of a running agent's local socket, each with half a line, plus
// one client that sends a byte a second, and reports what the agent spends on them:
//   bench_ipc_conns <socket> <agent pid> [connections=1000]
// Prints the agent's threads and RSS before and while held, the latency of "status"
// from another client while held, and when the slow client and the held ones were cut.
// Run it as root: the agent keeps any other user to a few dozen connections and closes
// the rest at once (the count of those is printed too).
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/unix_socket.h"

namespace {

using Clock = std::chrono::steady_clock;
using qmh::platform::Fd;

struct Usage {
  long threads = -1;
  long rssKiB = -1;
};

Usage usageOf(const std::string& pid) {
  Usage u;
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) u.threads = std::stol(line.substr(8));
    if (line.rfind("VmRSS:", 0) == 0) u.rssKiB = std::stol(line.substr(6));
  }
  return u;
}

void print(const char* when, const Usage& u) {
  std::printf("%-28s threads %ld, RSS %ld KiB\n", when, u.threads, u.rssKiB);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Waits up to `within` for the server to close `fd`, reading nothing.
bool closedWithin(int fd, std::chrono::milliseconds within) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) > 0;
}

// One "status" round trip on a fresh connection; negative on failure.
double statusLatencyMs(const std::string& sock) {
  const auto t0 = Clock::now();
  auto c = qmh::platform::ConnectUnix(sock);
  if (!c.ok()) return -1;
  if (qmh::platform::WriteAll(c->get(), "{\"id\":1,\"method\":\"status\"}\n")) return -1;
  pollfd p{c->get(), POLLIN, 0};
  std::string got;
  char buf[65536];
  while (got.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 30000) <= 0) return -1;
    const ssize_t n = ::recv(c->get(), buf, sizeof buf, 0);
    if (n <= 0) return -1;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <socket> <agent pid> [connections=1000]\n", argv[0]);
    return 2;
  }
  const std::string sock = argv[1];
  const std::string pid = argv[2];
  const int n = argc > 3 ? std::atoi(argv[3]) : 1000;

  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);

  print("before:", usageOf(pid));
  std::printf("status latency before:       %.2f ms\n", statusLatencyMs(sock));

  // The slow client: a status line, one byte a second, until the agent cuts it off.
  std::atomic<double> slowCutMs{-1};
  std::atomic<int> slowBytes{0};
  std::thread slow([&] {
    auto c = qmh::platform::ConnectUnix(sock);
    if (!c.ok()) return;
    const std::string line = "{\"id\":9,\"method\":\"status\"}\n";
    const auto t0 = Clock::now();
    for (char ch : line) {
      if (qmh::platform::WriteAll(c->get(), std::string_view(&ch, 1)) || closedWithin(c->get(), std::chrono::seconds(1))) {
        slowCutMs = ms(Clock::now() - t0);
        return;
      }
      ++slowBytes;
    }
  });

  const auto t0 = Clock::now();
  std::vector<Fd> held;
  held.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto c = qmh::platform::ConnectUnix(sock);
    if (!c.ok()) {
      std::fprintf(stderr, "connection %d: %s\n", i, c.error().text().c_str());
      break;
    }
    if (qmh::platform::WriteAll(c->get(), "{\"id\":1,\"method\":\"sta")) {
      std::fprintf(stderr, "connection %d: write failed\n", i);
      break;
    }
    held.push_back(std::move(c).value());
  }
  std::printf("connected %zu clients with half a line in %.1f ms\n", held.size(), ms(Clock::now() - t0));
  std::size_t refused = 0;
  for (auto& c : held) refused += closedWithin(c.get(), std::chrono::milliseconds(0)) ? 1 : 0;
  std::printf("closed by the agent at once: %zu\n", refused);

  std::vector<double> lat;
  for (int i = 0; i < 20; ++i) lat.push_back(statusLatencyMs(sock));
  print("while held:", usageOf(pid));
  std::sort(lat.begin(), lat.end());
  std::printf("status latency while held:   p50 %.2f ms, max %.2f ms (20 calls, fresh connection each)\n",
              lat[lat.size() / 2], lat.back());

  slow.join();
  std::printf("slow client cut off after:   %.0f ms (%d bytes sent, one a second)\n", slowCutMs.load(),
              slowBytes.load());

  // The held clients never finish their line either: count how many the agent cut.
  std::size_t cut = 0;
  for (auto& c : held) cut += closedWithin(c.get(), std::chrono::milliseconds(0)) ? 1 : 0;
  std::printf("held clients cut off by now: %zu of %zu (%.1f s after connecting)\n", cut, held.size(),
              ms(Clock::now() - t0) / 1000);
  held.clear();
  (void)statusLatencyMs(sock);  // served after the agent has seen the closes before it
  print("after release:", usageOf(pid));
  return 0;
}
