/*
 * Drives one peer connection through signalling. newSession builds the connection with callbacks
 * that reach a shared State through a weak pointer. As offerer it also creates the channels, sends
 * the offer and only then releases local candidates. Handle applies the peer's offer, answer or
 * candidates, and holds candidates that arrive before the remote description in pending_ until
 * flushPending applies them. Connect blocks on State's condition variable until a channel is
 * delivered, a failure is recorded or the context ends; when a channel came, it passes the
 * connection on to a Conn.
 */
#include "rtc/session.h"

#include "core/log.h"

namespace qmh::rtc {

const core::Error kConnectFailed = core::Error::New("połączenie nie powiodło się");

core::Json Signal::ToJson() const {
  // The trailing true lets an empty sdp or cand be left out; as the tests expect, an offer's JSON
  // has no cand key and a candidate's has no sdp key.
  return core::ObjectWriter()
      .field("kind", kind)
      .field("sdp", sdp, true)
      .field("cand", candidate, true)
      .take();
}

core::Result<Signal> Signal::FromJson(const core::Json& j) {
  if (!j.is_object()) return core::Error::New("signal: not a JSON object");
  Signal s;
  core::ObjectReader r(j);
  r.field("kind", s.kind).field("sdp", s.sdp).field("cand", s.candidate);
  if (r.error()) return core::Error::Wrap("signal", r.error());
  return s;
}

// ---- Conn -----------------------------------------------------------------------------

Conn::Conn(std::shared_ptr<PeerConnection> pc, std::shared_ptr<DataChannel> rw)
    : pc_(std::move(pc)), rw_(std::move(rw)) {}

Conn::~Conn() { Close(); }

core::Result<std::size_t> Conn::Read(std::span<uint8_t> buf) { return rw_->Read(buf); }

core::Error Conn::Write(std::span<const uint8_t> msg) { return rw_->Write(msg); }

std::size_t Conn::MaxMessageSize() const { return rw_->MaxMessageSize(); }

core::Error Conn::Close() {
  // call_once makes repeated or concurrent Close calls, including the destructor's, close the
  // channel and then the connection a single time.
  std::call_once(once_, [this] {
    if (rw_) rw_->Close();
    if (pc_) pc_->Close();
  });
  return {};
}

// ---- Session --------------------------------------------------------------------------

Session::~Session() {
  // Once Connect has given the channel to a Conn, that Conn shares pc_ and owns the connection, so
  // the session must not close it here.
  bool handedOut = false;
  {
    std::lock_guard lk(st_->mu);
    handedOut = st_->handedOut;
  }
  if (!handedOut) Close();
}

core::Result<std::unique_ptr<Session>> Session::NewAnswerer(Config cfg, Sink sink) {
  return newSession(std::move(cfg), std::move(sink), false, {});
}

core::Result<std::unique_ptr<Session>> Session::NewOfferer(Config cfg, Sink sink, std::vector<std::string> labels) {
  return newSession(std::move(cfg), std::move(sink), true, std::move(labels));
}

core::Result<std::unique_ptr<Session>> Session::newSession(Config cfg, Sink sink, bool offerer,
                                                           std::vector<std::string> labels) {
  std::unique_ptr<Session> s(new Session(offerer));
  s->st_->sink = std::move(sink);
  // The callbacks hold State weakly, so they never keep it alive; after the Session is gone they
  // do nothing, except close a channel that still arrives.
  std::weak_ptr<State> weak = s->st_;
  PeerConnection::Callbacks cb;
  cb.onCandidate = [weak](std::string cand) {
    if (auto st = weak.lock()) (void)st->sink(Signal{"candidate", {}, std::move(cand)});
  };
  cb.onFailed = [weak](core::Error) {
    if (auto st = weak.lock()) st->fail(kConnectFailed);
  };
  cb.onChannel = [weak](std::shared_ptr<DataChannel> ch) {
    if (auto st = weak.lock()) {
      st->deliver(std::move(ch));
    } else {
      ch->Close();
    }
  };
  auto pc = PeerConnection::New(std::move(cfg), std::move(cb));
  if (!pc) return pc.error();
  s->pc_ = std::move(*pc);
  if (offerer) {
    // Channels are created before the offer is made, so the offer describes them.
    for (auto& l : labels) s->pc_->CreateDataChannel(std::move(l));
    auto offer = s->pc_->CreateOffer();
    if (!offer) {
      s->Close();
      return offer.error();
    }
    if (auto err = s->st_->sink(Signal{"offer", *offer, {}})) {
      s->Close();
      return err;
    }
    // Reached only after the offer went through the sink, so local candidates are released behind
    // it.
    s->pc_->ReleaseCandidates();
  }
  return s;
}

void Session::State::deliver(std::shared_ptr<DataChannel> ch) {
  {
    std::lock_guard lk(mu);
    // The first channel wins; any channel after it, or after handout, falls through to be closed.
    if (!ready && !handedOut) {
      ready = std::move(ch);
      cv.notify_all();
      return;
    }
  }
  // Only the first channel is used; a later one is closed so that nothing piles up on it.
  ch->Close();
}

void Session::State::fail(core::Error err) {
  std::lock_guard lk(mu);
  // Only the first failure is kept; later ones are ignored.
  if (failed) return;
  failed = std::move(err);
  cv.notify_all();
}

void Session::flushPending() {
  std::lock_guard lk(candMu_);
  // Errors from single held candidates are dropped, so one bad candidate does not stop the others.
  for (const std::string& c : pending_) (void)pc_->AddRemoteCandidate(c);
  pending_.clear();
}

core::Error Session::Handle(const std::string& kind, const std::string& sdp, const std::string& cand) {
  if (kind == "offer" && !offerer_) {
    if (auto err = pc_->SetRemoteDescription(sdp, true)) return err;
    flushPending();
    auto answer = pc_->CreateAnswer();
    if (!answer) return answer.error();
    core::Error err = st_->sink(Signal{"answer", *answer, {}});
    // Candidates are released even when sending the answer failed; that error is still returned.
    pc_->ReleaseCandidates();
    return err;
  }
  if (kind == "answer" && offerer_) {
    if (auto err = pc_->SetRemoteDescription(sdp, false)) return err;
    flushPending();
    return {};
  }
  if (kind == "candidate") {
    // The check and the push happen under candMu_, the lock flushPending holds. A candidate
    // therefore either goes in directly or sits in pending_ before the flush, and is never left
    // behind after it.
    std::lock_guard lk(candMu_);
    if (pc_->HasRemoteDescription()) return pc_->AddRemoteCandidate(cand);
    pending_.push_back(cand);
    return {};
  }
  // Unknown kinds, and an offer or answer that does not fit this side, return no error.
  return {};
}

core::Result<std::unique_ptr<Conn>> Session::Connect(const core::Context& ctx) {
  State& st = *st_;
  // Notifying under mu means the wake-up cannot fall between the predicate check and the wait.
  auto reg = ctx.OnDone([&st] {
    std::lock_guard lk(st.mu);
    st.cv.notify_all();
  });
  std::unique_lock lk(st.mu);
  st.cv.wait(lk, [&] { return st.ready != nullptr || st.failed.has_value() || ctx.done(); });
  if (st.ready != nullptr) {
    st.handedOut = true;
    return std::make_unique<Conn>(pc_, std::move(st.ready));
  }
  // A recorded failure takes precedence over the context's error.
  core::Error err = st.failed ? *st.failed : ctx.err();
  // mu is released before pc_->Close, since the connection's callbacks (fail, deliver) take mu.
  lk.unlock();
  pc_->Close();
  return err;
}

void Session::Close() {
  if (pc_) pc_->Close();
}

}  // namespace qmh::rtc
