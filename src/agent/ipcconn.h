// The bytes of one connection of the local socket: lines coming in, answers and events
// going out, and the clocks that decide when a client that stalls is cut off. No I/O,
// so the rules are tested without sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ipc/framing.h"

namespace qmh::agent {

// Limits of the local socket server.
struct PipeLimits {
  std::size_t maxConns = 4096;  // more are closed as soon as accepted
  // Of maxConns, this many are kept for the owner and root: other users together may
  // hold only the rest.
  std::size_t reserved = 64;
  // Connections of any one user other than root; more are closed as soon as accepted.
  std::size_t perUser = 64;
  // A new connection should send its first request within this long. A user may keep
  // `quietPerUser` connections that are late with it; when one has more, all its late
  // ones are cut.
  std::chrono::milliseconds firstRequest{5000};
  std::size_t quietPerUser = 4;
  // A line must be complete this long after its first byte; an idle connection with
  // nothing pending may stay.
  std::chrono::milliseconds lineDeadline{10000};
  // Output waiting for the client must move at least this often.
  std::chrono::milliseconds writeStall{10000};
  std::size_t maxOutput = 8u << 20;  // bytes waiting for the client
  int workers = 16;                  // threads running requests, all clients together
  int perConnRunning = 4;            // requests of one connection running at once
  int perConnPending = 32;           // requests of one connection queued or running
};

class PipeConn {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Cut { kNone, kSlowLine, kStalled, kOverflow, kSilent };

  // `opened`: when the connection was accepted; the first request is due from then.
  PipeConn(const PipeLimits& lim, Clock::time_point opened) : lim_(lim), split_(ipc::kMaxLine), opened_(opened) {}

  // Bytes the client sent.
  void Feed(std::string_view bytes, Clock::time_point now);
  // The next whole line, nothing when none is complete, kLineTooLong past the limit.
  core::Result<std::optional<std::string>> NextLine();
  // At the client's end of stream: its last line without a line feed, if any.
  std::optional<std::string> Rest() {
    lineSince_.reset();
    return split_.Rest();
  }
  // While held, lines wait unread and the line deadline does not run: the server, not
  // the client, is behind.
  void Hold(bool on, Clock::time_point now);

  // The client sent a request: silence no longer cuts it off.
  void Spoke() { spoke_ = true; }

  // Adds one line (a line feed is appended) for the client.
  void Queue(std::string_view line, Clock::time_point now);
  std::string_view Pending() const { return std::string_view(out_).substr(outStart_); }
  // `n` bytes of Pending() reached the client.
  void Sent(std::size_t n, Clock::time_point now);

  // Why the client must be cut off now, if it must.
  Cut Check(Clock::time_point now) const;
  // No request yet, and the first was due: the server decides whether that cuts it.
  bool Overdue(Clock::time_point now) const { return !spoke_ && now - opened_ >= lim_.firstRequest; }

 private:
  PipeLimits lim_;
  ipc::LineSplitter split_;
  std::optional<Clock::time_point> lineSince_;
  Clock::time_point lastFeed_{};
  bool held_ = false;
  Clock::time_point opened_;
  bool spoke_ = false;
  std::string out_;
  std::size_t outStart_ = 0;
  Clock::time_point moved_{};  // last progress of pending output
};

const char* CutReason(PipeConn::Cut c);

}  // namespace qmh::agent
