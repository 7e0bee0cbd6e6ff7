// A transport that replays a fixed list of incoming messages and records what Serve
// sends, so the request loop runs synchronously in tests and fuzzing.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/msgstream.h"
#include "fileproto/transport.h"

namespace qmh::fileproto::testing {

class ScriptTransport final : public Transport {
 public:
  explicit ScriptTransport(std::size_t maxMessage = 0) : max_(maxMessage) {}

  void Push(std::string_view msg) { in_.emplace_back(msg.begin(), msg.end()); }
  void Push(const core::Bytes& msg) { in_.push_back(msg); }

  core::Error Send(std::span<const uint8_t> msg) override {
    if (max_ != 0 && msg.size() > max_) return core::Error::New("message over the limit");
    if (failSendsFrom != 0 && out.size() + 1 >= failSendsFrom) return core::Error::New("send failed");
    out.emplace_back(msg.begin(), msg.end());
    return {};
  }
  core::Result<core::Bytes> Recv() override {
    if (in_.empty()) return core::kStreamClosed;
    core::Bytes m = std::move(in_.front());
    in_.pop_front();
    return m;
  }
  core::Error Close() override { return {}; }
  std::size_t MaxMessageSize() const override { return max_; }

  std::size_t unread() const { return in_.size(); }
  // The sent message i as text.
  std::string text(std::size_t i) const { return std::string(out.at(i).begin(), out.at(i).end()); }

  std::vector<core::Bytes> out;
  // 1-based: this send and every later one fail (0: none fail).
  std::size_t failSendsFrom = 0;

 private:
  std::size_t max_;
  std::deque<core::Bytes> in_;
};

}  // namespace qmh::fileproto::testing
