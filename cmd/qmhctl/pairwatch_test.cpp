/*
 * Drives PairWatch through scripted inputs at fixed offsets from a start time and compares the
 * resulting PairStep, field by field, with the expected one. Each case builds a fresh watch, feeds
 * its earlier inputs and discards their steps, then checks only the last input's step. State such
 * as the first scan time is built up by those earlier inputs.
 */
#include "pairwatch.h"

#include <gtest/gtest.h>

#include <vector>

#include "trouble.h"

namespace qmh::ctl {
namespace {

const core::Time kStart = core::Time::FromUnix(1700000000, 0);
// The offer expires 300 s after kStart, so TimeLeft starts at 5:00.
const core::Time kExpires = kStart.Add(std::chrono::seconds(300));

// A time `seconds` plus `millis` after kStart; the milliseconds let a test land just past a whole
// second.
core::Time At(int seconds, int millis = 0) {
  return kStart.Add(std::chrono::seconds(seconds) + std::chrono::milliseconds(millis));
}

// One input to a watch: name and data matter only to events, at to events and ticks.
struct In {
  enum Kind { kEvent, kTick, kClosed, kInterrupted } kind;
  std::string name, data;
  int at = 0;
};
// Events default to 10 s after the start, well before the expiry.
In Ev(std::string name, std::string data, int at = 10) { return {In::kEvent, std::move(name), std::move(data), at}; }
In Tick(int at) { return {In::kTick, "", "", at}; }

PairStep Feed(PairWatch& w, const In& in) {
  switch (in.kind) {
    case In::kEvent:
      return w.Event(in.name, in.data, At(in.at));
    case In::kTick:
      return w.Tick(At(in.at));
    case In::kClosed:
      return w.Closed();
    case In::kInterrupted:
      return w.Interrupted();
  }
  return {};
}

TEST(PairWatch, EventsAndClock) {
  struct Case {
    std::string what, lang;
    bool json;
    std::vector<In> before;
    In in;
    PairStep want;
  };
  const std::string lost = ConnectionLostText("en");
  // The cases cover one line per event in each language, and an escape byte in a name shown as
  // U+FFFD. Events without text print nothing. The expiry boundary falls at exactly 300 s. A
  // scanning phone's own 600 s runs from its first scan (290 + 600 = 890, 100 + 600 = 700). They
  // also cover connection loss and interruption, and JSON mode, where events reach standard output
  // as objects while clock and connection messages stay on standard error.
  const Case cases[] = {
      {"scanned", "en", false, {}, Ev("scanned", R"({"name":"Pixel 8"})"),
       {"Phone \"Pixel 8\" scanned the code – type the account password on it.", "", {}}},
      {"scanned, Polish", "pl", false, {}, Ev("scanned", R"({"name":"Pixel 8"})"),
       {"Telefon „Pixel 8” zeskanował kod – wpisz na nim hasło konta.", "", {}}},
      {"wrong password", "en", false, {}, Ev("pair_failed", R"({"name":"Pixel 8"})"),
       {"Phone \"Pixel 8\": wrong password or attempt abandoned – it may try again.", "", {}}},
      {"locked", "en", false, {}, Ev("pair_locked", R"({"name":"Pixel 8","retry_after":840})"),
       {"Phone \"Pixel 8\": too many failed attempts – pairing is locked for 840 s; try again later.", "", {}}},
      {"locked, Polish", "pl", false, {}, Ev("pair_locked", R"({"name":"Pixel 8","retry_after":61})"),
       {"Telefon „Pixel 8”: zbyt wiele nieudanych prób – parowanie zablokowane na 61 s; spróbuj później.", "", {}}},
      {"paired", "en", false, {Ev("scanned", R"({"name":"Pixel 8"})")}, Ev("paired", R"({"id":"p1","name":"Pixel 8"})"),
       {"paired Pixel 8", "", 0}},
      {"paired, Polish", "pl", false, {}, Ev("paired", R"({"id":"p1","name":"Ala"})"), {"sparowano Ala", "", 0}},
      {"a name cannot steer the terminal", "en", false, {}, Ev("paired", "{\"name\":\"x\\u001b[2Jy\"}"),
       {"paired x\uFFFD[2Jy", "", 0}},
      {"state changes are not shown", "en", false, {}, Ev("state", "null"), {"", "", {}}},
      {"unknown events are not shown", "en", false, {}, Ev("index", R"({"running":true})"), {"", "", {}}},
      {"before the expiry", "en", false, {}, Tick(299), {"", "", {}}},
      {"expired", "en", false, {}, Tick(300), {"", "the code has expired – run again: qmhctl pair", 1}},
      {"expired, Polish", "pl", false, {Tick(100)}, Tick(301), {"", "kod wygasł – uruchom ponownie: qmhctl pair", 1}},
      {"a scanning phone may finish past the expiry", "en", false, {Ev("scanned", R"({"name":"A"})", 290)}, Tick(600),
       {"", "", {}}},
      {"but not past its own time", "en", false, {Ev("scanned", R"({"name":"A"})", 290), Tick(600)}, Tick(890),
       {"", "the phone did not finish pairing in time – run again: qmhctl pair", 1}},
      {"a second scan does not extend it", "en", false,
       {Ev("scanned", R"({"name":"A"})", 100), Ev("scanned", R"({"name":"A"})", 500)}, Tick(700),
       {"", "the phone did not finish pairing in time – run again: qmhctl pair", 1}},
      {"connection lost", "en", false, {}, {In::kClosed}, {"", lost, 1}},
      {"interrupted", "en", false, {}, {In::kInterrupted}, {"", "pairing cancelled", 130}},
      {"interrupted, Polish", "pl", false, {}, {In::kInterrupted}, {"", "parowanie anulowane", 130}},
      {"json: every event as it came", "en", true, {}, Ev("state", ""), {R"({"event":"state","data":null})", "", {}}},
      {"json: scanned", "en", true, {}, Ev("scanned", R"({"name":"Pixel 8"})"),
       {R"({"event":"scanned","data":{"name":"Pixel 8"}})", "", {}}},
      {"json: paired ends it", "en", true, {}, Ev("paired", R"({"id":"p1","name":"Pixel 8"})"),
       {R"({"event":"paired","data":{"id":"p1","name":"Pixel 8"}})", "", 0}},
      {"json: expiry on standard error", "en", true, {}, Tick(300),
       {"", "the code has expired – run again: qmhctl pair", 1}},
      {"json: connection lost", "en", true, {}, {In::kClosed}, {"", lost, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PairWatch w(kExpires, c.lang, c.json);
    // Steps from earlier inputs are thrown away; only their effect on the watch's state counts.
    for (const auto& in : c.before) (void)Feed(w, in);
    const PairStep got = Feed(w, c.in);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
    EXPECT_EQ(got.exit, c.want.exit);
  }
}

TEST(PairWatch, TimeLeft) {
  struct Case {
    std::string lang;
    core::Time now;
    bool scanned;
    std::string want;
  };
  // With expiry at 300 s, 0 s leaves 5:00. 0.001 s later the truncated 299 s gives 4:59. Past the
  // expiry the count stays at 0:00, and after a scan the text is empty.
  const Case cases[] = {
      {"en", At(0), false, "valid for 5:00"},
      {"en", At(0, 1), false, "valid for 4:59"},
      {"pl", At(1), false, "ważny jeszcze 4:59"},
      {"en", At(290), false, "valid for 0:10"},
      {"en", At(301), false, "valid for 0:00"},
      {"en", At(10), true, ""},
  };
  for (const auto& c : cases) {
    PairWatch w(kExpires, c.lang, false);
    // The scan comes at 5 s, before every checked time.
    if (c.scanned) (void)w.Event("scanned", R"({"name":"A"})", At(5));
    EXPECT_EQ(w.TimeLeft(c.now), c.want) << c.want;
  }
}

}  // namespace
}  // namespace qmh::ctl
