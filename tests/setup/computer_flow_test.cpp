// Computer setup against qmh-cloud: registration and re-setup, names, the device token
// and its cache, a restart without a session.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixture.h"
#include "proto/secrets.h"

namespace qmh::setup {
namespace {

class Computer : public SetupTest {
 protected:
  std::string DeviceID() { return Saved().device_id.String(); }
  // The computer-password secret as the state keeps it (MarkProtector: "S:" + plain).
  core::Bytes SealedSecretFor(const std::string& password) {
    // The secret depends on the saved device id as well as the password, so it can only be rebuilt
    // after setup has stored that id.
    auto secret = proto::PasswordSecret(password, Saved().device_id);
    EXPECT_TRUE(secret.ok());
    const std::string plain(secret->data(), secret->data() + secret->size());
    return agent::testing::MarkProtector::Seal(plain);
  }
};

TEST_F(Computer, ReSetupRenamesDerivesTheSecretAgainAndClearsPairFails) {
  const std::string email = NewEmail();
  SetUpComputer(email, "pierwsze-hasło", "Biurko");
  const agent::State first = Saved();
  EXPECT_EQ(first.pc_name, "Biurko");
  EXPECT_FALSE(first.device_id.IsNil());
  EXPECT_EQ(first.keys_enc.bytes.size(), 66u);  // "S:" and 64 bytes
  EXPECT_EQ(first.pw_secret_enc.bytes, SealedSecretFor("pierwsze-hasło"));
  // One registration request so far; the same count is checked again after re-setup to show that
  // no second device was registered.
  EXPECT_EQ(LogCount("POST /v1/devices/pc 200"), 1);

  // Pairing failures on record, and a restart (the keys are unsealed again).
  Close();
  // The state is copied and saved while the agent is closed, so the reopened agent loads these two
  // pairing failures from disk.
  agent::State s = first;
  s.pair_fails = {core::Time::Now(), core::Time::Now()};
  SaveState(s);
  Open();

  ASSERT_EQ(Call("setup_computer", {{"name", "Salon"}, {"password", "drugie-hasło"}}), "ok");
  const agent::State again = Saved();
  EXPECT_EQ(again.device_id, first.device_id) << "no second device";
  EXPECT_EQ(again.keys_enc.bytes, first.keys_enc.bytes);
  EXPECT_EQ(again.pc_name, "Salon");
  EXPECT_TRUE(again.pair_fails.empty());
  EXPECT_EQ(again.pw_secret_enc.bytes, SealedSecretFor("drugie-hasło"));
  // Still one POST: the second setup updates the existing device with a PATCH to its id instead of
  // registering another.
  EXPECT_EQ(LogCount("POST /v1/devices/pc 200"), 1);
  EXPECT_EQ(LogCount("PATCH /v1/devices/" + first.device_id.String() + " 200"), 1);
  // No folders were ever saved, so re-setup ends in the folders phase just as the first setup did.
  EXPECT_EQ(Phase(), "folders");
}

// Each name goes through both rename and setup_computer, and a refused call must leave the stored
// name as it was before that call.
TEST_F(Computer, NamesCountCharacters) {
  SetUpComputer(NewEmail(), "hasło-do-konta");
  std::string forty;
  // ż takes two bytes in UTF-8, so forty of them are eighty bytes but forty characters, which
  // separates a byte limit from a character limit.
  for (int i = 0; i < 40; ++i) forty += "ż";
  struct Case {
    std::string name, want, stored;
  };
  // The limit is forty characters after trimming. Both 41 ASCII letters and 41 ż are refused.
  // Blanks alone trim to nothing and are refused. Surrounding spaces and tabs are trimmed before
  // the name is counted and stored.
  const Case cases[] = {
      {std::string(41, 'k'), "invalid_name", ""},
      {forty + "ż", "invalid_name", ""},
      {" \t ", "invalid_name", ""},
      {"  " + forty + "  ", "ok", forty},  // eighty bytes, forty characters: the service agrees
      {" Pokój Anny ", "ok", "Pokój Anny"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"rename", "setup_computer"}) {
      const std::string before = Saved().pc_name;
      EXPECT_EQ(Call(method, {{"name", c.name}, {"password", "hasło-do-konta"}}), c.want) << method << " " << c.name;
      // before is read anew for each call, so a refused case is compared with whatever the
      // previous accepted call stored.
      EXPECT_EQ(Saved().pc_name, c.want == "ok" ? c.stored : before) << method << " " << c.name;
    }
  }
}

TEST_F(Computer, ReopenedAfterSetupWithoutASession) {
  struct Case {
    bool foldersSaved;
    std::string phase;
  };
  // Without saved folders the phase after the restart is folders. With an empty folder list saved
  // it is ready, so saving even no folders moves setup past the folders phase.
  for (const Case& c : {Case{false, "folders"}, Case{true, "ready"}}) {
    SetUpComputer(NewEmail(), "hasło-do-konta");
    if (c.foldersSaved) {
      ASSERT_EQ(Call("set_folders", {{"folders", core::Json::array()}}), "ok");
    }
    Close();
    agent::State s = Saved();
    // Only the sealed session is cleared; the device id and keys stay, and the later calls rely on
    // them.
    s.session_enc = {};
    SaveState(s);
    Open();
    EXPECT_EQ(Phase(), c.phase);
    // The device identity is enough for the cloud calls that follow setup.
    EXPECT_EQ(Call("rename", {{"name", "Po restarcie"}}), "ok");
    EXPECT_EQ(Phase(), c.phase);
    // A new setup of a registered computer needs no session either.
    EXPECT_EQ(Call("setup_computer", {{"name", "Znowu"}, {"password", "hasło-do-konta"}}), "ok");
    EXPECT_EQ(Phase(), c.phase);
    // Wiping the data folder and reopening gives the next case an unregistered agent, while the
    // same cloud service keeps running.
    Close();
    std::filesystem::remove_all(data_);
    Open();
  }
}

class TokenCache : public SetupTest {};

TEST_F(TokenCache, ReusedUntilFiveMinutesAreLeft) {
  struct Case {
    const char* ttl;
    int fetches;  // token requests for three renames
  };
  // Only the TTL changes between cases. With 15 or 6 minutes one token serves all three renames.
  // With exactly 5 minutes the token is already at the reuse margin, so each rename fetches again,
  // three in all.
  for (const Case& c : {Case{"15m", 1}, Case{"6m", 1}, Case{"5m", 3}}) {
    ASSERT_FALSE(test_->TokenTTL(c.ttl, false));
    SetUpComputer(NewEmail(), "hasło-do-konta");
    const int before = LogCount("POST /v1/auth/token 200");
    for (const char* name : {"Jeden", "Dwa", "Trzy"}) EXPECT_EQ(Call("rename", {{"name", name}}), "ok") << c.ttl;
    EXPECT_EQ(LogCount("POST /v1/auth/token 200") - before, c.fetches) << c.ttl;
    Close();
    std::filesystem::remove_all(data_);
    Open();
  }
}

TEST_F(TokenCache, ARefusedTokenIsDroppedSoTheNextCallGetsAFreshOne) {
  SetUpComputer(NewEmail(), "hasło-do-konta");
  ASSERT_EQ(Call("rename", {{"name", "Jeden"}}), "ok");
  // true also ends the tokens already issued, so the cached token still looks valid to the agent
  // but the service refuses it.
  ASSERT_FALSE(test_->TokenTTL("15m", true));  // every token issued so far ends now
  const std::string refused = Call("rename", {{"name", "Dwa"}});
  EXPECT_EQ(refused.substr(0, refused.find(':')), "unauthorized") << refused;
  // This succeeds only because the refused token was dropped from the cache, making this call
  // fetch a fresh one.
  EXPECT_EQ(Call("rename", {{"name", "Trzy"}}), "ok");
  EXPECT_EQ(Saved().pc_name, "Trzy");
}

TEST_F(Computer, CloudRefusalsAndOutagesDuringSetup) {
  const std::string email = NewEmail();
  NewAccount(email, "hasło-do-konta");
  ASSERT_EQ(Call("login", {{"email", email}, {"password", "hasło-do-konta"}}), "ok");
  // Only the first request to /v1/devices/pc fails, with status 400 and the given error code and
  // message.
  ASSERT_FALSE(test_->Fail({.path = "/v1/devices/pc", .count = 1, .status = 400, .error = "invalid_keys",
                            .message = "klucze odrzucone"}));
  // The service's error code and message reach the caller unchanged in the code: message form.
  EXPECT_EQ(Call("setup_computer", {{"name", "Biurko"}, {"password", "hasło-do-konta"}}),
            "invalid_keys: klucze odrzucone");
  EXPECT_EQ(Phase(), "computer");
  EXPECT_TRUE(Saved().device_id.IsNil());
  StopCloud();
  const std::string down = Call("setup_computer", {{"name", "Biurko"}, {"password", "hasło-do-konta"}});
  // After the cloud stops, the error starts with the network code; the phase stays computer and
  // nothing new is saved.
  EXPECT_EQ(down.rfind("network: ", 0), 0u) << down;
  EXPECT_EQ(Phase(), "computer");
}

}  // namespace
}  // namespace qmh::setup
