// A transport that closes itself when the phone has sent nothing for a while. Only
// receiving restarts the limit: a computer that keeps sending to a silent phone does
// not hold the channel open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fileproto/transport.h"

namespace qmh::agent {

class IdleTransport final : public fileproto::Transport {
 public:
  IdleTransport(fileproto::Transport& inner, std::chrono::steady_clock::duration limit);
  // Stops the timer; does not close the inner transport.
  ~IdleTransport() override;

  // Receives, then restarts the limit in full, whatever the outcome.
  core::Result<core::Bytes> Recv() override;
  core::Error Send(std::span<const uint8_t> msg) override { return inner_.Send(msg); }
  core::Error Close() override { return inner_.Close(); }
  std::size_t MaxMessageSize() const override { return inner_.MaxMessageSize(); }

  // The limit ran out and the transport was closed.
  bool expired();

 private:
  void watch();

  fileproto::Transport& inner_;
  const std::chrono::steady_clock::duration limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_;
  bool stop_ = false;
  bool expired_ = false;
  std::thread timer_;  // last: started once the fields above are ready
};

}  // namespace qmh::agent
