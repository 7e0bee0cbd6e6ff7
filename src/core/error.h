// Errors as values: an Error is empty (no error) or holds a message, an optional
// wrapped cause and an optional typed detail. Fixed errors of a module are created
// once and compared by identity (Is), never by text.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qmh::core {

class Error {
 public:
  Error() = default;  // no error

  // A new error with this text.
  static Error New(std::string text);
  // "prefix: <cause text>", with cause reachable by Is/As (like %w).
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An error carrying a typed detail (found again with As<T>), with this text.
  template <class T>
  static Error WithDetail(std::string text, T detail) {
    Error e = New(std::move(text));
    e.p_->detail = std::move(detail);
    return e;
  }

  explicit operator bool() const { return p_ != nullptr; }
  bool ok() const { return p_ == nullptr; }
  // The full text; empty for no error.
  const std::string& text() const;
  // The wrapped cause, or no error.
  Error cause() const;

  // True when this error or any error it wraps is `target` (same object).
  bool Is(const Error& target) const;
  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = p_.get(); n != nullptr; n = n->cause.get()) {
      if (const T* d = std::any_cast<T>(&n->detail)) return d;
    }
    return nullptr;
  }

  // Same object (identity), not same text.
  friend bool operator==(const Error& a, const Error& b) { return a.p_ == b.p_; }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any detail;
  };
  explicit Error(std::shared_ptr<Node> p) : p_(std::move(p)) {}
  std::shared_ptr<Node> p_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}                 // NOLINT(implicit)
  Result(Error err) : err_(std::move(err)) {}               // NOLINT(implicit)
  bool ok() const { return err_.ok(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }
  T& value() & { return *v_; }
  const T& value() const& { return *v_; }
  T&& value() && { return std::move(*v_); }
  T* operator->() { return &*v_; }
  const T* operator->() const { return &*v_; }
  T& operator*() & { return *v_; }
  const T& operator*() const& { return *v_; }
  T value_or(T other) const { return ok() ? *v_ : std::move(other); }

 private:
  std::optional<T> v_;
  Error err_;
};

// The detail carried by ErrnoError, for callers that must tell errno values apart
// (for example ENOENT): `if (auto* e = err.As<Errno>(); e && e->code == ENOENT)`.
struct Errno {
  int code = 0;
};

// Error from an errno value (strerror text), e.g. for system calls.
Error ErrnoError(int err);
// "<what>: <strerror>" for a failed system call on errno `err`.
Error ErrnoError(std::string_view what, int err);

}  // namespace qmh::core
