#include "platform/netwatch.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <net/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qmh::platform {
namespace {

using namespace std::chrono_literals;

constexpr int kSkip = 77;

// Counts the watcher's calls; waits for them with a deadline.
class Calls {
 public:
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mu_);
      ++n_;
      cv_.notify_all();
    };
  }
  bool WaitAtLeast(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return n_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Sets or clears IFF_UP of interface `index`; 0 or an errno value.
int SetLinkUp(int index, bool up) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return errno;
  struct {
    nlmsghdr h;
    ifinfomsg i;
  } req{};
  req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.i);
  req.h.nlmsg_type = RTM_NEWLINK;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.h.nlmsg_seq = 1;
  req.i.ifi_family = AF_UNSPEC;
  req.i.ifi_index = index;
  req.i.ifi_flags = up ? IFF_UP : 0;
  req.i.ifi_change = IFF_UP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return errno;
  }
  alignas(nlmsghdr) char buf[4096];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n < 0) return errno;
  const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned int>(n)) || h->nlmsg_type != NLMSG_ERROR) return EPROTO;
  return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
}

// Runs `body` in a child process inside a network namespace of its own, so nothing on
// this machine changes; the child's exit status (kSkip when no namespace could be made).
int InOwnNetworkNamespace(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kSkip);
    ::_exit(body());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(NetworkWatcher, ReportsLinkAndAddressChanges) {
  const int status = InOwnNetworkNamespace([] {
    Calls calls;
    auto w = NetworkWatcher::Start(calls.callback());
    if (!w) {
      std::fprintf(stderr, "Start: %s\n", w.error().text().c_str());
      return 1;
    }
    // Bringing lo up makes the kernel announce the link and its two addresses.
    const int lo = static_cast<int>(::if_nametoindex("lo"));
    if (const int err = SetLinkUp(lo, true); err != 0) {
      std::fprintf(stderr, "lo up: %s\n", std::strerror(err));
      return err == EPERM ? kSkip : 1;
    }
    if (!calls.WaitAtLeast(1, 5s)) {
      std::fprintf(stderr, "no change reported within 5 s\n");
      return 2;
    }
    return 0;
  });
  if (status == kSkip) GTEST_SKIP() << "no network namespace of our own here (needs root)";
  EXPECT_EQ(status, 0);
}

TEST(NetworkWatcher, StopsPromptlyWithoutChanges) {
  auto w = NetworkWatcher::Start([] {});
  ASSERT_TRUE(w) << w.error().text();
  const auto start = std::chrono::steady_clock::now();
  w->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

}  // namespace
}  // namespace qmh::platform
