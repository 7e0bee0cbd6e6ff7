/*
 * Checks that EncodeState and DecodeState carry every kind of saved record through unchanged, and
 * that DecodeState refuses text it could not have written. Sample builds a state with one record
 * of each kind. The round-trip test encodes it, decodes it, encodes it again, then compares both
 * the text and each field. The refusal test parses the good text as Json, spoils one member per
 * case and dumps it back. It then expects an error whose text names that member.
 */
#include "state.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "core/json.h"
#include "testutil.h"
#include "tokens.h"

namespace qmh::clouddev {
namespace {

using namespace std::chrono_literals;
using core::Json;
using testing::TestKeys;

// A time with nanoseconds, so a writer that rounds shows.
SysTime At(int64_t sec, int64_t nsec) {
  // The seconds and nanoseconds are added before the cast to the clock's own duration, so the
  // nanoseconds survive as far as SysTime's period allows. A writer that rounds to whole seconds
  // then fails the equality checks.
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(sec) +
                                                               std::chrono::nanoseconds(nsec)));
}

// Every key field comes from one fresh TestKeys, so dhSig verifies against signPub. signKey holds
// the raw public key, which the decoder must derive again from signPub.
Device MakeDevice(const core::UUID& account, const char* kind, const char* name, int64_t createdSec) {
  const TestKeys k = TestKeys::Make();
  Device d;
  d.id = core::UUID::New();
  d.account = account;
  d.kind = kind;
  d.name = name;
  d.signPub = k.signPub64;
  d.dhPub = k.dhPub64;
  d.dhSig = k.dhSig64;
  d.signKey = k.SignPub();
  d.created = At(createdSec, 0);
  return d;
}

// One record of every kind: a confirmed and an unconfirmed account, a session, a computer
// and a phone, a device token, an active and a pending link, a moved clock.
ServiceState Sample() {
  ServiceState s;
  // The cheap cost keeps hashing fast. The one hash serves both accounts.
  auto hash = HashPassword("dobre-haslo-1", testing::kCheapCost);
  EXPECT_TRUE(hash.ok());
  // The mixed-case address checks that the e-mail is written as given. The non-ASCII names check
  // that UTF-8 survives. ola has an empty last name and is unconfirmed, so empty and false values
  // are covered too.
  SavedAccount ala{{core::UUID::New(), "Ala@Example.com", "Ałła", "Kot-Żak", "pl"}, *hash, true};
  SavedAccount ola{{core::UUID::New(), "ola@example.com", "Ola", "", "en"}, *hash, false};
  s.accounts.accounts = {ala, ola};
  // The session holds only TokenKey("sesja"), never the token itself, which the text search at the
  // end of the round trip relies on. The expiry carries nanoseconds.
  s.accounts.sessions = {{TokenKey("sesja"), ala.info.id, At(1'800'000'000, 123'456'789)}};
  const Device pc = MakeDevice(ala.info.id, "pc", "Biurko \"główne\"", 1'700'000'000);
  const Device phone = MakeDevice(ala.info.id, "phone", "Telefon", 1'700'000'001);
  // The tablet is of kind phone, so the second link can join pc to another phone. At index 2 it is
  // the device several refusal cases spoil.
  const Device tablet = MakeDevice(ala.info.id, "phone", "Tablet", 1'700'000'002);
  s.devices.devices = {pc, phone, tablet};
  s.devices.tokens = {{TokenKey("token"), phone.id, At(1'700'000'900, 1)}};
  // One active and one pending link, so both link states are written and read back.
  s.links = {{core::UUID::New(), pc.id, phone.id, core::UUID::New(), true, At(1'700'000'100, 5)},
             {core::UUID::New(), pc.id, tablet.id, core::UUID::New(), false, At(1'700'000'200, 0)}};
  // A mix from hours down to 4 ns, so a clock advance stored with less than nanosecond precision
  // would fail.
  s.clockAdvance = 1h + 2min + 3s + 4ns;
  return s;
}

TEST(State, RoundTripKeepsEveryRecord) {
  const ServiceState s = Sample();
  const std::string text = EncodeState(s);
  auto back = DecodeState(text);
  ASSERT_TRUE(back.ok()) << back.error().text() << "\n" << text;
  // Encoding the decoded state must give the same text byte for byte. So the writer's order and
  // format are stable, and the decode loses nothing.
  EXPECT_EQ(EncodeState(*back), text);

  ASSERT_EQ(back->accounts.accounts.size(), 2u);
  const SavedAccount& ala = back->accounts.accounts[0];
  EXPECT_EQ(ala.info.id, s.accounts.accounts[0].info.id);
  EXPECT_EQ(ala.info.email, "Ala@Example.com") << "the address as given, not its lookup key";
  EXPECT_EQ(ala.info.firstName, "Ałła");
  EXPECT_EQ(ala.info.lastName, "Kot-Żak");
  EXPECT_EQ(ala.info.lang, "pl");
  EXPECT_TRUE(VerifyPassword(ala.hash, "dobre-haslo-1"));
  EXPECT_TRUE(ala.verified);
  EXPECT_FALSE(back->accounts.accounts[1].verified);
  EXPECT_EQ(back->accounts.accounts[1].info.lastName, "");

  ASSERT_EQ(back->accounts.sessions.size(), 1u);
  EXPECT_EQ(back->accounts.sessions[0].tokenKey, TokenKey("sesja"));
  EXPECT_EQ(back->accounts.sessions[0].account, ala.info.id);
  EXPECT_EQ(back->accounts.sessions[0].expires, At(1'800'000'000, 123'456'789));

  ASSERT_EQ(back->devices.devices.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const Device& got = back->devices.devices[i];
    const Device& want = s.devices.devices[i];
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.account, want.account);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.dhSig, want.dhSig);
    EXPECT_EQ(got.signKey, want.signKey) << "the verifying key is derived again";
    EXPECT_EQ(got.created, want.created);
  }
  ASSERT_EQ(back->devices.tokens.size(), 1u);
  EXPECT_EQ(back->devices.tokens[0].tokenKey, TokenKey("token"));
  EXPECT_EQ(back->devices.tokens[0].device, s.devices.devices[1].id);
  EXPECT_EQ(back->devices.tokens[0].expires, At(1'700'000'900, 1));

  ASSERT_EQ(back->links.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back->links[i].id, s.links[i].id);
    EXPECT_EQ(back->links[i].pc, s.links[i].pc);
    EXPECT_EQ(back->links[i].phone, s.links[i].phone);
    EXPECT_EQ(back->links[i].pairing, s.links[i].pairing);
    EXPECT_EQ(back->links[i].active, s.links[i].active);
    EXPECT_EQ(back->links[i].created, s.links[i].created);
  }
  EXPECT_EQ(back->clockAdvance, 1h + 2min + 3s + 4ns);

  // Bearer tokens are kept only as their hashes.
  EXPECT_EQ(text.find("sesja"), std::string::npos);
  // The quotes keep member names such as token_sha256 and device_tokens from matching. Only a JSON
  // string equal to the raw token would.
  EXPECT_EQ(text.find("\"token\""), std::string::npos);

  // An empty state must encode to text that decodes again, so every list may be empty.
  auto empty = DecodeState(EncodeState(ServiceState{}));
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->accounts.accounts.empty());
}

TEST(State, RefusesWhatItDidNotWrite) {
  // Each case spoils its own copy of the good Json, so its one change is the only fault the
  // decoder meets.
  const Json good = Json::parse(EncodeState(Sample()));
  // A signature from another key set has the right form but does not verify against devices[0]'s
  // keys. So the decoder must check signatures, not only shapes.
  const std::string otherSig = TestKeys::Make().dhSig64;
  struct Case {
    const char* name;
    std::function<void(Json&)> spoil;
    const char* where;  // in the error
  };
  const Case cases[] = {
      {"version", [](Json& j) { j["version"] = 2; }, "version"},
      {"no version", [](Json& j) { j.erase("version"); }, "version"},
      {"negative clock", [](Json& j) { j["clock_advance"] = "-1s"; }, "clock_advance"},
      {"clock as a number", [](Json& j) { j["clock_advance"] = 5; }, "clock_advance"},
      {"no accounts", [](Json& j) { j.erase("accounts"); }, "accounts: missing"},
      {"links not a list", [](Json& j) { j["links"] = Json::object(); }, "links: not an array"},
      {"account id", [](Json& j) { j["accounts"][1]["id"] = "ola"; }, "accounts[1].id"},
      {"account id in upper case",
       [](Json& j) {
         // Upper case keeps the same UUID in another spelling. The decoder must still refuse it,
         // accepting only the form its writer uses.
         std::string id = j["accounts"][0]["id"];
         for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         j["accounts"][0]["id"] = id;
       },
       "accounts[0].id"},
      {"account e-mail", [](Json& j) { j["accounts"][0]["email"] = "ala"; }, "accounts[0].email"},
      {"an address twice", [](Json& j) { j["accounts"][1]["email"] = "ala@example.COM"; }, "accounts[1].email"},
      {"an account twice", [](Json& j) { j["accounts"][1]["id"] = j["accounts"][0]["id"]; }, "accounts[1].id"},
      {"password in the clear", [](Json& j) { j["accounts"][0]["password_hash"] = "dobre-haslo-1"; },
       "accounts[0].password_hash"},
      {"confirmed as text", [](Json& j) { j["accounts"][0]["confirmed"] = "true"; }, "accounts[0].confirmed"},
      {"no last name", [](Json& j) { j["accounts"][1].erase("last_name"); }, "accounts[1].last_name: missing"},
      {"session of no account", [](Json& j) { j["sessions"][0]["account"] = core::UUID::New().String(); },
       "sessions[0].account"},
      {"session token hash cut short", [](Json& j) { j["sessions"][0]["token_sha256"] = "AAAA"; },
       "sessions[0].token_sha256"},
      {"session expiry", [](Json& j) { j["sessions"][0]["expires_at"] = "tomorrow"; }, "sessions[0].expires_at"},
      {"device kind", [](Json& j) { j["devices"][0]["kind"] = "tablet"; }, "devices[0].kind"},
      {"device keys", [&otherSig](Json& j) { j["devices"][0]["dh_sig"] = otherSig; }, "devices[0]"},
      {"device of no account", [](Json& j) { j["devices"][2]["account"] = core::UUID::New().String(); },
       "devices[2].account"},
      {"a device twice", [](Json& j) { j["devices"][2]["id"] = j["devices"][1]["id"]; }, "devices[2].id"},
      {"token of no device", [](Json& j) { j["device_tokens"][0]["device"] = core::UUID::New().String(); },
       "device_tokens[0].device"},
      {"link from a phone", [](Json& j) { j["links"][0]["pc"] = j["links"][0]["phone"]; }, "links[0].pc"},
      {"link to a computer", [](Json& j) { j["links"][1]["phone"] = j["links"][1]["pc"]; }, "links[1].phone"},
      {"link state", [](Json& j) { j["links"][1]["state"] = "gone"; }, "links[1].state"},
      {"link time", [](Json& j) { j["links"][0]["created_at"] = "2024-13-01T00:00:00Z"; }, "links[0].created_at"},
      {"a link twice", [](Json& j) { j["links"][1]["id"] = j["links"][0]["id"]; }, "links[1].id"},
      {"record not an object", [](Json& j) { j["devices"][1] = "pc"; }, "devices[1]"},
  };
  for (const Case& c : cases) {
    Json spoilt = good;
    c.spoil(spoilt);
    // The spoilt Json is dumped back to text, so each case goes through the same parsing path as a
    // real file.
    auto got = DecodeState(core::DumpJson(spoilt));
    ASSERT_FALSE(got.ok()) << c.name;
    // Each case's where text must appear in the error, which is how an error points to the bad
    // member.
    EXPECT_NE(got.error().text().find(c.where), std::string::npos) << c.name << ": " << got.error().text();
  }

  const std::string text = EncodeState(Sample());
  // Texts that are no state object at all: empty, cut in half, an array, and a valid object
  // followed by a stray character. A parser that stopped after the first value would accept the
  // last one.
  for (const std::string& broken : {std::string(), text.substr(0, text.size() / 2), std::string("[]"),
                                    std::string("{\"version\":1}x")}) {
    EXPECT_FALSE(DecodeState(broken).ok()) << broken.substr(0, 40);
  }
}

}  // namespace
}  // namespace qmh::clouddev
