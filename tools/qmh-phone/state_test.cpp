/*
 * Tests the phone's state file: a save followed by a load returns the same state, and the file and
 * its folder get private permissions. Sealed private keys stay out of the text, and a state sealed
 * under one protector does not open under another. An old file and a leftover temporary are
 * replaced, and a symlink at the temporary name makes the save fail. A missing file is told apart
 * from a damaged one. The StateFile fixture gives each test a fresh folder, a protector keyed from
 * a file in it and a state path two folders deep, so Save must create the folders. Further tests
 * cover AddPairing and how DefaultStatePath reads XDG_STATE_HOME and HOME.
 */
#include "state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/testing.h"
#include "login.h"
#include "testrows.h"

namespace qmh::phone {
namespace {

using testing::PrintTo;

using core::testing::TempDir;

// Fresh device keys are moved out of k, which is not used afterwards. The one pairing has public
// keys of 32 bytes of 1 and 32 bytes of 2, so a swap or a mix-up on the way through would show.
State Sample() {
  DeviceKeys k = NewDeviceKeys();
  State s;
  s.server = "http://127.0.0.1:8440";
  s.email = "anna@example.com";
  s.deviceID = core::UUID::New();
  s.name = "Pixel Anny";
  s.signPriv = std::move(k.signPriv);
  s.dhPriv = std::move(k.dhPriv);
  s.pairings.push_back(Pairing{core::UUID::New(), core::UUID::New(), "Biurko", core::Bytes(32, 1), core::Bytes(32, 2),
                               core::Time::FromUnix(1700000000, 0)});
  return s;
}

// The mask 07777 drops the file-type bits, so a regular file saved as 0600 compares as 0600 and
// not 0100600. lstat reports a symlink's own mode, not its target's.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class StateFile : public ::testing::Test {
 protected:
  TempDir dir_;
  // This member is declared after dir_, and members initialise in declaration order, so the folder
  // exists before the key file is placed in it.
  platform::KeyFileProtector seal_ = NewProtector(dir_.at("protector.key"));
  // Nothing exists at this path at first, so the first Save creates both folders and the file.
  std::string path_ = dir_.at("state/quillmere-home/phone.json");
};

TEST_F(StateFile, SavesPrivatelyAndLoadsTheSame) {
  const State s = Sample();
  ASSERT_TRUE(Save(path_, s, seal_).ok());
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Mode(dir_.at("state/quillmere-home")), 0700u);
  // The temporary name is the path plus .tmp; a successful save leaves nothing there.
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));

  auto got = Load(path_, seal_);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->server, s.server);
  EXPECT_EQ(got->email, s.email);
  EXPECT_EQ(got->deviceID, s.deviceID);
  EXPECT_EQ(got->name, s.name);
  EXPECT_EQ(got->signPriv.bytes(), s.signPriv.bytes());
  EXPECT_EQ(got->dhPriv.bytes(), s.dhPriv.bytes());
  ASSERT_EQ(got->pairings.size(), 1u);
  const Pairing& p = got->pairings[0];
  EXPECT_EQ(p.computerID, s.pairings[0].computerID);
  EXPECT_EQ(p.linkID, s.pairings[0].linkID);
  EXPECT_EQ(p.computerName, "Biurko");
  EXPECT_EQ(p.computerSignPub, core::Bytes(32, 1));
  EXPECT_EQ(p.computerDHPub, core::Bytes(32, 2));
  EXPECT_TRUE(p.pairedAt.Equal(s.pairings[0].pairedAt));
}

TEST_F(StateFile, PrivateKeysAreNotInTheClear) {
  const State s = Sample();
  ASSERT_TRUE(Save(path_, s, seal_).ok());
  const std::string text = core::testing::ReadFile(path_);
  // The signing key is searched for by its first 32 bytes, read through data(), and the DH key
  // whole. Neither may appear in standard or URL-safe base64.
  for (const core::Bytes& secret : {core::Bytes(s.signPriv.data(), s.signPriv.data() + 32), s.dhPriv.bytes()}) {
    EXPECT_EQ(text.find(core::StdB64Encode(secret)), std::string::npos);
    EXPECT_EQ(text.find(core::B64UrlEncode(secret)), std::string::npos);
  }
  // Sealed under another key file, the state does not open.
  auto other = NewProtector(dir_.at("other.key"));
  EXPECT_FALSE(Load(path_, other).ok());
}

TEST_F(StateFile, ReplacesAnOldFileAndALeftoverTemporary) {
  State s = Sample();
  ASSERT_TRUE(Save(path_, s, seal_).ok());
  ::chmod(path_.c_str(), 0644);
  core::testing::WriteFile(path_ + ".tmp", "half");
  ::chmod((path_ + ".tmp").c_str(), 0644);
  s.name = "Nowa nazwa";
  ASSERT_TRUE(Save(path_, s, seal_).ok());
  EXPECT_EQ(Mode(path_), 0600u);
  auto got = Load(path_, seal_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->name, "Nowa nazwa");
}

TEST_F(StateFile, ALinkAtTheTemporaryNameIsNotFollowed) {
  ASSERT_TRUE(Save(path_, Sample(), seal_).ok());
  // The file victim holds "keep"; a write through the link at the .tmp name would change it.
  const std::string victim = dir_.write("victim", "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (path_ + ".tmp").c_str()), 0);
  // Save must fail instead of writing through the link, and the target must keep its contents.
  EXPECT_FALSE(Save(path_, Sample(), seal_).ok());
  EXPECT_EQ(core::testing::ReadFile(victim), "keep");
}

TEST_F(StateFile, MissingIsNoState) {
  auto got = Load(path_, seal_);
  ASSERT_FALSE(got.ok());
  // kNoState marks a file that is absent, as opposed to one that is present but refused.
  EXPECT_TRUE(got.error().Is(kNoState));
}

struct DamageCase {
  std::string name;
  std::function<void(core::Json&)> damage;
};

class DamagedState : public StateFile, public ::testing::WithParamInterface<DamageCase> {};

// The damage is applied to the JSON document in memory, with no file involved, so each case
// changes exactly the one field it names. The error must not be kNoState, so damage is never taken
// for a missing state.
TEST_P(DamagedState, IsRefused) {
  auto doc = EncodeState(Sample(), seal_);
  ASSERT_TRUE(doc.ok());
  GetParam().damage(*doc);
  auto got = DecodeState(core::DumpJson(*doc), seal_);
  EXPECT_FALSE(got.ok());
  EXPECT_FALSE(got.error().Is(kNoState));
}

INSTANTIATE_TEST_SUITE_P(
    All, DamagedState,
    ::testing::Values(DamageCase{"OtherVersion", [](core::Json& j) { j["version"] = 2; }},
                      DamageCase{"NoDevice", [](core::Json& j) { j.erase("device_id"); }},
                      DamageCase{"NoServer", [](core::Json& j) { j["server"] = ""; }},
                      DamageCase{"NoSigningKey", [](core::Json& j) { j.erase("sign_priv_enc"); }},
                      DamageCase{"KeysSwapped", [](core::Json& j) { std::swap(j["sign_priv_enc"], j["dh_priv_enc"]); }},
                      DamageCase{"TamperedSeal",
                                 [](core::Json& j) {
                                   std::string v = j["dh_priv_enc"].get<std::string>();
                                   // The fifth character becomes another base64 letter ('A' turns
                                   // into 'B', anything else into 'A'). The text keeps its length,
                                   // and only the sealed content changes.
                                   v[4] = v[4] == 'A' ? 'B' : 'A';
                                   j["dh_priv_enc"] = v;
                                 }},
                      DamageCase{"ShortComputerKey", [](core::Json& j) { j["pairings"][0]["dh_pub"] = "AAAA"; }},
                      DamageCase{"PairingWithoutLink", [](core::Json& j) { j["pairings"][0].erase("link_id"); }},
                      DamageCase{"PairingsNotAList", [](core::Json& j) { j["pairings"] = "x"; }}),
    [](const auto& tp) { return tp.param.name; });

// The third call reuses pc's computer ID with a new link and name. It replaces the first entry in
// place, at index 0, instead of adding a third.
TEST(StateRecord, AddPairingReplacesTheSameComputer) {
  State s;
  const core::UUID pc = core::UUID::New(), other = core::UUID::New();
  s.AddPairing(Pairing{pc, core::UUID::New(), "Stary", {}, {}, {}});
  s.AddPairing(Pairing{other, core::UUID::New(), "Laptop", {}, {}, {}});
  const core::UUID newLink = core::UUID::New();
  s.AddPairing(Pairing{pc, newLink, "Biurko", {}, {}, {}});
  ASSERT_EQ(s.pairings.size(), 2u);
  EXPECT_EQ(s.pairings[0].linkID, newLink);
  EXPECT_EQ(s.pairings[0].computerName, "Biurko");
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // getenv's pointer is copied into old_ before setenv, because the environment is about to
  // change.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // Puts back the earlier value, or removes the variable if there was none before.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StatePath, FollowsXdgStateHome) {
  ScopedEnv home("HOME", "/home/anna");
  {
    // This ScopedEnv ends at the closing brace and restores XDG_STATE_HOME before the relative
    // value is set.
    ScopedEnv state("XDG_STATE_HOME", "/x/state");
    EXPECT_EQ(DefaultStatePath(), "/x/state/quillmere-home/phone.json");
  }
  // A relative value is ignored, as the base-directory rules ask.
  ScopedEnv state("XDG_STATE_HOME", "rel");
  // With a relative XDG_STATE_HOME, the base becomes HOME plus .local/state, and the same tail is
  // appended.
  EXPECT_EQ(DefaultStatePath(), "/home/anna/.local/state/quillmere-home/phone.json");
}

}  // namespace
}  // namespace qmh::phone
