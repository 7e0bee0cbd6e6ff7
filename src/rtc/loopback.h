// Two of our own sessions joined in one process, the offerer and the answerer passing
// signals to each other directly: for tests and benchmarks of whatever runs on a Conn.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "rtc/session.h"

namespace qmh::rtc {

struct LoopbackPair {
  std::unique_ptr<Conn> offerer;
  std::unique_ptr<Conn> answerer;
};

// One negotiation between two of our sessions, whatever its outcome: each side's
// Connect result and the candidates each side sent.
struct Negotiation {
  core::Result<std::unique_ptr<Conn>> offerer = core::Error::New("not run");
  core::Result<std::unique_ptr<Conn>> answerer = core::Error::New("not run");
  std::vector<std::string> offererSent, answererSent;
};
// Both Connect calls end within `timeout`. The configs are used as given.
Negotiation Negotiate(Config offerer, Config answerer, std::vector<std::string> labels = {"qmh"},
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Configs default to ICE on 127.0.0.1 only.
core::Result<LoopbackPair> ConnectLoopback(Config offerer = {}, Config answerer = {},
                                           std::vector<std::string> labels = {"qmh"},
                                           std::chrono::seconds timeout = std::chrono::seconds(20));

}  // namespace qmh::rtc
