/*
 * Runs the two-message Noise handshake over a message stream and wraps the resulting cipher states
 * in a Chan. Accept and Connect both build a HandshakeState through NewHandshake, which first
 * checks the stored key pair. They exchange one frame each way, then Split into send and receive
 * ciphers. Chan holds wmu_ across whole Sends and rmu_ across whole Recvs, so each cipher's nonce
 * advances in the order its frames pass through the stream.
 */
#include "securechan/chan.h"

#include <sodium.h>

#include <utility>

namespace qmh::securechan {

using core::Error;
using core::Result;

const Error kChannelClosed = Error::New("kanał zamknięty");

Chan::Chan(std::shared_ptr<core::MessageStream> stream, CipherState send, CipherState recv)
    : rw_(std::move(stream)), enc_(std::move(send)), dec_(std::move(recv)) {}

Error Chan::Send(std::span<const uint8_t> plaintext) {
  std::lock_guard lk(wmu_);
  if (closed_) return kChannelClosed;
  // After one failed write, every later Send returns that same error.
  if (sendFailed_) return sendFailed_;
  // Checked before encrypting: a refused message must not use up a nonce, or the peer
  // would fail on every message after it.
  if (plaintext.size() > kMaxPlaintext) return kFrameTooLarge;
  auto ct = enc_.EncryptWithAd({}, plaintext);
  if (!ct.ok()) return ct.error();
  // The nonce is already spent on ct, so a frame that was not written leaves this side ahead of
  // the peer; that is why the error is kept.
  if (Error e = WriteFrame(*rw_, *ct)) {
    sendFailed_ = e;
    return e;
  }
  return {};
}

Result<Bytes> Chan::Recv() {
  std::lock_guard lk(rmu_);
  auto body = ReadFrame(*rw_);
  if (!body.ok()) return body.error();
  // Decrypting under rmu_ keeps nonces in the order frames were read.
  return dec_.DecryptWithAd({}, *body);
}

Error Chan::Close() {
  // The stream is closed before taking wmu: a Send blocked in Write holds wmu and only
  // returns once the stream is closed.
  Error err = rw_->Close();
  std::lock_guard lk(wmu_);
  closed_ = true;
  return err;
}

namespace {

// The key pair, refused when the stored public key is not the private key's.
Result<KeyPair> PairOf(const Keys& keys) {
  // Derives the public key from the private one and compares it with the stored key; sodium_memcmp
  // compares in constant time.
  auto kp = KeyPair::FromPrivate(std::span<const uint8_t>(keys.priv.data(), keys.priv.size()));
  if (!kp.ok()) return kp.error();
  if (keys.pub.size() != kKeySize ||
      sodium_memcmp(keys.pub.data(), kp->pub().data(), kKeySize) != 0) {
    return kBadKey;
  }
  return kp;
}

Result<HandshakeState> NewHandshake(Role role, const Keys& local, std::span<const uint8_t> remoteStatic,
                                    std::span<const uint8_t> prologue) {
  auto kp = PairOf(local);
  if (!kp.ok()) return kp.error();
  HandshakeConfig cfg;
  cfg.role = role;
  cfg.localStatic = std::move(kp).value();
  cfg.remoteStatic.assign(remoteStatic.begin(), remoteStatic.end());
  cfg.prologue.assign(prologue.begin(), prologue.end());
  return HandshakeState::Create(std::move(cfg));
}

Result<std::unique_ptr<Chan>> Finish(std::shared_ptr<core::MessageStream> stream, HandshakeState& hs) {
  auto ciphers = hs.Split();
  if (!ciphers.ok()) return ciphers.error();
  return std::make_unique<Chan>(std::move(stream), std::move(ciphers->send), std::move(ciphers->recv));
}

}  // namespace

Result<Accepted> Accept(std::shared_ptr<core::MessageStream> stream, const Keys& local,
                        std::span<const uint8_t> prologue) {
  auto hs = NewHandshake(Role::kResponder, local, {}, prologue);
  if (!hs.ok()) return hs.error();

  auto msg1 = ReadFrame(*stream);
  if (!msg1.ok()) return msg1.error();
  // Message 1's payload is discarded; the initiator's static key is read from the handshake only
  // after message 1 has been processed.
  if (auto payload = hs->ReadMessage(*msg1); !payload.ok()) return payload.error();
  Bytes peer = hs->RemoteStatic();

  auto msg2 = hs->WriteMessage({});
  if (!msg2.ok()) return msg2.error();
  // Message 2 must be on the stream before Split, otherwise the initiator cannot finish its side.
  if (Error e = WriteFrame(*stream, *msg2)) return e;

  auto chan = Finish(std::move(stream), *hs);
  if (!chan.ok()) return chan.error();
  return Accepted{std::move(chan).value(), std::move(peer)};
}

Result<std::unique_ptr<Chan>> Connect(std::shared_ptr<core::MessageStream> stream, const Keys& local,
                                      std::span<const uint8_t> remoteStatic,
                                      std::span<const uint8_t> prologue,
                                      std::span<const uint8_t> payload) {
  auto hs = NewHandshake(Role::kInitiator, local, remoteStatic, prologue);
  if (!hs.ok()) return hs.error();

  auto msg1 = hs->WriteMessage(payload);
  if (!msg1.ok()) return msg1.error();
  if (Error e = WriteFrame(*stream, *msg1)) return e;

  auto msg2 = ReadFrame(*stream);
  if (!msg2.ok()) return msg2.error();
  // The reply's payload is ignored; only success of the handshake matters.
  if (auto reply = hs->ReadMessage(*msg2); !reply.ok()) return reply.error();

  return Finish(std::move(stream), *hs);
}

}  // namespace qmh::securechan
