// Context: the one stop signal. A context is done when it is cancelled, when its
// deadline passes or when its parent is done. Blocking I/O reacts through OnDone
// callbacks (for example shutting a socket down).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace qmh::core {

using Clock = std::chrono::steady_clock;

// The reasons a context ends.
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // A context that never ends.
  static Context Background();

  // A child that ends when `cancel` is called or the parent ends.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (kDeadlineExceeded).
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Clock::duration timeout);

  bool done() const;
  // kCanceled or kDeadlineExceeded once done; no error before.
  Error err() const;
  std::optional<Clock::time_point> deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;

  // Runs `fn` once when the context ends (at once, on this thread, if it already has).
  // The returned handle unregisters it when destroyed or reset; the callback never
  // runs after the handle's destructor has returned.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    void reset();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;  // shared between a context, its children and its timer

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static std::pair<Context, std::function<void()>> WithDeadlineOpt(
      const Context& parent, std::optional<Clock::time_point> deadline);
  std::shared_ptr<State> s_;
};

}  // namespace qmh::core
