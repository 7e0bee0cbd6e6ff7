// coturn on loopback for tests that need a TURN relay: credentials in the REST-secret
// scheme, listener and relay ports on 127.0.0.1 only, loopback peers allowed. Each
// instance has a block of ports to itself, so tests running in parallel never share one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "process.h"

namespace qmh::e2e {

class Coturn {
 public:
  // Starts turnserver with `secret` as its static auth secret and waits (at most `limit`)
  // until it answers STUN over UDP and accepts TCP connections. The error carries its log.
  static core::Result<std::unique_ptr<Coturn>> Start(std::string_view secret,
                                                     std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~Coturn();  // stops the server if it still runs and removes its folder
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  int port() const { return port_; }
  // "turn:127.0.0.1:PORT" (UDP).
  std::string URL() const;
  // The ports relayed addresses are taken from, both included.
  int minRelayPort() const { return port_ + 1; }
  int maxRelayPort() const { return port_ + kBlock - 1; }
  // What the server logged so far.
  std::string Log() const;
  // Waits until the log holds `needle`, or `ready` holds for it (at most `limit`).
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool WaitForLog(const std::function<bool(const std::string& log)>& ready,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The bytes the allocations of `username` carried between their client and the relay,
  // both ways, as far as `log` reports them.
  static uint64_t RelayedBytes(const std::string& log, std::string_view username);
  Process& process() { return *proc_; }
  // SIGTERM, then the exit status; nothing when it did not end within 10 s.
  std::optional<int> Stop();

  static constexpr int kBlock = 64;  // the listening port and the relay ports after it

 private:
  Coturn() = default;

  std::string dir_;
  int lock_ = -1;  // holds the port block for this instance
  std::unique_ptr<Process> proc_;
  int port_ = 0;
};

// turnserver's path (searched in PATH), empty when it is not installed.
std::string TurnserverBinary();

}  // namespace qmh::e2e
