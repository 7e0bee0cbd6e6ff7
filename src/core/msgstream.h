// A stream of whole messages, such as a WebRTC data channel: one Write sends one message,
// one Read returns one message. The secure channel runs on this interface, so it can be
// tested over an in-memory pipe and used over the real data channel alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/error.h"

namespace qmh::core {

// The end of a stream closed by either side ("stream closed").
extern const Error kStreamClosed;

class MessageStream {
 public:
  virtual ~MessageStream() = default;

  // Blocks for the next message and copies it into `buf`; returns its length. A message
  // longer than `buf` is an error (the message is lost). The end of the stream is an error
  // too (kStreamClosed or the stream's own).
  virtual Result<std::size_t> Read(std::span<uint8_t> buf) = 0;
  // Sends `msg` as one message; blocks while the stream's send buffer is full.
  virtual Error Write(std::span<const uint8_t> msg) = 0;
  // Ends the stream; a blocked Read or Write returns an error. Idempotent.
  virtual Error Close() = 0;
  // The largest message the peer accepts; 0 when there is no limit of the stream's own.
  virtual std::size_t MaxMessageSize() const { return 0; }
};

}  // namespace qmh::core
