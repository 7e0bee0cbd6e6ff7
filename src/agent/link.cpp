// The cloud session loop: one signalling WebSocket to the cloud service, kept up with
// back-off and jitter, keep-alive pings and wake-ups on network changes; presence of
// the owner's phones and the link list reconciled with the paired phones.
#include <sodium.h>

#include <algorithm>
#include <cmath>

#include "agent/agent.h"
#include "agent/link.h"
#include "core/log.h"

namespace qmh::agent {

using core::Context;
using core::Error;
using Steady = Clock::Steady;

namespace {

// Without a device ID and signing key the loop sleeps up to an hour, but waitWake returns early on
// a kick or a network change, so finishing set-up need not wait that long.
constexpr auto kNotSetUpWait = std::chrono::hours(1);
constexpr auto kWriteLimit = std::chrono::seconds(10);
// After a network change the keeper pings and gives the service this long to answer; a connection
// silent for longer than this is ended.
constexpr auto kNetCheck = std::chrono::seconds(5);
// Long enough for a service restart or a brief outage; each quick attempt against a
// service that is not listening costs it no more than a refused connection.
constexpr auto kQuickRetryFor = std::chrono::seconds(30);

// 53 random bits scaled into [0, 1).
double systemRandom() {
  uint64_t x = 0;
  randombytes_buf(&x, sizeof x);
  // Shifting right by 11 keeps the top 53 bits, which a double holds exactly; multiplying by 2^-53
  // gives a value in [0, 1) that never reaches 1.
  return static_cast<double>(x >> 11) * 0x1.0p-53;
}

Steady::duration jitter(Steady::duration wait, double u) {
  // The factor f lies in [0.75, 1.25): a 4 s wait stays 4 s with u = 0.5 and becomes 3 s with u =
  // 0.
  const double f = 0.75 + 0.5 * u;
  return std::chrono::nanoseconds(static_cast<int64_t>(
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count()) * f));
}

cloud::Msg ping() {
  cloud::Msg m;
  m.t = "ping";
  return m;
}

}  // namespace

// One connection's shared pieces: its socket, and the time of its last message.
struct Agent::CloudConn {
  std::shared_ptr<cloud::WSConn> ws;
  // Cancels this connection's context, which stops both the read loop and the keeper.
  std::function<void()> end;
  // Guards lastRecv, which the read loop writes and the keeper thread reads.
  std::mutex recvMu;
  Steady::time_point lastRecv;

  void received(Steady::time_point t) {
    std::lock_guard lk(recvMu);
    lastRecv = t;
  }
  Steady::duration silentFor(Steady::time_point now) {
    std::lock_guard lk(recvMu);
    return now - lastRecv;
  }
};

Steady::duration Reconnect::Lost(Steady::time_point at) {
  lostAt_ = at;
  // Resetting backoff to min means that once the quick window has passed, failures double again
  // starting from min.
  backoff_ = min_;
  return min_;
}

Steady::duration Reconnect::Failed(Steady::time_point at, Steady::duration retryAfter) {
  // Inside quickFor of the last loss, each failure waits min, or Retry-After if that is larger,
  // and leaves backoff untouched; e.g. min 1 s, loss at 100 s, failure at 129 s gives 1 s.
  if (lostAt_ && at - *lostAt_ < quickFor_) return std::max(min_, retryAfter);
  const Steady::duration wait = std::max(backoff_, retryAfter);
  // The doubled value serves the next failure and the current one is returned, so with min 1 s and
  // max 20 s the waits run 1, 2, 4, 8, 16, 20, 20.
  backoff_ = std::min(max_, 2 * backoff_);
  return wait;
}

void Agent::Run(const Context& ctx) {
  const auto rnd = opt_.Random ? opt_.Random : std::function<double()>(systemRandom);
  Reconnect retry(opt_.BackoffMin, opt_.BackoffMax, kQuickRetryFor);
  std::string lastFailure;
  while (!ctx.done()) {
    bool ready = false;
    {
      std::lock_guard lk(mu_);
      // Both a device ID and a signing key are needed before dialing.
      ready = !st_.device_id.IsNil() && !sign_.empty();
    }
    if (!ready) {
      waitWake(ctx, kNotSetUpWait);
      continue;
    }
    ConnEnd end = connectOnce(ctx);
    // This runs before the done check, so shutdown also clears send_ and presence.
    setOnline(false);
    if (ctx.done()) break;

    Steady::duration wait{};
    // A connection that was up counts as Lost, even if its read ended with an error; a token or
    // dial failure counts as Failed.
    if (end.healthy) {
      wait = retry.Lost(clock_->Mono());
      lastFailure.clear();
    } else {
      Steady::duration retryAfter{};
      if (const cloud::APIError* api = cloud::AsAPIError(end.err)) {
        // After a 401, dropToken runs before the next attempt calls deviceToken again.
        if (api->status == 401) dropToken();
        retryAfter = api->retryAfter;
      }
      wait = retry.Failed(clock_->Mono(), retryAfter);
      // One line per kind of failure, not one per attempt.
      if (end.err && end.err.text() != lastFailure) {
        // Because a healthy end clears lastFailure, the same error after a good connection is
        // logged again.
        lastFailure = end.err.text();
        core::Logf("serwer: brak połączenia ({})", end.err);
      }
    }
    waitWake(ctx, jitter(wait, rnd()));
  }
}

Agent::ConnEnd Agent::connectOnce(const Context& ctx) {
  auto token = deviceToken(ctx);
  if (!token.ok()) return {token.error()};
  auto dialed = api_.DialWS(ctx, *token);
  if (!dialed.ok()) return {dialed.error()};

  // A child context, so cancelling it stops this connection's reads, writes and keeper without
  // ending the whole loop.
  auto [cctx, cancel] = Context::WithCancel(ctx);
  auto c = std::make_shared<CloudConn>();
  c->ws = std::shared_ptr<cloud::WSConn>(std::move(dialed).value());
  c->end = cancel;
  // The socket is closed on every way out, at once.
  struct Closer {
    std::shared_ptr<CloudConn> c;
    std::function<void()> cancel;
    ~Closer() {
      // Cancelling before Close stops the keeper from treating the close as a failure it must act
      // on; the Closer runs on every return once it is built.
      cancel();
      c->ws->Close();
    }
  } closer{c, cancel};

  // The send captures the socket and the connection context by value, and each write gets its own
  // ten-second limit under that context.
  auto send = [ws = c->ws, cctx = cctx](const cloud::Msg& m) -> Error {
    const std::string text = cloud::EncodeMsg(m);
    auto [wctx, wcancel] = Context::WithTimeout(cctx, kWriteLimit);
    Error err = ws->Write(wctx, text);
    wcancel();
    return err;
  };
  {
    std::lock_guard lk(mu_);
    // Setting send_ before setOnline(true) lets sendMsg reach the socket by the time listeners see
    // the online state.
    send_ = send;
  }
  setOnline(true);

  // Stamping lastRecv at connect starts the silence clock from the dial rather than from a default
  // time.
  c->received(clock_->Mono());
  core::TaskGroup keeper;
  keeper.Go([this, cctx = cctx, c] { keepAlive(cctx, c); });

  for (;;) {
    auto text = c->ws->Read(cctx);
    if (!text.ok()) break;
    c->received(clock_->Mono());
    auto m = cloud::DecodeMsg(*text);
    // Messages that cannot be decoded are skipped, yet they have already counted as received for
    // keep-alive.
    if (!m.ok()) continue;
    handle(cctx, *m);
  }
  cancel();
  keeper.Wait();
  // An end caused by the outer context returns its error; any other end reports a healthy
  // connection.
  if (ctx.done()) return {ctx.err()};
  return {Error{}, true};
}

void Agent::keepAlive(const Context& cctx, const std::shared_ptr<CloudConn>& c) {
  const Steady::duration every = opt_.PingEvery;
  // staleAfter is 2.5 × every; e.g. pings every 30 s end a connection that has been silent for
  // more than 75 s at a tick.
  const Steady::duration staleAfter = every * 5 / 2;
  core::Waker w;
  auto onDone = cctx.OnDone([&w] { w.Wake(); });
  std::optional<core::Trigger::Watch> netWatch;
  if (opt_.NetChanges) netWatch.emplace(opt_.NetChanges->Watching(w));

  Steady::time_point nextTick = clock_->Mono() + every;
  while (!cctx.done()) {
    // Take consumes the change, so one network change leads to a single ping and check.
    if (opt_.NetChanges && opt_.NetChanges->Take()) {
      (void)sendMsg(ping());
      if (!sleepFor(cctx, kNetCheck, "net-check")) return;
      if (c->silentFor(clock_->Mono()) > kNetCheck) {
        c->end();
        return;
      }
      continue;
    }
    const Steady::time_point now = clock_->Mono();
    if (now >= nextTick) {
      // Advancing from the previous tick, not from now, keeps the ping schedule fixed.
      nextTick += every;
      if (c->silentFor(now) > staleAfter) {
        c->end();
        return;
      }
      // A failed write ends the connection; while offline, sendMsg returns no error and nothing
      // ends.
      if (sendMsg(ping())) {
        c->end();
        return;
      }
      continue;
    }
    clock_->Sleep(w, nextTick - now, "ping");
  }
}

bool Agent::sleepUntil(core::Waker& w, Steady::time_point until, const char* what,
                       const std::function<bool()>& woken) {
  for (;;) {
    // The wake test runs before the time test, so a pending wake returns false at once; true means
    // the full time passed.
    if (woken()) return false;
    const Steady::time_point now = clock_->Mono();
    if (now >= until) return true;
    clock_->Sleep(w, until - now, what);
  }
}

bool Agent::sleepFor(const Context& ctx, Steady::duration d, const char* what) {
  core::Waker w;
  // onDone is held for the length of the sleep so that cancellation wakes w.
  auto onDone = ctx.OnDone([&w] { w.Wake(); });
  return sleepUntil(w, clock_->Mono() + d, what, [&] { return ctx.done(); });
}

void Agent::waitWake(const Context& ctx, Steady::duration d) {
  core::Waker w;
  auto onDone = ctx.OnDone([&w] { w.Wake(); });
  auto kick = kick_.Watching(w);
  std::optional<core::Trigger::Watch> netWatch;
  if (opt_.NetChanges) netWatch.emplace(opt_.NetChanges->Watching(w));
  (void)sleepUntil(w, clock_->Mono() + d, "wait", [&] {
    // Both flags are taken before combining them, so one wake clears a kick and a network change
    // together.
    const bool k = kick_.Take();
    const bool n = opt_.NetChanges && opt_.NetChanges->Take();
    return k || n || ctx.done();
  });
}

void Agent::setOnline(bool on) {
  bool changed = false;
  {
    std::lock_guard lk(mu_);
    // Logging, prune and emitState run only on an actual transition, not on repeated calls with
    // the same value.
    changed = online_ != on;
    online_ = on;
    if (!on) {
      send_ = nullptr;
      // Going offline forgets every phone's presence, and a later hello fills it in again.
      peersOn_.clear();
    }
  }
  if (changed) {
    core::LogLine(on ? "serwer: połączono" : "serwer: rozłączono");
    prune();
    emitState();
  }
}

Error Agent::sendMsg(const cloud::Msg& m) {
  std::function<Error(const cloud::Msg&)> send;
  {
    std::lock_guard lk(mu_);
    // send_ is copied under the lock and called outside it, so a write that may take up to ten
    // seconds never holds mu_.
    send = send_;
  }
  // While offline the message is dropped and no error is returned.
  if (!send) return {};
  Error err = send(m);
  if (err) core::Logf("wysyłka: {}", err);
  return err;
}

void Agent::handle(const Context& ctx, const cloud::Msg& m) {
  if (m.t == "hello") {
    onHello(ctx, m);
  } else if (m.t == "presence") {
    onPresence(m);
  } else if (m.t == "signal") {
    onSignal(m);
  } else if (m.t == "link_pending") {
    onLinkPending(m);
  } else if (m.t == "pake") {
    // PAKE messages may lead to network calls during approval, so they run on the task group while
    // the read loop goes on.
    tasks_.Go([this, ctx, m] { onPake(ctx, m); });
  } else if (m.t == "link_revoked") {
    onLinkRevoked(m);
  }
}

void Agent::onHello(const Context& ctx, const cloud::Msg& m) {
  {
    std::lock_guard lk(mu_);
    // Peers from hello are merged into peersOn_; peers that are not listed keep their earlier
    // values.
    for (const auto& p : m.peers) peersOn_[p.id] = p.online;
  }
  emitState();
  // Reconciling links calls the service, so it runs in the background.
  tasks_.Go([this, ctx] { syncLinks(ctx); });
}

void Agent::onPresence(const cloud::Msg& m) {
  // A presence message with no sender or no online flag is ignored.
  if (!m.from || !m.online) return;
  {
    std::lock_guard lk(mu_);
    peersOn_[*m.from] = *m.online;
    if (*m.online) {
      for (auto& p : st_.phones) {
        if (p.id == *m.from) {
          p.last_seen = now();
          break;
        }
      }
    }
  }
  emitState();
}

void Agent::onLinkRevoked(const cloud::Msg& m) {
  if (!m.from) return;
  {
    std::lock_guard lk(mu_);
    auto gone = st_.removePhone(*m.from);
    // When the phone is unknown, nothing is saved or emitted.
    if (!gone) return;
    st_.addHistory(History{now(), kHistRemoved, gone->id, gone->name, ""});
    if (Error err = saveLocked()) core::Logf("zapis stanu: {}", err);
  }
  prune();
  emitState();
}

void Agent::syncLinks(const Context& ctx) {
  auto token = deviceToken(ctx);
  if (!token.ok()) return;
  auto links = api_.Links(ctx, *token);
  if (!links.ok()) return;
  std::set<UUID> active;
  for (const auto& l : *links) {
    // Only links in the "active" state count; every paired phone without one is removed, which
    // means all phones when the list is empty.
    if (l.state == "active") active.insert(l.peer.id);
  }
  bool removed = false;
  {
    std::lock_guard lk(mu_);
    // The loop works on a copy because removePhone changes st_.phones during the iteration.
    const std::vector<Phone> phones = st_.phones;
    for (const auto& p : phones) {
      if (active.count(p.id) != 0) continue;
      st_.removePhone(p.id);
      st_.addHistory(History{now(), kHistRemoved, p.id, p.name, ""});
      removed = true;
    }
    if (removed) {
      if (Error err = saveLocked()) core::Logf("zapis stanu: {}", err);
    }
  }
  if (removed) {
    prune();
    emitState();
  }
}

std::function<void()> Agent::stayAwake() {
  // Without a power helper, the function returns a release that does nothing.
  if (!opt_.Power) return [] {};
  return opt_.Power->Acquire();
}

}  // namespace qmh::agent
