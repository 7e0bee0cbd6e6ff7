#include "rtc/loopback.h"

#include <thread>

#include "core/queue.h"

namespace qmh::rtc {
namespace {

// Carries signals to one session on a thread of its own (a sink runs on its connection's
// thread and must not wait for the other connection's thread), keeping the candidates it
// carried.
class Relay {
 public:
  Relay() : thread_([this] { run(); }) {}
  ~Relay() {
    q_.Close();
    thread_.join();
  }
  Sink sink() {
    return [this](const Signal& s) {
      if (s.kind == "candidate") {
        std::lock_guard lk(mu_);
        carried_.push_back(s.candidate);
      }
      q_.TryPush(s);
      return core::Error{};
    };
  }
  // Signals wait for Attach; after Detach they are dropped.
  void Attach(Session* s) {
    std::lock_guard lk(mu_);
    target_ = s;
    cv_.notify_all();
  }
  void Detach() {
    std::lock_guard lk(mu_);
    target_ = nullptr;
    detached_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Candidates() const {
    std::lock_guard lk(mu_);
    return carried_;
  }

 private:
  void run() {
    while (auto s = q_.Pop()) {
      std::unique_lock lk(mu_);  // held through Handle, so Detach waits for it
      cv_.wait(lk, [&] { return target_ != nullptr || detached_; });
      if (target_ != nullptr) (void)target_->Handle(*s);
    }
  }

  core::BoundedQueue<Signal> q_{1024};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Session* target_ = nullptr;
  bool detached_ = false;
  std::vector<std::string> carried_;
  std::thread thread_;
};

Config OrLoopback(Config c) {
  if (c.localAddresses.empty()) c.localAddresses = {"127.0.0.1"};
  return c;
}

}  // namespace

Negotiation Negotiate(Config offerer, Config answerer, std::vector<std::string> labels,
                      std::chrono::milliseconds timeout) {
  Negotiation out;
  Relay toAnswerer, toOfferer;
  std::unique_ptr<Session> ans, off;
  // Destroyed before the sessions: no signal reaches a session that is gone.
  struct DetachOnExit {
    Relay &a, &b;
    ~DetachOnExit() {
      a.Detach();
      b.Detach();
    }
  } detach{toAnswerer, toOfferer};

  auto a1 = Session::NewAnswerer(std::move(answerer), toOfferer.sink());
  if (!a1) {
    out.answerer = a1.error();
    return out;
  }
  ans = std::move(*a1);
  toAnswerer.Attach(ans.get());
  auto o1 = Session::NewOfferer(std::move(offerer), toAnswerer.sink(), std::move(labels));
  if (!o1) {
    out.offerer = o1.error();
    return out;
  }
  off = std::move(*o1);
  toOfferer.Attach(off.get());

  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), timeout);
  std::thread t([&, c = ctx] { out.answerer = ans->Connect(c); });
  out.offerer = off->Connect(ctx);
  t.join();
  cancel();
  out.offererSent = toAnswerer.Candidates();
  out.answererSent = toOfferer.Candidates();
  return out;
}

core::Result<LoopbackPair> ConnectLoopback(Config offerer, Config answerer, std::vector<std::string> labels,
                                           std::chrono::seconds timeout) {
  Negotiation n = Negotiate(OrLoopback(std::move(offerer)), OrLoopback(std::move(answerer)), std::move(labels), timeout);
  if (!n.offerer) return n.offerer.error();
  if (!n.answerer) return n.answerer.error();
  return LoopbackPair{std::move(*n.offerer), std::move(*n.answerer)};
}

}  // namespace qmh::rtc
