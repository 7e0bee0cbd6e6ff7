#include "core/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace qmh::core {

const Error kCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");

namespace {

// One OnDone callback. Shared by the context (until it fires or is unregistered) and
// the Registration handle.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  bool removed = false;  // unregistered: never run
  bool running = false;
  std::thread::id runner;
  std::weak_ptr<Context::State> state;
  uint64_t key = 0;
};

// Runs the callback unless it was unregistered first. noexcept: a throwing callback
// would otherwise leave waiters in reset() blocked forever.
void Fire(Slot& s) noexcept {
  std::function<void()> fn;
  {
    std::lock_guard lk(s.mu);
    if (s.removed || !s.fn) return;
    fn = std::move(s.fn);
    s.fn = nullptr;
    s.running = true;
    s.runner = std::this_thread::get_id();
  }
  fn();
  fn = nullptr;  // captures go before reset() may return
  {
    std::lock_guard lk(s.mu);
    s.running = false;
  }
  s.cv.notify_all();
}

}  // namespace

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  Error err;                                     // set once, under mu
  std::optional<Clock::time_point> deadline;     // fixed at creation
  bool never = false;                            // Background
  std::shared_ptr<State> parent;                 // linked while not done
  uint64_t keyInParent = 0;
  uint64_t nextKey = 1;
  std::map<uint64_t, std::weak_ptr<State>> children;    // under mu
  std::map<uint64_t, std::shared_ptr<Slot>> callbacks;  // under mu, in registration order

  ~State() { Unlink(); }

  // Removes this context from its parent's list, so a long-lived parent does not
  // collect dead children.
  void Unlink() {
    if (!parent) return;
    std::lock_guard lk(parent->mu);
    parent->children.erase(keyInParent);
  }
};

struct Context::Registration::Impl : Slot {};

namespace {

void Cancel(const std::shared_ptr<Context::State>& s, const Error& why) {
  std::map<uint64_t, std::weak_ptr<Context::State>> kids;
  std::map<uint64_t, std::shared_ptr<Slot>> cbs;
  {
    std::lock_guard lk(s->mu);
    if (s->done.load(std::memory_order_relaxed)) return;
    s->err = why;
    s->done.store(true, std::memory_order_release);
    kids.swap(s->children);
    cbs.swap(s->callbacks);
  }
  s->cv.notify_all();
  for (auto& [key, weak] : kids) {
    if (auto kid = weak.lock()) Cancel(kid, why);
  }
  for (auto& [key, cb] : cbs) Fire(*cb);
  s->Unlink();
}

// Sleeps until the deadline or until the context ends some other way; holds the state
// so it stays valid, and returns promptly on cancel.
void StartTimer(std::shared_ptr<Context::State> s, Clock::time_point when) {
  std::thread([s = std::move(s), when, why = kDeadlineExceeded] {
    bool ended;
    {
      std::unique_lock lk(s->mu);
      ended = s->cv.wait_until(lk, when, [&] { return s->done.load(std::memory_order_relaxed); });
    }
    if (!ended) Cancel(s, why);
  }).detach();
}

}  // namespace

Context Context::Background() {
  // Immutable: it never ends, keeps no children and no callbacks. Never destroyed so it
  // is usable during static destruction.
  static const auto* bg = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return new std::shared_ptr<State>(std::move(s));
  }();
  return Context(*bg);
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  return WithDeadlineOpt(parent, std::nullopt);
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                Clock::time_point deadline) {
  return WithDeadlineOpt(parent, deadline);
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Clock::duration timeout) {
  return WithDeadlineOpt(parent, Clock::now() + timeout);
}

std::pair<Context, std::function<void()>> Context::WithDeadlineOpt(
    const Context& parent, std::optional<Clock::time_point> deadline) {
  const auto& p = parent.s_;
  auto c = std::make_shared<State>();
  c->deadline = p->deadline;
  bool ownTimer = false;
  if (deadline && (!c->deadline || *deadline < *c->deadline)) {
    c->deadline = deadline;
    ownTimer = true;  // otherwise the parent's deadline ends us first
  }
  if (!p->never) {
    std::lock_guard lk(p->mu);
    if (p->done.load(std::memory_order_relaxed)) {
      c->err = p->err;
      c->done.store(true, std::memory_order_release);
    } else {
      c->parent = p;
      c->keyInParent = p->nextKey++;
      p->children.emplace(c->keyInParent, c);
    }
  }
  if (ownTimer && !c->done.load(std::memory_order_acquire)) {
    if (*c->deadline <= Clock::now()) {
      Cancel(c, kDeadlineExceeded);
    } else {
      StartTimer(c, *c->deadline);
    }
  }
  std::function<void()> cancel = [c] { Cancel(c, kCanceled); };
  return {Context(std::move(c)), std::move(cancel)};
}

bool Context::done() const { return s_->done.load(std::memory_order_acquire); }

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Clock::time_point> Context::deadline() const { return s_->deadline; }

void Context::Wait() const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->done.load(std::memory_order_relaxed); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  if (!fn || s_->never) return r;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done.load(std::memory_order_relaxed)) {
      auto impl = std::make_shared<Registration::Impl>();
      impl->fn = std::move(fn);
      impl->state = s_;
      impl->key = s_->nextKey++;
      s_->callbacks.emplace(impl->key, impl);
      r.impl_ = std::move(impl);
      return r;
    }
  }
  fn();
  return r;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (!impl_) return;
  std::shared_ptr<Impl> impl = std::move(impl_);
  if (auto s = impl->state.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(impl->key);
  }
  std::function<void()> fn;
  {
    std::unique_lock lk(impl->mu);
    impl->removed = true;
    // Waiting from inside the callback itself would never end.
    if (impl->running && impl->runner != std::this_thread::get_id()) {
      impl->cv.wait(lk, [&] { return !impl->running; });
    }
    fn = std::move(impl->fn);
  }
}

}  // namespace qmh::core
