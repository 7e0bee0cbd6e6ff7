// A transport that closes itself when the other side has been silent for too long.
// Only receiving restarts the limit: sending to a silent peer does not keep it open.
//  - Silence::kAny: the limit runs all the time (the computer ends a session that has
//    sent no request for a while);
//  - Silence::kAwaited: it runs only while Recv waits (the phone gives up on a computer
//    that stopped answering, yet may stay quiet itself between requests as long as it
//    likes). A dead path is seen this way long before SCTP gives up on a peer that only
//    receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fileproto/transport.h"

namespace qmh::fileproto {

enum class Silence { kAny, kAwaited };

// The error of a Recv after the limit ran out ("no message in time").
extern const core::Error kSilent;

class IdleTransport final : public Transport {
 public:
  IdleTransport(Transport& inner, std::chrono::steady_clock::duration limit, Silence mode = Silence::kAny);
  // Stops the timer; does not close the inner transport.
  ~IdleTransport() override;

  // Receives, then restarts the limit in full, whatever the outcome. Once the limit ran
  // out, fails with kSilent.
  core::Result<core::Bytes> Recv() override;
  core::Error Send(std::span<const uint8_t> msg) override { return inner_.Send(msg); }
  core::Error Close() override { return inner_.Close(); }
  std::size_t MaxMessageSize() const override { return inner_.MaxMessageSize(); }

  // The limit ran out and the transport was closed.
  bool expired();

 private:
  void watch();
  void arm(bool on);

  Transport& inner_;
  const std::chrono::steady_clock::duration limit_;
  const Silence mode_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_;
  bool stop_ = false;
  bool expired_ = false;
  std::thread timer_;  // last: started once the fields above are ready
};

}  // namespace qmh::fileproto
