// Following one pairing offer: the agent's events and the clock in, lines to print and
// the exit status out. Nothing here touches the terminal or the socket.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"

namespace qmh::ctl {

struct PairStep {
  std::string out;          // one line for standard output, without its line feed; may be empty
  std::string err;          // one line for standard error, likewise
  std::optional<int> exit;  // set when qmhctl pair ends with this status
};

// How long a phone that scanned the code may take to finish: the agent keeps its
// attempt this long, also past the offer's expiry.
inline constexpr std::chrono::seconds kPendingLife{600};

class PairWatch {
 public:
  // `expires`: the offer's expiry; `json`: every event as a JSON line, for scripts.
  PairWatch(core::Time expires, std::string lang, bool json);

  // An event from the agent; `data` is its JSON text (empty for none).
  PairStep Event(std::string_view name, std::string_view data, const core::Time& now);
  // Called about once a second: ends the wait once the offer has expired and no phone
  // has scanned it, or once a scanning phone has had kPendingLife.
  PairStep Tick(const core::Time& now) const;
  // The connection to the agent ended.
  PairStep Closed() const;
  // Ctrl-C or SIGTERM; the caller withdraws the offer.
  PairStep Interrupted() const;

  // "valid for 4:59" while the code waits to be scanned, then empty.
  std::string TimeLeft(const core::Time& now) const;

 private:
  core::Time expires_;
  std::string lang_;
  bool json_;
  std::optional<core::Time> scannedAt_;
};

}  // namespace qmh::ctl
