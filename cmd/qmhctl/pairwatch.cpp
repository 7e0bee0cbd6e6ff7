/*
 * Turns the agent's pairing events and the clock into PairStep values: a line for standard output
 * or error and, when the wait should end, an exit status. Event writes each event in the chosen
 * language, or echoes it as a JSON object, and records when a phone first scanned the code. Tick
 * and TimeLeft use that time to switch from the offer's expiry to the phone's kPendingLife.
 */
#include "pairwatch.h"

#include <fmt/format.h>

#include "core/json.h"
#include "render.h"
#include "trouble.h"

namespace qmh::ctl {

namespace {

struct Texts {
  const char *validFor, *scanned, *failed, *locked, *paired, *expired, *unfinished, *cancelled;
};
constexpr Texts kPolish = {
    "ważny jeszcze {}",
    "Telefon „{}” zeskanował kod – wpisz na nim hasło konta.",
    "Telefon „{}”: błędne hasło albo przerwana próba – można spróbować jeszcze raz.",
    "Telefon „{}”: zbyt wiele nieudanych prób – parowanie zablokowane na {} s; spróbuj później.",
    "sparowano {}",
    "kod wygasł – uruchom ponownie: qmhctl pair",
    "telefon nie dokończył parowania na czas – uruchom ponownie: qmhctl pair",
    "parowanie anulowane",
};
constexpr Texts kEnglish = {
    "valid for {}",
    "Phone \"{}\" scanned the code – type the account password on it.",
    "Phone \"{}\": wrong password or attempt abandoned – it may try again.",
    "Phone \"{}\": too many failed attempts – pairing is locked for {} s; try again later.",
    "paired {}",
    "the code has expired – run again: qmhctl pair",
    "the phone did not finish pairing in time – run again: qmhctl pair",
    "pairing cancelled",
};

// A string member passed through Printable for the terminal, or empty when it is missing or not a
// string.
std::string str(const core::Json& j, const char* key) {
  const core::Json* m = core::FindMember(j, key);
  return m != nullptr && m->is_string() ? Printable(m->get<std::string>()) : std::string();
}

// An integer member, or 0 when it is missing or not an integer, so a lock without retry_after
// reads as 0 s.
int64_t integer(const core::Json& j, const char* key) {
  const core::Json* m = core::FindMember(j, key);
  return m != nullptr && m->is_number_integer() ? m->get<int64_t>() : 0;
}

}  // namespace

PairWatch::PairWatch(core::Time expires, std::string lang, bool json)
    : expires_(expires), lang_(std::move(lang)), json_(json) {}

PairStep PairWatch::Event(std::string_view name, std::string_view data, const core::Time& now) {
  const Texts& t = lang_ == "pl" ? kPolish : kEnglish;
  // Empty data parses as JSON null. Text that fails to parse leaves d as a default Json and, in
  // JSON mode, prints data as null.
  auto parsed = core::ParseJson(data.empty() ? std::string_view("null") : data);
  const core::Json d = parsed.ok() ? *parsed : core::Json();
  PairStep step;
  if (json_) {
    step.out = fmt::format("{{\"event\":{},\"data\":{}}}", core::DumpJson(core::Json(std::string(name))),
                           parsed.ok() ? core::DumpJson(d) : "null");
  }
  const std::string phone = str(d, "name");
  std::string line;
  if (name == "scanned") {
    // Only the first scan starts the phone's deadline: a second scan at 500 s after one at 100 s
    // still ends the wait at 700 s.
    if (!scannedAt_) scannedAt_ = now;
    line = fmt::format(fmt::runtime(t.scanned), phone);
  } else if (name == "pair_failed") {
    line = fmt::format(fmt::runtime(t.failed), phone);
  } else if (name == "pair_locked") {
    line = fmt::format(fmt::runtime(t.locked), phone, integer(d, "retry_after"));
  } else if (name == "paired") {
    line = fmt::format(fmt::runtime(t.paired), phone);
    // Pairing finished, so the step ends qmhctl pair with status 0. Other event names leave line
    // empty, so they print only in JSON mode.
    step.exit = 0;
  }
  if (!json_) step.out = std::move(line);
  return step;
}

PairStep PairWatch::Tick(const core::Time& now) const {
  const Texts& t = lang_ == "pl" ? kPolish : kEnglish;
  PairStep step;
  if (scannedAt_) {
    // Inclusive bound: with a scan at 290 s, the tick at 890 s ends the wait, whatever the offer's
    // own expiry.
    if (!now.Before(scannedAt_->Add(kPendingLife))) {
      step.err = t.unfinished;
      step.exit = 1;
    }
  } else if (!now.Before(expires_)) {
    step.err = t.expired;
    step.exit = 1;
  }
  return step;
}

PairStep PairWatch::Closed() const { return PairStep{"", ConnectionLostText(lang_), 1}; }

PairStep PairWatch::Interrupted() const {
  // 130 is the status shells give a command ended by Ctrl-C.
  return PairStep{"", (lang_ == "pl" ? kPolish : kEnglish).cancelled, 130};
}

std::string PairWatch::TimeLeft(const core::Time& now) const {
  if (scannedAt_) return {};
  // Whole seconds left, truncated and never below zero: 299.999 s gives 4:59, and 1 s past expiry
  // gives 0:00.
  const int64_t left = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(expires_.Sub(now)).count());
  return fmt::format(fmt::runtime((lang_ == "pl" ? kPolish : kEnglish).validFor), fmt::format("{}:{:02}", left / 60, left % 60));
}

}  // namespace qmh::ctl
