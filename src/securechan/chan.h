// The secure channel over a message stream: a Noise IK handshake (the phone initiates,
// the computer responds), then encrypted messages both ways, one frame each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "core/error.h"
#include "core/msgstream.h"
#include "core/secret.h"
#include "securechan/frame.h"
#include "securechan/noise.h"

namespace qmh::securechan {

// The largest plaintext one Send carries: a frame body less the tag.
inline constexpr std::size_t kMaxPlaintext = kMaxFrameBody - kTagSize;  // 1,048,560 bytes

extern const core::Error kChannelClosed;  // Send after Close

// An X25519 static key pair; `pub` must be the public key of `priv`.
struct Keys {
  core::SecretBytes priv;
  Bytes pub;
};

// One established channel. One thread may Send while another Recvs; Close may come from
// any thread at any time. Destroying a Chan does not close its stream.
class Chan {
 public:
  // `send` and `recv` are the transport cipher states of this side.
  Chan(std::shared_ptr<core::MessageStream> stream, CipherState send, CipherState recv);
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Encrypts `plaintext` and writes it as one frame. Over kMaxPlaintext: kFrameTooLarge,
  // nothing written and nothing spent. Once a frame could not be written the peer can no
  // longer follow, so every later Send returns that first error.
  core::Error Send(std::span<const uint8_t> plaintext);
  // The next message; kDecryptFailed when it fails authentication. After any error the
  // stream may be out of step with the peer: the caller closes the channel.
  core::Result<Bytes> Recv();
  // Closes the stream, which also ends a Send or Recv waiting on it. Later Sends return
  // kChannelClosed without touching the stream.
  core::Error Close();

 private:
  std::shared_ptr<core::MessageStream> rw_;

  std::mutex wmu_;  // whole Send calls
  CipherState enc_;
  core::Error sendFailed_;
  bool closed_ = false;

  std::mutex rmu_;  // whole Recv calls
  CipherState dec_;
};

struct Accepted {
  std::unique_ptr<Chan> chan;
  // The phone's authenticated static key. Accept does not judge it: the caller must
  // check it against the paired phones before using the channel.
  Bytes peerStatic;
};

// The responder's handshake: reads message 1, answers with message 2 (empty payload).
// Message 1's payload is dropped. No time limit of its own: closing the stream ends it.
// On failure the stream is left to the caller to close.
core::Result<Accepted> Accept(std::shared_ptr<core::MessageStream> stream, const Keys& local,
                              std::span<const uint8_t> prologue);

// The initiator's handshake (phone simulator, tests): `remoteStatic` is the responder's
// public key; `payload` travels encrypted in message 1.
core::Result<std::unique_ptr<Chan>> Connect(std::shared_ptr<core::MessageStream> stream,
                                            const Keys& local, std::span<const uint8_t> remoteStatic,
                                            std::span<const uint8_t> prologue,
                                            std::span<const uint8_t> payload = {});

}  // namespace qmh::securechan
