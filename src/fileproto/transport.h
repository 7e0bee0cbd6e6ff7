// The channel a phone's requests arrive on: whole messages in order, both ways. In the
// agent it is the secure channel; tests and tools use a plain message stream.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "core/base64.h"
#include "core/error.h"
#include "core/msgstream.h"

namespace qmh::securechan {
class Chan;
}

namespace qmh::fileproto {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one message.
  virtual core::Error Send(std::span<const uint8_t> msg) = 0;
  // The next whole message; an error means the channel is finished.
  virtual core::Result<core::Bytes> Recv() = 0;
  virtual core::Error Close() = 0;
  // The largest message Send accepts; 0 when there is no limit.
  virtual std::size_t MaxMessageSize() const = 0;
};

// Over the secure channel; messages up to its plaintext limit.
class ChanTransport final : public Transport {
 public:
  explicit ChanTransport(securechan::Chan& chan) : chan_(chan) {}
  core::Error Send(std::span<const uint8_t> msg) override;
  core::Result<core::Bytes> Recv() override;
  core::Error Close() override;
  std::size_t MaxMessageSize() const override;

 private:
  securechan::Chan& chan_;
};

// Over an unencrypted message stream (an in-memory pipe in tests and benchmarks).
// `maxMessage` (above 0) bounds both directions: a larger incoming message ends the
// stream.
class StreamTransport final : public Transport {
 public:
  StreamTransport(std::shared_ptr<core::MessageStream> stream, std::size_t maxMessage);
  core::Error Send(std::span<const uint8_t> msg) override;
  core::Result<core::Bytes> Recv() override;
  core::Error Close() override;
  std::size_t MaxMessageSize() const override { return max_; }

 private:
  std::shared_ptr<core::MessageStream> stream_;
  std::size_t max_;
  core::Bytes buf_;
};

}  // namespace qmh::fileproto
