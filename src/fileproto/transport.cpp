/*
 * Adapts the secure channel and a plain message stream to Transport by forwarding each call to the
 * underlying object.
 */
#include "fileproto/transport.h"

#include "securechan/chan.h"

namespace qmh::fileproto {

core::Error ChanTransport::Send(std::span<const uint8_t> msg) { return chan_.Send(msg); }
core::Result<core::Bytes> ChanTransport::Recv() { return chan_.Recv(); }
core::Error ChanTransport::Close() { return chan_.Close(); }
// The secure channel's plaintext limit is the largest message Send accepts.
std::size_t ChanTransport::MaxMessageSize() const { return securechan::kMaxPlaintext; }

// buf_ is sized to maxMessage once and reused by every Recv.
StreamTransport::StreamTransport(std::shared_ptr<core::MessageStream> stream, std::size_t maxMessage)
    : stream_(std::move(stream)), max_(maxMessage), buf_(maxMessage) {}

core::Error StreamTransport::Send(std::span<const uint8_t> msg) { return stream_->Write(msg); }

core::Result<core::Bytes> StreamTransport::Recv() {
  // The message is read into buf_, and only its first n bytes are copied out, so each Recv returns
  // its own buffer.
  auto n = stream_->Read(buf_);
  if (!n.ok()) return n.error();
  return core::Bytes(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(*n));
}

core::Error StreamTransport::Close() { return stream_->Close(); }

}  // namespace qmh::fileproto
