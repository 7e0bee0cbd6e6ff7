// Feeds arbitrary messages to the secure channel's reading side: frames are read from an
// in-memory stream, then go either through the responder's handshake (and, should it
// succeed, the channel's Recv) or straight to a channel with fixed keys.
//
// Input: one mode byte, then messages, each a length selector and its bytes. A selector
// below 0xFC is the length itself; 0xFC..0xFF take two more bytes for lengths up to
// 256 KiB. The last message takes what is left when the input runs short.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "securechan/chan.h"
#include "securechan/frame.h"
#include "securechan/memstream.h"

namespace {

using namespace qmh::securechan;
using qmh::core::Bytes;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<Bytes> SplitMessages(std::span<const uint8_t> in) {
  std::vector<Bytes> out;
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t len = in[i++];
    if (len >= 0xFC) {
      std::size_t ext = (len - 0xFC) << 16;
      if (i < in.size()) ext |= std::size_t{in[i++]} << 8;
      if (i < in.size()) ext |= in[i++];
      len = ext;
    }
    len = std::min(len, in.size() - i);
    out.emplace_back(in.begin() + static_cast<std::ptrdiff_t>(i), in.begin() + static_cast<std::ptrdiff_t>(i + len));
    i += len;
  }
  return out;
}

// The computer's static key of the fuzz runs; the seed corpus holds a message 1 made for it.
Keys ResponderKeys() {
  Bytes priv(kKeySize);
  for (std::size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<uint8_t>(0x40 + i);
  auto kp = KeyPair::FromPrivate(priv);
  Check(kp.ok());
  return Keys{kp->priv(), kp->pub()};
}

// Reads from the pipe, whose writing end is closed once the input is queued; what the
// responder sends back is dropped, since nobody is there to read it.
class InputStream final : public qmh::core::MessageStream {
 public:
  explicit InputStream(std::shared_ptr<qmh::core::MessageStream> in) : in_(std::move(in)) {}
  qmh::core::Result<std::size_t> Read(std::span<uint8_t> buf) override { return in_->Read(buf); }
  qmh::core::Error Write(std::span<const uint8_t>) override { return {}; }
  qmh::core::Error Close() override { return in_->Close(); }

 private:
  std::shared_ptr<qmh::core::MessageStream> in_;
};

void DrainRecv(Chan& chan) {
  for (;;) {
    auto got = chan.Recv();
    if (!got.ok()) return;
    Check(got->size() <= kMaxPlaintext);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::vector<Bytes> messages = SplitMessages(std::span<const uint8_t>(data + 1, size - 1));

  auto [pipeEnd, theirs] = MakeMemoryPipe(0, messages.size() + 1);
  for (const Bytes& m : messages) Check(theirs->Write(m).ok());
  Check(theirs->Close().ok());  // the reader drains the queue, then sees the end
  auto ours = std::make_shared<InputStream>(pipeEnd);

  switch (mode % 3) {
    case 0: {  // frames alone
      for (;;) {
        auto body = ReadFrame(*ours);
        if (!body.ok()) break;
        Check(body->size() <= kMaxFrameBody);
      }
      break;
    }
    case 1: {  // the responder's handshake, then the channel it gives
      auto acc = Accept(ours, ResponderKeys(), {});
      if (acc.ok()) {
        Check(acc->peerStatic.size() == kKeySize);
        DrainRecv(*acc->chan);
      }
      break;
    }
    default: {  // a channel with fixed keys, so well-formed frames decrypt
      auto cs = [](uint8_t fill) { return std::move(CipherState::WithKey(Bytes(kKeySize, fill))).value(); };
      Chan chan(ours, cs(0x22), cs(0x11));
      DrainRecv(chan);
      break;
    }
  }
  return 0;
}
