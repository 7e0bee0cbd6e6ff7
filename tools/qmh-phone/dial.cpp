/*
 * Opens an encrypted connection from the phone to one paired computer. ChoosePairing picks the
 * pairing, and Dial then works under a single deadline from DialOptions::limit. It gets a device
 * token, tries for TURN credentials, and opens signalling to the service. It then runs an offering
 * rtc session whose signals travel through the service. While Connect waits, a Negotiation thread
 * feeds the computer's signals into the session and ends the wait early on a service error or a
 * revoked link. The resulting stream goes through a securechan handshake, and Connection layers
 * ChanTransport and IdleTransport over the channel. Each failure is an error carrying a
 * DialFailure step, and the caller's cancellation and the deadline take precedence over the step.
 */
#include "dial.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <thread>

#include "cloud/phone.h"
#include "cloud/records.h"
#include "core/log.h"
#include "proto/proto.h"
#include "rtc/ice.h"
#include "rtc/session.h"
#include "securechan/chan.h"
#include "signalling.h"

namespace qmh::phone {

// Returned by ChoosePairing when the state holds no pairings.
const core::Error kNotPaired = core::Error::New("telefon nie jest sparowany z żadnym komputerem");

namespace {

// Folds only A–Z. Multi-byte UTF-8 letters stay as they are, so "Łódź" and "łódź" do not match.
std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// With a service code, the message names the code instead of the cause's text. The detail keeps
// the step, the code and the cause.
core::Error Fail(DialFailure::Step step, core::Error cause, std::string code = "") {
  std::string text = code.empty() ? fmt::format("łączenie z komputerem: {}", cause.text())
                                  : fmt::format("łączenie z komputerem: usługa odpowiedziała {}", code);
  return core::Error::WithDetail(std::move(text), DialFailure{step, std::move(code), std::move(cause)});
}

// A failure of a step that waited on `limited`: the caller's stop and our own deadline
// come first, as they are what ended the wait.
core::Error Ended(const core::Context& caller, const core::Context& limited, DialFailure::Step step,
                  const core::Error& cause) {
  if (caller.done()) return Fail(DialFailure::kCanceled, caller.err());
  if (limited.done()) return Fail(DialFailure::kTimeout, limited.err());
  return Fail(step, cause);
}

// The computer's signals for one negotiation, read on a thread of their own until Stop;
// a refusal by the service ends the negotiation at once instead of at its deadline.
class Negotiation {
 public:
  // Two contexts come from the same parent. End cancels connectCtx_ so that Connect returns, and
  // Stop cancels readCtx_ so that the reader returns. The parent's deadline still ends both.
  Negotiation(std::shared_ptr<Signalling> sig, const Pairing& computer, const core::Context& parent)
      : sig_(std::move(sig)), computer_(computer.computerID), link_(computer.linkID) {
    auto [c, cancel] = core::Context::WithCancel(parent);
    connectCtx_ = c;
    cancelConnect_ = cancel;
    auto [r, stop] = core::Context::WithCancel(parent);
    readCtx_ = r;
    stopRead_ = stop;
  }
  // Joins the reader before releasing the connect context, so that no thread is still running End
  // while it is released.
  ~Negotiation() {
    Stop();
    cancelConnect_();
  }
  Negotiation(const Negotiation&) = delete;
  Negotiation& operator=(const Negotiation&) = delete;

  // Our signals, addressed to the computer. Holds the signalling, as the connection may
  // still call it after the negotiation is over (the send then fails and is dropped).
  static rtc::Sink SinkTo(std::shared_ptr<Signalling> sig, const core::Context& ctx, const core::UUID& computer) {
    // Owns a share of the signalling, so it outlives both the Negotiation and Dial's own pointer
    // for as long as the session keeps the sink.
    return [sig = std::move(sig), ctx, computer](const rtc::Signal& s) {
      cloud::Msg m;
      m.t = "signal";
      m.to = computer;
      m.data = core::RawJSON{core::DumpJson(s.ToJson())};
      return sig->Send(ctx, m);
    };
  }

  // Call once. The session is held by reference, so Stop must run before the session is destroyed.
  void Start(rtc::Session& session) {
    reader_ = std::thread([this, &session] { Read(session); });
  }
  // Ends the reader (Next on a stopped context closes the WebSocket).
  void Stop() {
    stopRead_();
    if (reader_.joinable()) reader_.join();
  }

  const core::Context& connectCtx() const { return connectCtx_; }
  // Empty unless the reader hit a service error or a revocation. The lock matters because the
  // reader thread writes failure_.
  std::optional<DialFailure> failure() {
    std::lock_guard lk(mu_);
    return failure_;
  }

 private:
  // Returns on any Next error, including the stop. Messages from other senders are ignored, as are
  // unknown kinds and revocations of other links. A signal that will not parse, or that Handle
  // rejects, is logged and does not end the negotiation.
  void Read(rtc::Session& session) {
    for (;;) {
      auto m = sig_->Next(readCtx_);
      if (!m.ok()) return;
      if (m->t == "signal" && m->from == computer_) {
        auto j = core::ParseJson(m->data.text);
        auto s = j.ok() ? rtc::Signal::FromJson(*j) : core::Result<rtc::Signal>(j.error());
        if (!s.ok()) {
          core::Logf("telefon: pominięto sygnał komputera: {}", s.error());
          continue;
        }
        if (auto err = session.Handle(*s)) core::Logf("telefon: sygnał komputera ({}): {}", s->kind, err);
      } else if (m->t == "error") {
        // Only our signals are answered with "error": the computer will not hear us.
        End(DialFailure{DialFailure::kService, m->code, core::Error::New("usługa: " + m->code)});
        return;
      } else if (m->t == "link_revoked" && m->link == link_) {
        End(DialFailure{DialFailure::kRevoked, "", core::Error::New("powiązanie usunięte")});
        return;
      }
    }
  }
  // Only the first failure is kept. Cancelling the connect context makes the pending Connect
  // return.
  void End(DialFailure f) {
    {
      std::lock_guard lk(mu_);
      if (!failure_) failure_ = std::move(f);
    }
    cancelConnect_();
  }

  std::shared_ptr<Signalling> sig_;
  core::UUID computer_;
  core::UUID link_;
  core::Context connectCtx_ = core::Context::Background();
  std::function<void()> cancelConnect_;
  core::Context readCtx_ = core::Context::Background();
  std::function<void()> stopRead_;
  std::mutex mu_;
  std::optional<DialFailure> failure_;
  std::thread reader_;
};

// Releases a context's resources on every path.
struct Limited {
  // The destructor releases the timeout on every return path out of Dial.
  Limited(const core::Context& parent, std::chrono::milliseconds limit) {
    auto [c, cancel] = core::Context::WithTimeout(parent, limit);
    ctx = c;
    release = cancel;
  }
  ~Limited() { release(); }
  core::Context ctx = core::Context::Background();
  std::function<void()> release;
};

}  // namespace

// Matches in this order. An ID equal to the ASCII-lowercased choice returns at once. Otherwise
// exact names are used, and case-folded names only when no exact name matches. With computers
// "Biurko" and "biurko", "biurko" picks the second, while "BIURKO" finds both and fails as
// ambiguous.
core::Result<Pairing> ChoosePairing(const State& s, const std::string& which) {
  if (s.pairings.empty()) return kNotPaired;
  if (which.empty()) {
    if (s.pairings.size() == 1) return s.pairings[0];
    return core::Error::WithDetail("sparowano kilka komputerów; wybierz jeden", ComputerChoice{"", s.pairings, true});
  }
  std::vector<Pairing> exact, folded;
  for (const auto& p : s.pairings) {
    if (p.computerID.String() == AsciiLower(which)) return p;
    if (p.computerName == which) exact.push_back(p);
    if (AsciiLower(p.computerName) == AsciiLower(which)) folded.push_back(p);
  }
  std::vector<Pairing>& named = !exact.empty() ? exact : folded;
  if (named.size() == 1) return named[0];
  if (named.empty()) {
    return core::Error::WithDetail(fmt::format("nie sparowano komputera „{}”", which),
                                   ComputerChoice{which, s.pairings, false});
  }
  return core::Error::WithDetail(fmt::format("kilka sparowanych komputerów nazywa się „{}”", which),
                                 ComputerChoice{which, std::move(named), true});
}

// chanT_ is built over *chan_ and t_ over *chanT_, so chan_, chanT_ and t_ must be declared in
// that order.
Connection::Connection(std::shared_ptr<core::MessageStream> stream, std::unique_ptr<securechan::Chan> chan,
                       std::chrono::milliseconds answerLimit)
    : stream_(std::move(stream)),
      chan_(std::move(chan)),
      chanT_(std::make_unique<fileproto::ChanTransport>(*chan_)),
      t_(std::make_unique<fileproto::IdleTransport>(*chanT_, answerLimit, fileproto::Silence::kAwaited)) {}

Connection::~Connection() { (void)Close(); }

core::Error Connection::Send(std::span<const uint8_t> msg) { return t_->Send(msg); }
core::Result<core::Bytes> Connection::Recv() { return t_->Recv(); }
// The channel's close result is dropped; only the stream's is returned.
core::Error Connection::Close() {
  (void)chan_->Close();
  return stream_->Close();
}
std::size_t Connection::MaxMessageSize() const { return t_->MaxMessageSize(); }

core::Result<std::unique_ptr<Connection>> Dial(const core::Context& ctx, const State& state, const Pairing& computer,
                                               const DialOptions& opt) {
  // One deadline covers the token, TURN, signalling, negotiation and handshake together.
  Limited limited(ctx, opt.limit);
  const core::Context& lctx = limited.ctx;
  const auto client = cloud::PhoneClient::New(opt.server.empty() ? state.server : opt.server);

  auto token = client.DeviceToken(lctx, state.signPriv.bytes(), state.deviceID);
  if (!token.ok()) return Ended(ctx, lctx, DialFailure::kToken, token.error());

  rtc::Config cfg;
  cfg.localAddresses = opt.bind;
  cfg.relayOnly = opt.relayOnly;
  auto turn = client.client().Turn(lctx, token->token);
  if (turn.ok()) {
    cfg.iceServers = rtc::ICE(opt.stun, turn->urls, turn->username, turn->credential);
  } else {
    // Once the caller stops or the deadline passes, the TURN failure is reported as a cancel or
    // timeout, with no fallback.
    if (ctx.done() || lctx.done()) return Ended(ctx, lctx, DialFailure::kTurn, turn.error());
    // Without a relay a direct path may still do; relay-only has nothing left to try.
    if (opt.relayOnly) return Fail(DialFailure::kTurn, turn.error());
    // A "turn_unavailable" answer is expected and is not logged; other errors are.
    if (!cloud::IsCode(turn.error(), "turn_unavailable")) core::Logf("telefon: bez TURN: {}", turn.error());
    cfg.iceServers = rtc::ICE(opt.stun, {}, "", "");
  }

  auto opened = Signalling::Connect(lctx, client, token->token);
  if (!opened.ok()) return Ended(ctx, lctx, DialFailure::kSignalling, opened.error());
  std::shared_ptr<Signalling> sig = std::move(*opened);

  auto session = rtc::Session::NewOfferer(cfg, Negotiation::SinkTo(sig, lctx, computer.computerID));
  if (!session.ok()) {
    sig->Close();
    return Ended(ctx, lctx, DialFailure::kNetwork, session.error());
  }
  core::Result<std::unique_ptr<rtc::Conn>> conn = core::Error::New("");
  std::optional<DialFailure> refused;
  {
    // The scope destroys the Negotiation, joining its reader, before the signalling is closed.
    Negotiation n(sig, computer, lctx);
    n.Start(**session);
    conn = (*session)->Connect(n.connectCtx());
    // Stop runs before failure() so that the reader has finished writing it.
    n.Stop();
    refused = n.failure();
  }
  // The data channel needs the service no more.
  sig->Close();
  if (!conn.ok()) {
    // A refusal explains the failure unless the caller cancelled, in which case Ended reports
    // kCanceled.
    if (refused && !ctx.done()) {
      const std::string code = refused->code;
      return Fail(refused->step, refused->cause, code);
    }
    return Ended(ctx, lctx, DialFailure::kNetwork, conn.error());
  }

  std::shared_ptr<core::MessageStream> stream = std::move(*conn);
  // The handshake has no limit of its own: closing the stream ends it.
  auto stop = lctx.OnDone([stream] { (void)stream->Close(); });
  // Binds the link and both signing keys into the handshake, so both sides must build the same
  // prologue.
  const core::Bytes prologue = proto::TransferPrologue(computer.linkID, computer.computerSignPub, state.SignPub());
  auto chan =
      securechan::Connect(stream, securechan::Keys{state.dhPriv, state.DHPub()}, computer.computerDHPub, prologue);
  stop.reset();
  if (!chan.ok()) {
    (void)stream->Close();
    return Ended(ctx, lctx, DialFailure::kHandshake, chan.error());
  }
  return std::make_unique<Connection>(std::move(stream), std::move(*chan), opt.answerLimit);
}

}  // namespace qmh::phone
