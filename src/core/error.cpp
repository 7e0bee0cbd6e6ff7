/*
 * Implements Error as a chain of shared nodes. New makes one node. Wrap makes a node whose text
 * joins the prefix and the cause's text, and which points at the cause node. cause, Is and As walk
 * that chain by pointer identity. ErrnoError builds an error whose node carries an Errno detail,
 * optionally wrapped under a prefix.
 */
#include "core/error.h"

#include <cstring>

namespace qmh::core {

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  // Wrapping "no error" must not turn into success: the prefix alone is the error.
  if (cause.ok()) return New(std::string(prefix));
  auto n = std::make_shared<Node>();
  // The 2 is the length of the ": " separator, so the joined text fits in one allocation.
  n->text.reserve(prefix.size() + 2 + cause.text().size());
  n->text.append(prefix).append(": ").append(cause.text());
  // The cause node is shared, not rebuilt, which is what lets Is find the very object that was
  // wrapped.
  n->cause = cause.p_;
  return Error(std::move(n));
}

const std::string& Error::text() const {
  // A static empty string lets text() return a reference even when there is no node.
  static const std::string kEmpty;
  return p_ ? p_->text : kEmpty;
}

Error Error::cause() const {
  if (!p_ || !p_->cause) return Error();
  return Error(std::const_pointer_cast<Node>(p_->cause));
}

bool Error::Is(const Error& target) const {
  // An empty target matches only an empty error, because the loop below never compares against a
  // null node.
  if (!target.p_) return !p_;
  for (const Node* n = p_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.p_.get()) return true;
  }
  return false;
}

namespace {
std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s != nullptr ? std::string(s) : std::string("errno ") + std::to_string(err);
}
}  // namespace

Error ErrnoError(int err) { return Error::WithDetail(ErrnoText(err), Errno{err}); }

Error ErrnoError(std::string_view what, int err) { return Error::Wrap(what, ErrnoError(err)); }

}  // namespace qmh::core
