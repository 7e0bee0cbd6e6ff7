// Reaching a paired computer as the phone app does: a device token, the signalling
// WebSocket, a WebRTC offer whose signals travel through the service, then the Noise IK
// handshake bound to the pairing. The result carries file requests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/msgstream.h"
#include "fileproto/idle.h"
#include "fileproto/transport.h"
#include "state.h"

namespace qmh::securechan {
class Chan;
}

namespace qmh::phone {

// How long the whole connection may take, from the device token to the handshake.
inline constexpr std::chrono::seconds kDialLimit{40};
// How long the computer may stay silent while an answer is awaited: the computer answers
// at once and streams a download without pauses, so a silence this long is a dead path.
// As long as a browser's ICE consent lasts.
inline constexpr std::chrono::seconds kAnswerLimit{30};

// The detail of a failed choice of computer: the state's pairings that could be meant
// (all of them when none matched).
struct ComputerChoice {
  std::string given;  // empty: none was named
  std::vector<Pairing> candidates;
  bool ambiguous = false;
};
// The pairing `which` names (a computer's id or name; letter case counts only where it
// tells two names apart);
// with `which` empty the only one. Errors carry ComputerChoice (none when the state has
// no pairing at all: kNotPaired).
extern const core::Error kNotPaired;
core::Result<Pairing> ChoosePairing(const State& s, const std::string& which);

struct DialOptions {
  std::string server;             // empty: the state's
  std::vector<std::string> bind;  // the local addresses ICE may use; empty: all
  std::string stun;               // "host:port"; empty: none
  bool relayOnly = false;         // only relayed candidates (needs TURN from the service)
  std::chrono::milliseconds limit = kDialLimit;
  std::chrono::milliseconds answerLimit = kAnswerLimit;
};

// Where a connection attempt failed.
struct DialFailure {
  enum Step {
    kToken,       // the device token (cause: APIError or the network)
    kTurn,        // relay-only, but the service has no TURN for us (cause)
    kSignalling,  // the WebSocket (cause)
    kService,     // the service did not relay our signals: code "offline", "not_linked", …
    kRevoked,     // the link was removed meanwhile
    kTimeout,     // no data channel (or handshake) within the limit
    kNetwork,     // ICE or DTLS failed: no path between the two
    kHandshake,   // the computer did not complete the Noise handshake
    kCanceled,    // the caller's context ended
  } step = kNetwork;
  std::string code;  // kService
  core::Error cause;
};

// An established connection to one computer: the secure channel over the data channel,
// carrying whole file protocol messages. A computer silent for `answerLimit` while an
// answer is awaited ends it: Recv fails with fileproto::kSilent.
class Connection final : public fileproto::Transport {
 public:
  Connection(std::shared_ptr<core::MessageStream> stream, std::unique_ptr<securechan::Chan> chan,
             std::chrono::milliseconds answerLimit = kAnswerLimit);
  ~Connection() override;  // closes

  core::Error Send(std::span<const uint8_t> msg) override;
  core::Result<core::Bytes> Recv() override;
  core::Error Close() override;
  std::size_t MaxMessageSize() const override;

 private:
  std::shared_ptr<core::MessageStream> stream_;
  std::unique_ptr<securechan::Chan> chan_;
  std::unique_ptr<fileproto::ChanTransport> chanT_;
  std::unique_ptr<fileproto::IdleTransport> t_;
};

// Connects to `computer`. Failures carry DialFailure.
core::Result<std::unique_ptr<Connection>> Dial(const core::Context& ctx, const State& state, const Pairing& computer,
                                               const DialOptions& opt);

}  // namespace qmh::phone
