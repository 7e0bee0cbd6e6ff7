/*
 * Checks the phone list, history, lookup and removal texts against one shared status, with times
 * written as UTC so the expected output does not depend on the machine's zone. The status holds a
 * phone with a +02:00 offset and two names that differ only in letter case. It also holds a zero
 * last-seen time, a failed-pairing record without a name, and a blocked record for a phone no
 * longer listed. Each of these exercises one formatting or matching rule.
 */
#include "phones.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

namespace qmh::ctl {
namespace {

// Times as their UTC wall clock, so the tests do not depend on the zone.
std::string Utc(const core::Time& t) {
  auto u = core::Time::FromUnix(t.unix(), 0, 0).Format();  // 2024-05-01T12:03:00Z
  // Keeps the date and the hours and minutes: 2024-05-01T12:03:00Z becomes 2024-05-01 12:03.
  return u.substr(0, 10) + " " + u.substr(11, 5);
}

const auto kStatus = core::Json::parse(R"({
  "phones":[
    {"id":"6f1e0c52-1111-4aaa-8bbb-000000000001","name":"Pixel 8","online":true,
     "added_at":"2024-05-01T14:03:00+02:00","last_seen":"2024-05-02T10:00:00+02:00"},
    {"id":"6f1e0c52-1111-4aaa-8bbb-000000000002","name":"Łucja","online":false,
     "added_at":"2024-05-03T08:00:00Z","last_seen":"2024-05-04T09:30:00Z"},
    {"id":"6f1e0c52-1111-4aaa-8bbb-000000000003","name":"łucja","online":false,
     "added_at":"2024-05-05T08:00:00Z","last_seen":"0001-01-01T00:00:00Z"}],
  "history":[
    {"at":"2024-05-01T12:03:00Z","kind":"paired","phone_id":"6f1e0c52-1111-4aaa-8bbb-000000000001","name":"Pixel 8"},
    {"at":"2024-05-02T08:00:00Z","kind":"connected","phone_id":"6f1e0c52-1111-4aaa-8bbb-000000000001",
     "name":"Pixel 8","ip":"192.0.2.7"},
    {"at":"2024-05-03T08:00:00Z","kind":"pair_failed","phone_id":"6f1e0c52-1111-4aaa-8bbb-000000000002"},
    {"at":"2024-05-06T08:00:00Z","kind":"blocked","phone_id":"99999999-0000-4000-8000-000000000000","name":"Stary"}]
})");

TEST(Phones, Lists) {
  struct Case {
    std::string what, lang;
    core::Json status;
    std::string want;
  };
  // The added time 14:03+02:00 shows as 12:03 UTC. Columns are as wide as the longest cell, Pixel
  // 8, so Łucja is padded by runes, not bytes. The zero last-seen time reads never.
  const Case cases[] = {
      {"phones", "en", kStatus,
       "Phones:\n"
       "  Pixel 8  online now                  added 2024-05-01 12:03\n"
       "  Łucja    last seen 2024-05-04 09:30  added 2024-05-03 08:00\n"
       "  łucja    last seen never             added 2024-05-05 08:00\n"},
      {"phones, Polish", "pl", kStatus,
       "Telefony:\n"
       "  Pixel 8  połączony teraz            dodany 2024-05-01 12:03\n"
       "  Łucja    ostatnio 2024-05-04 09:30  dodany 2024-05-03 08:00\n"
       "  łucja    ostatnio nigdy             dodany 2024-05-05 08:00\n"},
      {"none", "en", core::Json::parse(R"({"phones":[]})"), "No paired phones – add one: qmhctl pair\n"},
      {"none, Polish, null list", "pl", core::Json::parse(R"({"phones":null})"),
       "Brak sparowanych telefonów – dodaj telefon: qmhctl pair\n"},
      {"a bad time is shown as it came", "en",
       core::Json::parse(R"({"phones":[{"id":"a","name":"A","added_at":"wczoraj","last_seen":"0001-01-01T00:00:00Z"}]})"),
       "Phones:\n  A  last seen never  added wczoraj\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RenderPhones(c.status, c.lang, Utc), c.want);
  }
}

TEST(Phones, History) {
  struct Case {
    std::string what, lang;
    core::Json status;
    std::string want;
  };
  // The four records come out in reverse order. The pair_failed record has no name, so Łucja comes
  // from the phone list. The blocked record's phone is not listed but carries its own name. Only
  // the connected record has an address, so only its row has a fourth column. In the Polish case
  // an unknown kind shows as it came, and a nameless, unlisted phone shows its id x-1.
  const Case cases[] = {
      {"newest first, names from the record or the phone, else the id", "en", kStatus,
       "Recent history (newest first):\n"
       "  2024-05-06 08:00  removed and blocked  Stary\n"
       "  2024-05-03 08:00  pairing failed       Łucja\n"
       "  2024-05-02 08:00  connected            Pixel 8  192.0.2.7\n"
       "  2024-05-01 12:03  paired               Pixel 8\n"},
      {"Polish", "pl",
       core::Json::parse(R"({"history":[{"at":"2024-05-01T12:03:00Z","kind":"removed","phone_id":"x-1"},
                                        {"at":"2024-05-01T12:04:00Z","kind":"new_kind","phone_id":"x-2","name":"B"}]})"),
       "Ostatnie zdarzenia (od najnowszych):\n"
       "  2024-05-01 12:04  new_kind   B\n"
       "  2024-05-01 12:03  usunięcie  x-1\n"},
      {"empty", "en", core::Json::parse(R"({"history":[]})"), "The history is empty.\n"},
      {"empty, Polish", "pl", core::Json::object(), "Historia jest pusta.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RenderHistory(c.status, c.lang, Utc), c.want);
  }
}

TEST(Phones, HistoryShowsOnlyTheLastRecords) {
  core::Json status;
  // 30 records one minute apart, 12:00 to 12:29, all for one phone.
  for (int i = 0; i < 30; ++i) {
    status["history"].push_back(
        {{"at", fmt::format("2024-05-01T12:{:02}:00Z", i)}, {"kind", "connected"}, {"phone_id", "p"}, {"name", "A"}});
  }
  const std::string out = RenderHistory(status, "en", Utc);
  // A header line plus kHistoryShown rows: 21 lines.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1 + static_cast<long>(kHistoryShown)) << out;
  EXPECT_NE(out.find("(newest first):\n  2024-05-01 12:29"), std::string::npos) << out;
  // The oldest record shown is 12:10; 12:09 and earlier are left out.
  EXPECT_NE(out.find("12:10  connected  A\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("12:09"), std::string::npos) << out;
}

TEST(Phones, Find) {
  struct Case {
    std::string query;
    std::vector<std::string> want;  // ids
  };
  // Ids and names match without regard to case, with ŁUCJA catching both Łucja phones; a prefix, a
  // trailing blank or an empty query matches nothing.
  const Case cases[] = {
      {"6f1e0c52-1111-4aaa-8bbb-000000000002", {"6f1e0c52-1111-4aaa-8bbb-000000000002"}},
      {"6F1E0C52-1111-4AAA-8BBB-000000000001", {"6f1e0c52-1111-4aaa-8bbb-000000000001"}},
      {"pixel 8", {"6f1e0c52-1111-4aaa-8bbb-000000000001"}},
      {"ŁUCJA", {"6f1e0c52-1111-4aaa-8bbb-000000000002", "6f1e0c52-1111-4aaa-8bbb-000000000003"}},
      {"Pixel", {}},   // exact names only
      {"Pixel 8 ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& p : FindPhones(kStatus, c.query)) got.push_back(p["id"].get<std::string>());
    EXPECT_EQ(got, c.want) << c.query;
  }
}

TEST(Phones, RemoveTexts) {
  const auto& pixel = kStatus["phones"][0];
  EXPECT_EQ(RemovedText(pixel, false, "en"), "removed Pixel 8");
  EXPECT_EQ(RemovedText(pixel, true, "en"), "blocked Pixel 8");
  EXPECT_EQ(RemovedText(pixel, false, "pl"), "usunięto Pixel 8");
  EXPECT_EQ(RemovedText(pixel, true, "pl"), "zablokowano Pixel 8");
  EXPECT_EQ(NoPhoneText("Nokia", "en"), "no paired phone has the name or id \"Nokia\" – see the list: qmhctl phones");
  EXPECT_EQ(NoPhoneText("Nokia", "pl"),
            "żaden sparowany telefon nie ma nazwy ani id „Nokia” – listę pokaże: qmhctl phones");
  // Both Łucja phones, for a message that lists each with its id in front.
  const auto both = FindPhones(kStatus, "łucja");
  EXPECT_EQ(AmbiguousText("łucja", both, "en", Utc),
            "several phones are named \"łucja\" – give the id of one: qmhctl remove-phone ID\n"
            "  6f1e0c52-1111-4aaa-8bbb-000000000002  Łucja  last seen 2024-05-04 09:30  added 2024-05-03 08:00\n"
            "  6f1e0c52-1111-4aaa-8bbb-000000000003  łucja  last seen never             added 2024-05-05 08:00\n");
  EXPECT_TRUE(AmbiguousText("łucja", both, "pl", Utc).starts_with("kilka telefonów ma nazwę „łucja” – podaj id"));
}

}  // namespace
}  // namespace qmh::ctl
