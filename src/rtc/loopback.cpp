#include "rtc/loopback.h"

#include <thread>

#include "core/queue.h"

namespace qmh::rtc {
namespace {

// Carries signals to one session on a thread of its own: a sink runs on its connection's
// thread and must not wait for the other connection's thread.
class Relay {
 public:
  Relay() : thread_([this] { run(); }) {}
  ~Relay() {
    q_.Close();
    thread_.join();
  }
  Sink sink() {
    return [this](const Signal& s) {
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

 private:
  void run() {
    while (auto s = q_.Pop()) {
      std::unique_lock lk(mu_);  // held through Handle, so Detach waits for it
      cv_.wait(lk, [&] { return target_ != nullptr || detached_; });
      if (target_ != nullptr) (void)target_->Handle(*s);
    }
  }

  core::BoundedQueue<Signal> q_{1024};
  std::mutex mu_;
  std::condition_variable cv_;
  Session* target_ = nullptr;
  bool detached_ = false;
  std::thread thread_;
};

Config OrLoopback(Config c) {
  if (c.localAddresses.empty()) c.localAddresses = {"127.0.0.1"};
  return c;
}

}  // namespace

core::Result<LoopbackPair> ConnectLoopback(Config offerer, Config answerer, std::vector<std::string> labels,
                                           std::chrono::seconds timeout) {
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

  auto a1 = Session::NewAnswerer(OrLoopback(std::move(answerer)), toOfferer.sink());
  if (!a1) return a1.error();
  ans = std::move(*a1);
  toAnswerer.Attach(ans.get());
  auto o1 = Session::NewOfferer(OrLoopback(std::move(offerer)), toAnswerer.sink(), std::move(labels));
  if (!o1) return o1.error();
  off = std::move(*o1);
  toOfferer.Attach(off.get());

  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), timeout);
  core::Result<std::unique_ptr<Conn>> a = core::Error::New("not connected");
  std::thread t([&, c = ctx] { a = ans->Connect(c); });
  auto o = off->Connect(ctx);
  t.join();
  cancel();
  if (!o) return o.error();
  if (!a) return a.error();
  return LoopbackPair{std::move(*o), std::move(*a)};
}

}  // namespace qmh::rtc
