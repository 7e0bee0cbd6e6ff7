// One phone's peer connection under negotiation, driven by signals that travel through
// the cloud service: the phone offers, the computer answers (the offering side exists for
// the phone simulator and tests). Once the data channel is open, Connect hands it out as
// a Conn, a stream of whole messages that the secure channel runs on.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/msgstream.h"
#include "rtc/ice.h"
#include "rtc/peer.h"

namespace qmh::rtc {

// "połączenie nie powiodło się": the peer connection failed or was closed before the
// channel opened.
extern const core::Error kConnectFailed;

// One signalling item.
struct Signal {
  std::string kind;       // "offer", "answer" or "candidate"
  std::string sdp;        // offer and answer
  std::string candidate;  // "candidate:…"

  core::Json ToJson() const;
  static core::Result<Signal> FromJson(const core::Json& j);
};

// Where a session sends its own signals.
using Sink = std::function<core::Error(const Signal&)>;

// The opened data channel together with its peer connection.
class Conn final : public core::MessageStream {
 public:
  Conn(std::shared_ptr<PeerConnection> pc, std::shared_ptr<DataChannel> rw);
  ~Conn() override;

  core::Result<std::size_t> Read(std::span<uint8_t> buf) override;
  core::Error Write(std::span<const uint8_t> msg) override;
  // Closes the channel, then the peer connection; always succeeds.
  core::Error Close() override;
  std::size_t MaxMessageSize() const override;

 private:
  std::shared_ptr<PeerConnection> pc_;
  std::shared_ptr<DataChannel> rw_;
  std::once_flag once_;
};

class Session {
 public:
  // The answering side: nothing is sent until an offer arrives.
  static core::Result<std::unique_ptr<Session>> NewAnswerer(Config cfg, Sink sink);
  // The offering side: opens the channel "qmh" (or the ones named) and sends the offer at
  // once. Connect hands out the first channel that opens.
  static core::Result<std::unique_ptr<Session>> NewOfferer(Config cfg, Sink sink,
                                                           std::vector<std::string> labels = {"qmh"});
  ~Session();

  // Applies one signal from the peer. Signals that do not fit this side are ignored.
  core::Error Handle(const std::string& kind, const std::string& sdp, const std::string& cand);
  core::Error Handle(const Signal& s) { return Handle(s.kind, s.sdp, s.candidate); }
  // Waits for the data channel; the context's end, or a failure, closes the connection.
  core::Result<std::unique_ptr<Conn>> Connect(const core::Context& ctx);
  void Close();

 private:
  // What the connection's callbacks reach. They hold it weakly: once the session is gone
  // (its Conn may live on), they do nothing.
  struct State {
    Sink sink;
    // `ready` and `failed` each hold at most one item and are written without waiting;
    // Connect waits for whichever comes first.
    std::mutex mu;
    std::condition_variable cv;
    std::shared_ptr<DataChannel> ready;
    std::optional<core::Error> failed;
    bool handedOut = false;  // Connect returned the channel: the Conn owns the connection

    void deliver(std::shared_ptr<DataChannel> ch);
    void fail(core::Error err);
  };

  explicit Session(bool offerer) : offerer_(offerer) {}
  static core::Result<std::unique_ptr<Session>> newSession(Config cfg, Sink sink, bool offerer,
                                                           std::vector<std::string> labels);
  void flushPending();

  std::shared_ptr<PeerConnection> pc_;
  const bool offerer_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::mutex candMu_;
  std::vector<std::string> pending_;
};

}  // namespace qmh::rtc
