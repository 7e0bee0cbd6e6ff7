/*
 * Holds the byte state of one connection. Incoming bytes go through the LineSplitter. Outgoing
 * lines collect in out_, with outStart_ marking how much the client has already received. Check
 * weighs three clocks against PipeLimits. lineSince_ is set only while an unfinished line waits
 * and the connection is not held.
 */
#include "agent/ipcconn.h"

namespace qmh::agent {

void PipeConn::Feed(std::string_view bytes, Clock::time_point now) {
  if (bytes.empty()) return;
  // Only the first byte of a new line starts the line clock; later pieces of the same line do not
  // move it.
  if (split_.buffered() == 0 && !held_) lineSince_ = now;
  lastFeed_ = now;
  split_.Feed(bytes);
}

core::Result<std::optional<std::string>> PipeConn::NextLine() {
  auto line = split_.Next();
  if (line.ok() && *line) {
    // What remains began with the latest read at the earliest we can tell.
    if (split_.buffered() == 0 || held_) {
      lineSince_.reset();
    } else {
      lineSince_ = lastFeed_;
    }
  }
  return line;
}

void PipeConn::Hold(bool on, Clock::time_point now) {
  if (held_ == on) return;
  held_ = on;
  if (on) {
    lineSince_.reset();
  } else if (split_.buffered() > 0) {
    lineSince_ = now;
  }
}

void PipeConn::Queue(std::string_view line, Clock::time_point now) {
  if (Pending().empty()) {
    out_.clear();
    outStart_ = 0;
    moved_ = now;
  }
  out_.append(line);
  out_.push_back('\n');
}

void PipeConn::Sent(std::size_t n, Clock::time_point now) {
  if (n == 0) return;
  outStart_ += n;
  moved_ = now;
  if (outStart_ >= out_.size()) {
    out_.clear();
    outStart_ = 0;
  } else if (outStart_ > out_.size() / 2) {
    out_.erase(0, outStart_);
    outStart_ = 0;
  }
}

PipeConn::Cut PipeConn::Check(Clock::time_point now) const {
  const std::size_t pending = out_.size() - outStart_;
  if (pending > lim_.maxOutput) return Cut::kOverflow;
  // A stall counts only while output is waiting; an idle connection never stalls.
  if (pending > 0 && now - moved_ >= lim_.writeStall) return Cut::kStalled;
  if (lineSince_ && now - *lineSince_ >= lim_.lineDeadline) return Cut::kSlowLine;
  return Cut::kNone;
}

const char* CutReason(PipeConn::Cut c) {
  switch (c) {
    case PipeConn::Cut::kSlowLine: return "niedokończona linia";
    case PipeConn::Cut::kStalled: return "nie odbiera odpowiedzi";
    case PipeConn::Cut::kOverflow: return "za dużo nieodebranych danych";
    case PipeConn::Cut::kSilent: return "brak żądania";
    case PipeConn::Cut::kNone: break;
  }
  return "";
}

}  // namespace qmh::agent
