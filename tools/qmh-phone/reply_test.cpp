/*
 * Table-driven tests check that DecodeReply and the Reply* readers sort each input into the right
 * outcome, and that an encoded entry decodes back unchanged. Outcome collapses any result into a
 * short string, so each table row names its expected outcome as text. DecodeReplyTest feeds raw
 * message bytes. ReplyMembersTest parses an accepted reply and hands it to one of the small
 * decoder adapters. EntryWith builds entry variants from one valid base entry, so each row changes
 * exactly one member.
 */
#include "reply.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/base64.h"
#include "testrows.h"

namespace qmh::phone {
namespace {

using testing::PrintTo;

// Copies the text byte by byte into the buffer type DecodeReply takes.
core::Bytes B(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

// What a decoding came to: "ok", "refused CODE" or "bad".
template <class T>
std::string Outcome(const core::Result<T>& r) {
  // The refusal check comes before the kBadReply check, since a refusal is not a protocol fault.
  // Any other error shows its text, so an unexpected kind fails the comparison visibly instead of
  // posing as "bad".
  if (r.ok()) return "ok";
  if (const std::string code = RefusalCode(r.error()); !code.empty()) return "refused " + code;
  return r.error().Is(kBadReply) ? "bad" : "other: " + r.error().text();
}

// `name` becomes the test's name through the instantiation's name generator, so it must be unique
// and a valid test name.
struct ReplyCase {
  std::string name;
  std::string msg;
  std::string want;
};

class DecodeReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(DecodeReplyTest, TellsRefusalsFromFaults) {
  EXPECT_EQ(Outcome(DecodeReply(B(GetParam().msg))), GetParam().want);
}

// The rows cover each rule of DecodeReply in turn, including that an unknown refusal code is still
// a refusal and that a missing, empty or non-text "err" is a fault.
INSTANTIATE_TEST_SUITE_P(
    All, DecodeReplyTest,
    ::testing::Values(ReplyCase{"Accepted", R"({"ok":true})", "ok"},
                      ReplyCase{"Refused", R"({"ok":false,"err":"not_found"})", "refused not_found"},
                      ReplyCase{"UnknownCodeIsStillARefusal", R"({"ok":false,"err":"teapot"})", "refused teapot"},
                      ReplyCase{"NotJson", "abc", "bad"}, ReplyCase{"NotAnObject", "[1]", "bad"},
                      ReplyCase{"NoOk", "{}", "bad"}, ReplyCase{"OkNotBool", R"({"ok":"yes"})", "bad"},
                      ReplyCase{"RefusalWithoutCode", R"({"ok":false})", "bad"},
                      ReplyCase{"RefusalWithEmptyCode", R"({"ok":false,"err":""})", "bad"},
                      ReplyCase{"CodeNotText", R"({"ok":false,"err":5})", "bad"}),
    [](const auto& tp) { return tp.param.name; });

struct MemberCase {
  std::string name;
  std::string reply;  // an accepted reply
  // Runs one reader on the parsed reply and returns its Outcome string.
  std::function<std::string(const core::Json&)> decode;
  std::string want;
};

class ReplyMembersTest : public ::testing::TestWithParam<MemberCase> {};

TEST_P(ReplyMembersTest, AreReadStrictly) {
  auto j = core::ParseJson(GetParam().reply);
  // The reply text itself must parse, so a typo in the table fails here instead of being counted
  // as a "bad" outcome.
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(GetParam().decode(*j), GetParam().want);
}

// These adapters fix the reader, and for ReplyCount and ReplyFlag also the member name, so all
// rows can share one function type.
std::string Entries(const core::Json& j) { return Outcome(ReplyEntries(j)); }
std::string Entry(const core::Json& j) { return Outcome(ReplyEntry(j)); }
std::string Folders(const core::Json& j) { return Outcome(ReplyFolders(j)); }
std::string Counts(const core::Json& j) { return Outcome(ReplyCounts(j)); }
std::string N(const core::Json& j) { return Outcome(ReplyCount(j, "n")); }
std::string Eof(const core::Json& j) { return Outcome(ReplyFlag(j, "eof")); }

// The base entry holds every required member and neither optional one.
const std::string kEntry =
    R"({"name":"a.txt","rel":"docs/a.txt","is_dir":false,"size":10,"mtime":"2024-05-01T12:00:00+02:00"})";
// An empty `value` removes `key`; anything else is parsed as JSON and set, so a JSON empty string
// is passed as R"("")". The edited entry is wrapped in an accepted reply under "entry".
std::string EntryWith(const std::string& key, const std::string& value) {
  auto j = core::ParseJson(kEntry);
  if (value.empty()) {
    j->erase(key);
  } else {
    (*j)[key] = *core::ParseJson(value);
  }
  return R"({"ok":true,"entry":)" + core::DumpJson(*j) + "}";
}

// "RootEntryWithEmptyRel" and "EntryWithoutRel" together show that "rel" must be present but may
// be empty. "OneBadEntrySpoilsTheList" appends an element with only "name", which fails on its
// missing "rel" after a valid first element.
INSTANTIATE_TEST_SUITE_P(
    All, ReplyMembersTest,
    ::testing::Values(
        MemberCase{"Entry", EntryWith("cat", R"("document")"), Entry, "ok"},
        MemberCase{"RootEntryWithEmptyRel", EntryWith("rel", R"("")"), Entry, "ok"},
        MemberCase{"NoEntry", R"({"ok":true})", Entry, "bad"},
        MemberCase{"EntryWithoutName", EntryWith("name", ""), Entry, "bad"},
        MemberCase{"EntryWithoutRel", EntryWith("rel", ""), Entry, "bad"},
        MemberCase{"EntryWithoutIsDir", EntryWith("is_dir", ""), Entry, "bad"},
        MemberCase{"EntryWithoutSize", EntryWith("size", ""), Entry, "bad"},
        MemberCase{"NegativeSize", EntryWith("size", "-1"), Entry, "bad"},
        MemberCase{"FractionalSize", EntryWith("size", "1.5"), Entry, "bad"},
        MemberCase{"SizeAsText", EntryWith("size", R"("10")"), Entry, "bad"},
        MemberCase{"EntryWithoutMtime", EntryWith("mtime", ""), Entry, "bad"},
        MemberCase{"MtimeNotATime", EntryWith("mtime", R"("yesterday")"), Entry, "bad"},
        MemberCase{"CatNotText", EntryWith("cat", "3"), Entry, "bad"},
        MemberCase{"NoEntriesIsAnEmptyList", R"({"ok":true})", Entries, "ok"},
        MemberCase{"EntriesNotAList", R"({"ok":true,"entries":{}})", Entries, "bad"},
        MemberCase{"OneBadEntrySpoilsTheList", R"({"ok":true,"entries":[)" + kEntry + R"(,{"name":"b"}]})", Entries,
                   "bad"},
        MemberCase{"Folders", R"({"ok":true,"folders":[{"id":"1","name":"Dom","read_only":true}]})", Folders, "ok"},
        MemberCase{"FolderWithoutId", R"({"ok":true,"folders":[{"name":"Dom"}]})", Folders, "bad"},
        MemberCase{"ReadOnlyNotBool", R"({"ok":true,"folders":[{"id":"1","name":"D","read_only":1}]})", Folders, "bad"},
        MemberCase{"Counts", R"({"ok":true,"counts":{"photo":3,"other":0}})", Counts, "ok"},
        MemberCase{"NegativeCount", R"({"ok":true,"counts":{"photo":-3}})", Counts, "bad"},
        MemberCase{"NoN", R"({"ok":true})", N, "ok"}, MemberCase{"NegativeN", R"({"ok":true,"n":-1})", N, "bad"},
        MemberCase{"EofNotBool", R"({"ok":true,"eof":1})", Eof, "bad"}),
    [](const auto& tp) { return tp.param.name; });

// Whatever the computer's encoder writes reads back the same.
TEST(DecodeEntry, ReadsTheServersEncoding) {
  // Non-ASCII characters, spaces, a fractional second and both optional members are set, so the
  // round trip covers more than the base entry does.
  filesrv::Entry e{"zdjęcie (2).jpg",
                   "Wakacje/zdjęcie (2).jpg",
                   false,
                   1234567,
                   *core::Time::Parse("2023-08-14T09:30:15.25+02:00"),
                   "photo",
                   "f1"};
  // The entry goes through its JSON conversion and then back through DecodeEntry. Each field is
  // compared on its own, so a failure names the field that differs.
  core::OrderedJson j = e;
  auto got = DecodeEntry(j);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Name, e.Name);
  EXPECT_EQ(got->Rel, e.Rel);
  EXPECT_EQ(got->IsDir, e.IsDir);
  EXPECT_EQ(got->Size, e.Size);
  EXPECT_EQ(got->MTime, e.MTime);
  EXPECT_EQ(got->Cat, e.Cat);
  EXPECT_EQ(got->Folder, e.Folder);
}

}  // namespace
}  // namespace qmh::phone
