/*
 * Opens a listener on a kernel-chosen loopback port. It then checks that ListenTCP reports a host
 * name that is not an address literal, a port already taken, and an address no local interface
 * holds, each with its host, and port where given, in the error text.
 */
#include "platform/tcp_listen.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace qmh::platform {
namespace {

TEST(ListenTCP, ListensOnAFreePortAndReportsEachFailure) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor first(io);
  // Port 0 lets the kernel pick; an Error that tests false means success.
  ASSERT_FALSE(ListenTCP(first, "127.0.0.1", 0));
  const uint16_t port = first.local_endpoint().port();
  EXPECT_NE(port, 0);

  struct Case {
    const char* name;
    std::string host;
    uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {"not an address", "localhost", 0, "adres localhost"},
      {"port in use", "127.0.0.1", port, "127.0.0.1:" + std::to_string(port)},
      {"address not on this machine", "192.0.2.1", 0, "192.0.2.1:0"},
  };
  for (const Case& c : cases) {
    boost::asio::ip::tcp::acceptor a(io);
    core::Error err = ListenTCP(a, c.host, c.port);
    // Every row must fail, at the parse, bind or earlier step.
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.text().find(c.want), std::string::npos) << c.name << ": " << err.text();
  }
}

}  // namespace
}  // namespace qmh::platform
