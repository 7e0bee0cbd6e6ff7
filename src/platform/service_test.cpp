/*
 * Tests service-manager detection against each form of NOTIFY_SOCKET, checks that a notification
 * reaches a datagram socket the variable names, and checks that notifying and logging with no
 * manager or log daemon do not crash. EnvGuard restores the environment after each case.
 */
#include "platform/service.h"

#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/test_util.h"
#include "platform/unix_socket.h"

namespace qmh::platform {
namespace {

TEST(Service, UnderServiceManager) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, false}, {"", false}, {"/run/systemd/notify", true}, {"@abstract", true}};
  for (const auto& [value, want] : cases) {
    testing::EnvGuard env;
    env.Set("NOTIFY_SOCKET", value);
    EXPECT_EQ(UnderServiceManager(), want) << value.value_or("(unset)");
  }
}

// A stand-in for the service manager: a datagram socket that NOTIFY_SOCKET names.
TEST(Service, NotificationReachesManager) {
  testing::TempDir dir;
  const std::string path = dir / "notify";
  // sd_notify sends datagrams, so the receiving socket must be SOCK_DGRAM.
  Fd manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(manager);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the NUL that the zeroed sockaddr_un supplies after the copy.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(manager.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  testing::EnvGuard env;
  env.Set("NOTIFY_SOCKET", path);
  NotifyServiceManager("READY=1");
  // NotifyServiceManager passes 0 to sd_notify, so NOTIFY_SOCKET is not unset.
  EXPECT_TRUE(UnderServiceManager());  // the variable stays for later notifications

  pollfd pfd{manager.get(), POLLIN, 0};
  // Waits up to ten seconds for the datagram to arrive.
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "no notification arrived";
  char buf[256];
  const ssize_t n = ::recv(manager.get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "READY=1");
}

TEST(Service, NotifyWithoutManagerIsHarmless) {
  testing::EnvGuard env;
  env.Unset("NOTIFY_SOCKET");
  NotifyServiceManager("STOPPING=1");
  ReportSystemError("Quillmere Home test: ignore this entry");  // no syslog daemon here: must not fail
}

}  // namespace
}  // namespace qmh::platform
