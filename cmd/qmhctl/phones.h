// "qmhctl phones" and "qmhctl remove-phone": the paired phones and the recent history
// of a status as lines for the terminal, and finding the phone a person means.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace qmh::ctl {

// How a time is written (local date and time); the zero time never reaches it.
using TimeText = std::function<std::string(const core::Time&)>;

// History records shown, newest first.
inline constexpr std::size_t kHistoryShown = 20;

// One aligned line per paired phone: name, online now or last seen, added; a hint to
// "qmhctl pair" when there is none.
std::string RenderPhones(const core::Json& status, const std::string& lang, const TimeText& when);
// The last kHistoryShown records, newest first: time, what happened, the phone's name
// (from the record, else from the paired phones, else its id), the address when known.
std::string RenderHistory(const core::Json& status, const std::string& lang, const TimeText& when);

// The paired phones `idOrName` stands for: the one with that id, else every phone whose
// name matches without regard to letter case.
std::vector<core::Json> FindPhones(const core::Json& status, std::string_view idOrName);

// "removed NAME" or "blocked NAME".
std::string RemovedText(const core::Json& phone, bool blocked, const std::string& lang);
// No phone matched `query`.
std::string NoPhoneText(std::string_view query, const std::string& lang);
// Several phones matched `query`: says so, then one line per phone with its id.
std::string AmbiguousText(std::string_view query, const std::vector<core::Json>& phones, const std::string& lang,
                          const TimeText& when);

}  // namespace qmh::ctl
