/*
 * Watches the kernel's routing netlink broadcasts for link and address changes on a background
 * thread. Start opens and binds the socket, creates an eventfd, and launches run, which polls
 * both. Each readable batch is drained, and onChange runs once when any message in it reports a
 * change. The destructor writes to the eventfd so run returns, then joins the thread before the
 * members are destroyed.
 */
#include "platform/netwatch.h"

#include <cerrno>
#include <cstdint>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/log.h"

namespace qmh::platform {
namespace {

using core::Error;
using core::Result;

// Only adding or removing links and addresses counts; any other message type is ignored.
bool IsChange(std::uint16_t type) {
  switch (type) {
    case RTM_NEWLINK:
    case RTM_DELLINK:
    case RTM_NEWADDR:
    case RTM_DELADDR:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::unique_ptr<NetworkWatcher>> NetworkWatcher::Start(std::function<void()> onChange) {
  // Non-blocking, so drain can read until EAGAIN without stalling the thread.
  Fd netlink(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!netlink) return core::ErrnoError("socket netlink", errno);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // Joining these multicast groups makes the kernel send link, IPv4 address and IPv6 address
  // events here.
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(netlink.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return core::ErrnoError("bind netlink", errno);
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return core::ErrnoError("eventfd", errno);
  std::unique_ptr<NetworkWatcher> w(
      new NetworkWatcher(std::move(netlink), std::move(wake), std::move(onChange)));
  // The raw pointer stays valid because the destructor joins the thread before any member is
  // destroyed.
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

NetworkWatcher::NetworkWatcher(Fd netlink, Fd wake, std::function<void()> onChange)
    : netlink_(std::move(netlink)), wake_(std::move(wake)), onChange_(std::move(onChange)) {}

NetworkWatcher::~NetworkWatcher() {
  const std::uint64_t one = 1;
  // The counter cannot overflow from a single write, so this only fails on a bad fd.
  (void)!::write(wake_.get(), &one, sizeof one);
  // The write makes the eventfd readable and wakes poll in run.
  if (thread_.joinable()) thread_.join();
}

void NetworkWatcher::run() {
  pollfd fds[2] = {{netlink_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    // Timeout -1 waits with no limit: only the eventfd or netlink traffic wakes it.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      core::Logf("sieć: poll: {}", core::ErrnoError(errno));
      return;
    }
    // A stop request wins even when netlink messages are pending.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // An overrun shows as POLLERR; drain reads it as ENOBUFS.
    auto changed = drain();
    if (!changed) {
      core::Logf("sieć: zmiany sieci nie będą już śledzone: {}", changed.error());
      return;
    }
    // onChange_ runs on this thread, outside any lock.
    if (*changed) onChange_();
  }
}

Result<bool> NetworkWatcher::drain() {
  // Aligned for nlmsghdr so headers are read in place; a datagram larger than 32 KiB arrives
  // flagged MSG_TRUNC.
  alignas(nlmsghdr) char buf[32 * 1024];
  bool changed = false;
  for (;;) {
    sockaddr_nl from{};
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(netlink_.get(), &msg, MSG_DONTWAIT);
    if (n < 0) {
      // An empty queue ends the batch.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
      if (errno == EINTR) continue;
      // The kernel dropped messages for us: whatever they said is unknown, so assume
      // the worst.
      if (errno == ENOBUFS) {
        changed = true;
        continue;
      }
      return core::ErrnoError("recvmsg netlink", errno);
    }
    // Port id 0 is the kernel; datagrams from user processes are skipped.
    if (from.nl_pid != 0) continue;  // only the kernel speaks for the network
    // A truncated datagram cannot be parsed, so it counts as a change.
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
      changed = true;
      continue;
    }
    auto len = static_cast<unsigned int>(n);
    // NLMSG_NEXT shrinks len by each message, and NLMSG_OK stops at the end or at a malformed
    // remainder.
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (IsChange(h->nlmsg_type)) changed = true;
    }
  }
}

}  // namespace qmh::platform
