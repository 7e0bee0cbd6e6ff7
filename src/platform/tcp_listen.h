// A TCP acceptor opened, bound and listening on HOST:PORT, with the failing step's
// error as a value. Header-only so that only the Asio users pay for Asio.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "core/error.h"

namespace qmh::platform {

inline core::Error ListenTCP(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, uint16_t port) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (ec) return core::Error::New(fmt::format("adres {}: {}", host, ec.message()));
  const asio::ip::tcp::endpoint ep(addr, port);
  const auto failed = [&] { return core::Error::New(fmt::format("{}:{}: {}", host, port, ec.message())); };
  if (acceptor.open(ep.protocol(), ec); ec) return failed();
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return failed();
  if (acceptor.bind(ep, ec); ec) return failed();
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed();
  return {};
}

}  // namespace qmh::platform
