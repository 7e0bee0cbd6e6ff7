/*
 * Exercises the state module end to end: loading from a missing folder, save/load round trips
 * through nested folders, the exact encoded text, lenient decoding, rejection of malformed files,
 * the history cap, phone removal, and how save behaves with an unwritable folder or a leftover
 * temporary file.
 */
#include "agent/state.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/testing.h"

namespace qmh::agent {
namespace {

using testing::TempDir;

// dataDir itself does not exist here. The test checks that loading creates nothing.
TEST(State, MissingFileGivesFreshStateWithoutWriting) {
  TempDir d;
  auto st = loadState(d.file("none"));
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->version, 1);
  EXPECT_TRUE(st->device_id.IsNil());
  EXPECT_FALSE(std::filesystem::exists(d.file("none")));
}

// Compares encoded text rather than structs, so every member, including nested records, is checked
// in one comparison.
TEST(State, SaveAndLoadRoundTrip) {
  TempDir d;
  State s;
  s.lang = "pl";
  s.owner_sid = "S-1-22-1-1000";
  s.email = "ala@example.com";
  s.session_enc.bytes = {1, 2, 3};
  s.device_id = core::UUID::New();
  s.folders_done = true;
  s.folders.push_back(Folder{core::UUID::New(), "/srv/zdjęcia", "zdjęcia", true});
  Phone p;
  p.id = core::UUID::New();
  p.name = "Pixel";
  p.sign_pub.bytes.assign(32, 7);
  p.added_at = core::Time::FromUnix(1700000000, 5000, 3600);
  s.phones.push_back(p);
  s.addHistory(History{core::Time::FromUnix(1700000001, 0), kHistPaired, p.id, "Pixel", ""});
  s.pair_fails.push_back(core::Time::FromUnix(1700000002, 0));
  s.allow_upload = true;
  // save returns an Error that is false on success. "new/sub" does not exist yet, so both levels
  // must be created.
  ASSERT_FALSE(save(s, d.path() + "/new/sub"));

  auto back = loadState(d.path() + "/new/sub");
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(core::DumpJson(EncodeState(*back)), core::DumpJson(EncodeState(s)));
  // After a successful save no temporary file may remain, and the created folder must be exactly
  // owner rwx.
  EXPECT_FALSE(std::filesystem::exists(d.path() + "/new/sub/state.json.tmp"));
  EXPECT_EQ(std::filesystem::status(d.path() + "/new/sub").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// The expected text fixes both key order and omission. Empty strings and lists flagged as
// omittable vanish, while zero time and nil UUID are still written.
TEST(State, EncodingLeavesOutEmptyMembersButNeverTimesOrIds) {
  State s;
  s.lang = "en";
  s.addHistory(History{core::Time(), kHistRemoved, core::UUID(), "", ""});
  auto text = core::DumpJson(EncodeState(s));
  EXPECT_EQ(text,
            R"({"version":1,"lang":"en","device_id":"00000000-0000-0000-0000-000000000000","folders_done":false,)"
            R"("folders":[],"phones":[],"history":[{"at":"0001-01-01T00:00:00Z","kind":"removed",)"
            R"("phone_id":"00000000-0000-0000-0000-000000000000"}]})");
}

// Keys differ in case, "extra" is unknown, and "folders" is null. All must be accepted. Phone
// members absent from the text, such as last_seen, stay zero.
TEST(State, DecodingIgnoresCaseAndUnknownMembers) {
  auto s = DecodeState(R"({"VERSION":1,"Lang":"de","Owner_SID":"S-1-5-18","extra":[1,2],
      "folders":null,"Phones":[{"ID":"6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f","name":"X","sign_pub":"AQID"}]})");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->lang, "de");
  EXPECT_EQ(s->owner_sid, "S-1-5-18");
  ASSERT_EQ(s->phones.size(), 1u);
  EXPECT_EQ(s->phones[0].id.String(), "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f");
  EXPECT_EQ(s->phones[0].sign_pub.bytes, (core::Bytes{1, 2, 3}));
  EXPECT_TRUE(s->phones[0].last_seen.IsZero());
}

TEST(State, BadFilesAreErrors) {
  // Each input fails differently: empty text, truncated JSON, a non-object top level, a wrong
  // type, an invalid UUID, a non-object folder, bad base64, and an unparseable time.
  const char* bad[] = {
      "", "{", "[]", R"({"lang":5})", R"({"device_id":"nope"})", R"({"folders":[7]})",
      R"({"session_enc":"***"})", R"({"history":[{"at":"yesterday"}]})",
  };
  for (const char* text : bad) EXPECT_FALSE(DecodeState(text).ok()) << text;
}

TEST(State, HistoryKeepsNewest200) {
  State s;
  // Times run 0..200. After the 201st append the record at 0 is gone, so the front is 1 and the
  // back is 200.
  for (int i = 0; i < 201; ++i) s.addHistory(History{core::Time::FromUnix(i, 0), kHistConnected, {}, "", ""});
  ASSERT_EQ(s.history.size(), kHistoryMax);
  EXPECT_EQ(s.history.front().at.unix(), 1);
  EXPECT_EQ(s.history.back().at.unix(), 200);
}

TEST(State, RemovePhoneTakesTheFirstMatch) {
  State s;
  auto id = core::UUID::New();
  // The first and third phones share an id, so the test can show that only the first is removed
  // and the third stays findable.
  s.phones = {Phone{id, {}, "a"}, Phone{core::UUID::New(), {}, "b"}, Phone{id, {}, "c"}};
  auto gone = s.removePhone(id);
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->name, "a");
  ASSERT_EQ(s.phones.size(), 2u);
  EXPECT_EQ(s.phone(id)->name, "c");
  EXPECT_FALSE(s.removePhone(core::UUID::New()).has_value());
}

TEST(State, SaveIntoUnwritableFolderFailsAndKeepsOldFile) {
  // root bypasses directory permissions, so the failure this test needs could not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir d;
  State s;
  s.lang = "pl";
  ASSERT_FALSE(save(s, d.path()));
  // With read and exec only, no temporary file can be created in the folder, so the save must
  // fail.
  std::filesystem::permissions(d.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  s.lang = "de";
  EXPECT_TRUE(save(s, d.path()));
  std::filesystem::permissions(d.path(), std::filesystem::perms::owner_all);
  // Permissions are restored first so loadState can open the file; the earlier content "pl" must
  // survive.
  EXPECT_EQ(loadState(d.path())->lang, "pl");
}

TEST(State, AnUnfinishedSaveIsDroppedAndTheStateKept) {
  TempDir d;
  State s;
  s.lang = "pl";
  ASSERT_FALSE(save(s, d.path()));
  // A half-written temporary file, as a crash mid-save would leave. loadState never reads it.
  d.write("state.json.tmp", "{\"lang\": \"d");  // a crash in the middle of the next save
  dropUnfinishedSave(d.path());
  EXPECT_FALSE(std::filesystem::exists(d.file("state.json.tmp")));
  EXPECT_EQ(loadState(d.path())->lang, "pl");
  // A second call with nothing to remove must neither fail nor disturb state.json.
  dropUnfinishedSave(d.path());  // nothing left over: nothing to do
  EXPECT_EQ(loadState(d.path())->lang, "pl");
}

}  // namespace
}  // namespace qmh::agent
