/*
 * Tests the file client against an in-memory computer, a scripted transport, and a real server
 * over a memory pipe. FilesTest wraps the connection in Watched, so tests can count requests and
 * change remote files between replies. Parameterized cases check that downloads resume or restart
 * and that uploads split into the expected number of chunk requests. Other tests check that
 * refusals come back with their protocol code and leave the connection usable, that
 * out-of-protocol replies break it so later calls send nothing, and how folder arguments resolve.
 */
#include "files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "core/testing.h"
#include "fileproto/serve.h"
#include "fileproto/testing.h"
#include "securechan/memstream.h"
#include "testcomputer.h"
#include "testrows.h"
#include "thumb/testimg.h"

namespace qmh::phone {
namespace {

using testing::kHomeID;
using testing::kMusicID;
using testing::kPhotosID;
using testing::MemoryComputer;
using testing::PrintTo;

// The bytes are deterministic and vary with position and seed, so a misplaced or repeated chunk
// changes the content.
std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(seed)) % 251);
  return s;
}

// Counts the requests the client sends, and runs a hook after each reply it reads.
class Watched final : public fileproto::Transport {
 public:
  explicit Watched(std::unique_ptr<fileproto::Transport> t) : t_(std::move(t)) {}
  core::Error Send(std::span<const uint8_t> msg) override {
    // Only messages beginning with the JSON op key count as requests, so upload payloads pass
    // uncounted and Put's count equals its chunk count.
    if (std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size()).starts_with(R"({"op")")) ++requests;
    return t_->Send(msg);
  }
  core::Result<core::Bytes> Recv() override {
    auto m = t_->Recv();
    // The hook runs after a reply arrives but before Files sees it, so a test can change remote
    // state between a reply and the next request.
    if (afterRecv) afterRecv();
    return m;
  }
  core::Error Close() override { return t_->Close(); }
  std::size_t MaxMessageSize() const override { return t_->MaxMessageSize(); }

  int requests = 0;
  std::function<void()> afterRecv;

 private:
  std::unique_ptr<fileproto::Transport> t_;
};

class FilesTest : public ::testing::Test {
 protected:
  MemoryComputer pc_;
  // Members are initialized in declaration order: conn_ needs pc_ and files_ needs conn_, so this
  // order must hold.
  Watched conn_{pc_.Connect()};
  Files files_{conn_};
  core::testing::TempDir local_;
};

struct GetCase {
  std::string name;
  std::size_t size;
  // The local file before the download; nullopt: none.
  std::optional<std::string> before;
  // The resume point Get must report.
  int64_t wantResumedFrom;
  int wantReads;  // "read" requests
};

class GetTest : public FilesTest, public ::testing::WithParamInterface<GetCase> {};

TEST_P(GetTest, EndsWithTheRemoteBytes) {
  const GetCase& c = GetParam();
  const std::string remote = Pattern(c.size, 7);
  pc_.home.file("docs/f.bin", remote);
  const std::string path = local_.at("f.bin");
  // The local file is written only when before is set, so a nullopt case starts with no local
  // file.
  if (c.before) core::testing::WriteFile(path, *c.before);
  // A resumed download keeps the local bytes: they are marked to show they were not
  // fetched again.
  std::string want = remote;
  // Local bytes up to the resume point are Ms, not remote data, so matching proves they were kept.
  // For example, ResumesAPartialFile expects 262149 Ms followed by the remote bytes from 262149
  // on.
  if (c.wantResumedFrom > 0)
    want = c.before->substr(0, static_cast<std::size_t>(c.wantResumedFrom)) +
           remote.substr(static_cast<std::size_t>(c.wantResumedFrom));

  std::vector<std::pair<int64_t, int64_t>> progress;
  auto got = files_.Get(kHomeID, "docs/f.bin", path, [&](int64_t d, int64_t t) { progress.emplace_back(d, t); });
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->resumedFrom, c.wantResumedFrom);
  EXPECT_EQ(got->entry.Size, static_cast<int64_t>(c.size));
  EXPECT_TRUE(core::testing::ReadFile(path) == want);
  EXPECT_EQ(conn_.requests, 1 + c.wantReads);  // the stat first
  ASSERT_FALSE(progress.empty());
  // Whatever the case, the last progress call reports the full size as both done and total,
  // including (0, 0) for an empty file.
  EXPECT_EQ(progress.back(), std::make_pair(static_cast<int64_t>(c.size), static_cast<int64_t>(c.size)));
}

std::string Marked(std::size_t n) { return std::string(n, 'M'); }

// The read counts follow from kChunk. ExactMultipleOfTheChunk needs 3 because the third full chunk
// carries eof. ChunksAndARest needs 3, the last holding 17 bytes. ResumesAtAChunkBoundary reads
// only the second chunk. Empty still needs one read to learn eof.
INSTANTIATE_TEST_SUITE_P(
    All, GetTest,
    ::testing::Values(GetCase{"Empty", 0, std::nullopt, 0, 1}, GetCase{"OneByte", 1, std::nullopt, 0, 1},
                      GetCase{"UnderAChunk", 1000, std::nullopt, 0, 1},
                      GetCase{"ExactlyAChunk", kChunk, std::nullopt, 0, 1},
                      GetCase{"ExactMultipleOfTheChunk", 3 * kChunk, std::nullopt, 0, 3},
                      GetCase{"ChunksAndARest", 2 * kChunk + 17, std::nullopt, 0, 3},
                      GetCase{"ResumesAPartialFile", 2 * kChunk + 17, Marked(kChunk + 5), kChunk + 5, 2},
                      GetCase{"ResumesAtAChunkBoundary", 2 * kChunk, Marked(kChunk), kChunk, 1},
                      GetCase{"CompleteFileOnlyChecksTheEnd", 1000, Marked(1000), 1000, 1},
                      GetCase{"EmptyLocalFileStartsAtZero", 1000, "", 0, 1},
                      GetCase{"LongerLocalFileStartsOver", 1000, Marked(5000), 0, 1}),
    [](const auto& tp) { return tp.param.name; });

TEST_F(FilesTest, GetFailsWhenTheFileGrowsMeanwhile) {
  pc_.home.file("log.txt", Pattern(1000, 1));
  bool grown = false;
  // The hook appends only after the first reply, which is stat's, so the download sees 1004 bytes
  // against the 1000 that stat reported.
  conn_.afterRecv = [&] {
    if (grown) return;
    grown = true;  // after the stat's reply
    std::ofstream(pc_.home.at("log.txt"), std::ios::app) << "more";
  };
  auto got = files_.Get(kHomeID, "log.txt", local_.at("log.txt"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(kChangedRemotely)) << got.error().text();
}

TEST_F(FilesTest, GetRefusals) {
  pc_.home.file("docs/a.txt", "abc");
  // Remote refusals come back as protocol codes, while a local directory as the target gives a
  // LocalFile detail instead.
  const std::pair<std::string, std::string> cases[] = {{"docs", "is_dir"}, {"none.txt", "not_found"}};
  for (const auto& [rel, code] : cases) {
    auto got = files_.Get(kHomeID, rel, local_.at("x"));
    ASSERT_FALSE(got.ok()) << rel;
    EXPECT_EQ(RefusalCode(got.error()), code) << rel;
  }
  auto dirAsLocal = files_.Get(kHomeID, "docs/a.txt", local_.path());
  ASSERT_FALSE(dirAsLocal.ok());
  EXPECT_NE(dirAsLocal.error().As<LocalFile>(), nullptr) << dirAsLocal.error().text();
}

struct PutCase {
  std::string name;
  std::size_t size;
  // The requests expected, one per chunk.
  int wantRequests;
};

class PutTest : public FilesTest, public ::testing::WithParamInterface<PutCase> {};

TEST_P(PutTest, ArrivesWhole) {
  pc_.home.dir("up");
  const std::string data = Pattern(GetParam().size, 3);
  const std::string path = local_.write("plik.bin", data);
  std::vector<int64_t> progress;
  auto e = files_.Put(kHomeID, "up", path, [&](int64_t d, int64_t) { progress.push_back(d); });
  ASSERT_TRUE(e.ok()) << e.error().text();
  // The entry comes from the final chunk's reply and names the file under its local name.
  EXPECT_EQ(e->Rel, "up/plik.bin");
  EXPECT_EQ(e->Size, static_cast<int64_t>(data.size()));
  EXPECT_TRUE(pc_.home.read("up/plik.bin") == data);
  EXPECT_EQ(conn_.requests, GetParam().wantRequests);
  EXPECT_EQ(progress.back(), static_cast<int64_t>(data.size()));
}

// ChunksAndARest with 3*kChunk+5 bytes takes 4 requests: three full chunks and a final 5-byte one.
// An exact multiple needs no extra empty chunk.
INSTANTIATE_TEST_SUITE_P(All, PutTest,
                         ::testing::Values(PutCase{"Empty", 0, 1}, PutCase{"Small", 10, 1},
                                           PutCase{"ExactlyAChunk", kChunk, 1},
                                           PutCase{"ExactMultipleOfTheChunk", 2 * kChunk, 2},
                                           PutCase{"ChunksAndARest", 3 * kChunk + 5, 4}),
                         [](const auto& tp) { return tp.param.name; });

TEST_F(FilesTest, PutKeepsAnExistingFileAndTakesTheNewName) {
  pc_.home.file("a.jpg", "old");
  auto e = files_.Put(kHomeID, "", local_.write("a.jpg", "new"));
  ASSERT_TRUE(e.ok()) << e.error().text();
  // The existing file stays, and the name the computer chose comes back in the entry.
  EXPECT_EQ(e->Name, "a (2).jpg");
  EXPECT_EQ(pc_.home.read("a.jpg"), "old");
  EXPECT_EQ(pc_.home.read("a (2).jpg"), "new");
}

// Refusals are values with the protocol's code, and the connection carries on.
TEST_F(FilesTest, RefusalsCarryTheirCode) {
  pc_.home.file("docs/a.txt", "abc");
  pc_.home.file("docs/b.txt", "b");
  pc_.photos.file("p.txt", "x");
  const std::string up = local_.write("u.txt", "u");
  struct Case {
    std::string name;
    std::function<core::Error()> call;
    std::string code;
  } cases[] = {
      {"ListMissing", [&] { return files_.List(kHomeID, "nothing").error(); }, "not_found"},
      {"ListUnknownFolder", [&] { return files_.List("7f3e0e1c-0000-4000-8000-000000000000", "").error(); },
       "no_folder"},
      {"StatOutside", [&] { return files_.Stat(kHomeID, "a\tb").error(); }, "outside"},
      {"ReadDirectory", [&] { return files_.Read(kHomeID, "docs", 0, 10).error(); }, "is_dir"},
      {"RenameOntoExisting", [&] { return files_.Rename(kHomeID, "docs/a.txt", "b.txt").error(); }, "exists"},
      {"RenameToHidden", [&] { return files_.Rename(kHomeID, "docs/a.txt", ".a").error(); }, "bad_name"},
      {"DeleteTheRoot", [&] { return files_.Delete(kHomeID, ""); }, "not_allowed"},
      {"PutIntoReadOnly", [&] { return files_.Put(kPhotosID, "", up).error(); }, "read_only"},
      {"ThumbOfText", [&] { return files_.Thumb(kHomeID, "docs/a.txt", 0).error(); }, "no_thumb"},
      {"DeleteSwitchedOff",
       [&] {
         pc_.SetPerms({false, true, true});
         return files_.Delete(kHomeID, "docs/a.txt");
       },
       "not_allowed"},
      {"UploadSwitchedOff",
       [&] {
         pc_.SetPerms({true, true, false});
         // A file over one chunk would need several PutChunk calls, but Put returns at the first
         // error it gets.
         return files_.Put(kHomeID, "docs", local_.write("big.bin", Pattern(kChunk + 1, 1))).error();
       },
       "not_allowed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RefusalCode(c.call()), c.code) << c.name;
    // A refusal must not mark the client broken.
    EXPECT_TRUE(files_.broken().ok()) << c.name;
    // Permissions are reset after each case so that one case's settings do not carry over to the
    // next.
    pc_.SetPerms({true, true, true});
  }
  // A final request after all the refusals shows that the connection still works and that nothing
  // was changed.
  EXPECT_TRUE(files_.Stat(kHomeID, "docs/a.txt").ok());
  EXPECT_EQ(pc_.home.read("docs/a.txt"), "abc");
}

TEST_F(FilesTest, RenameAndDelete) {
  pc_.home.file("docs/a.txt", "abc");
  auto e = files_.Rename(kHomeID, "docs/a.txt", "nowy plik.txt");
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(e->Rel, "docs/nowy plik.txt");
  EXPECT_EQ(pc_.home.read("docs/nowy plik.txt"), "abc");
  EXPECT_FALSE(files_.Delete(kHomeID, "docs/nowy plik.txt"));
  EXPECT_FALSE(pc_.home.exists("docs/nowy plik.txt"));
}

TEST_F(FilesTest, ResolvesFoldersByIdOrName) {
  struct Case {
    std::string given;
    std::string want;  // the id; empty: an error
    bool ambiguous = false;
    std::size_t candidates = 0;
  } cases[] = {
      {kHomeID, kHomeID},
      {"5d0c1a2b-3e4f-4a5b-8c6d-000000000000", "5d0c1a2b-3e4f-4a5b-8c6d-000000000000"},  // ids go as they are
      {"1", kMusicID},
      {"Dom", kHomeID},
      {"dom", kHomeID},
      {"Zdjęcia", kPhotosID},
      {"Filmy", "", false, 3},
  };
  // "1" is not a UUID, so it goes through the folder list and matches a folder's id. A UUID that
  // names no shared folder passes unchecked. "Filmy" matches nothing, so all three folders come
  // back as candidates.
  for (const auto& c : cases) {
    auto got = files_.ResolveFolder(c.given);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.given;
      const FolderChoice* choice = got.error().As<FolderChoice>();
      ASSERT_NE(choice, nullptr) << c.given;
      EXPECT_EQ(choice->ambiguous, c.ambiguous) << c.given;
      EXPECT_EQ(choice->candidates.size(), c.candidates) << c.given;
    } else {
      ASSERT_TRUE(got.ok()) << c.given << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.given;
    }
  }
}

TEST(ResolveFolder, TwoOfOneNameAreAmbiguousUnlessLetterCaseTellsThemApart) {
  filesrv::testing::Tree a, b, c;
  // Three real folders, two named Dom and one dom, are served over a memory pipe on a separate
  // thread.
  auto server = filesrv::Server::New(
      {{"a", a.path(), "Dom", false}, {"b", b.path(), "Dom", false}, {"c", c.path(), "dom", false}});
  auto [phone, computer] = securechan::MakeMemoryPipe(1 << 20, 4);
  fileproto::StreamTransport pcEnd(computer, 1 << 20), phoneEnd(phone, 1 << 20);
  std::thread serving([&] { (void)fileproto::Serve(pcEnd, server, nullptr); });
  Files files(phoneEnd);
  auto dup = files.ResolveFolder("Dom");
  ASSERT_FALSE(dup.ok());
  ASSERT_NE(dup.error().As<FolderChoice>(), nullptr);
  EXPECT_TRUE(dup.error().As<FolderChoice>()->ambiguous);
  EXPECT_EQ(dup.error().As<FolderChoice>()->candidates.size(), 2u);
  auto exact = files.ResolveFolder("dom");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(*exact, "c");
  // "DOM" matches no name exactly but all three case-insensitively, so it fails as ambiguous.
  auto folded = files.ResolveFolder("DOM");
  EXPECT_FALSE(folded.ok());
  (void)phoneEnd.Close();
  serving.join();
}

// A listing longer than one message comes in pages and is put back together.
TEST(FilesList, FollowsPages) {
  // With 2048 given to MemoryComputer, the forty entries span several list pages, which List must
  // join in the server's own order.
  MemoryComputer pc(2048);
  for (int i = 0; i < 40; ++i) pc.home.file(fmt::format("many/f{:02}.txt", i), "x");
  auto conn = pc.Connect();
  Files files(*conn);
  auto all = files.List(kHomeID, "many");
  ASSERT_TRUE(all.ok()) << all.error().text();
  auto want = pc.server.List(kHomeID, "many");
  ASSERT_TRUE(want.ok());
  ASSERT_EQ(all->size(), want->size());
  for (std::size_t i = 0; i < all->size(); ++i) EXPECT_EQ((*all)[i].Rel, (*want)[i].Rel) << i;
}

TEST_F(FilesTest, IndexRequests) {
  auto found = files_.Search("umowa najmu");
  ASSERT_TRUE(found.ok()) << found.error().text();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[1].Folder, kPhotosID);
  auto counts = files_.Counts();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ((*counts)["photo"], 2);
  auto page = files_.Category("photo", 20, 10);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->size(), 1u);
  // Asked records the index requests the computer received, showing the exact query, category,
  // offset and limit sent.
  EXPECT_EQ(pc_.Asked(), (std::vector<std::string>{"search umowa najmu", "counts", "cat photo 20 10"}));
}

TEST_F(FilesTest, ThumbIsAJpegOfTheAskedSide) {
  const auto png = thumb::testimg::PngOf(thumb::testimg::Solid(400, 200, thumb::testimg::kRed));
  pc_.home.file("pic.png", std::string(png.begin(), png.end()));
  auto jpeg = files_.Thumb(kHomeID, "pic.png", 100);
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().text();
  const auto d = thumb::testimg::DecodeJpeg(*jpeg);
  // The thumbnail fits a square, so the longer side of a 400×200 image becomes 100.
  EXPECT_EQ(std::max(d.w, d.h), 100);
}

// Replies out of protocol end the conversation: nothing more is sent.
TEST(FilesBroken, ABadReplyBreaksTheConnection) {
  struct Case {
    std::string name;
    std::vector<std::string> replies;
    std::function<core::Error(Files&)> call;
  } cases[] = {
      {"NotJson", {"<html>"}, [](Files& f) { return f.Folders().error(); }},
      {"StatWithoutEntry", {R"({"ok":true})"}, [](Files& f) { return f.Stat("1", "a").error(); }},
      {"ReadLongerThanAsked",
       {R"({"ok":true,"n":11})", "01234567890"},
       [](Files& f) { return f.Read("1", "a", 0, 10).error(); }},
      {"ReadShorterThanAnnounced",
       {R"({"ok":true,"n":5})", "0123"},
       [](Files& f) { return f.Read("1", "a", 0, 10).error(); }},
      {"EmptyThumb", {R"({"ok":true})"}, [](Files& f) { return f.Thumb("1", "a", 0).error(); }},
  };
  // Each case gets a fresh scripted transport that hands out its replies in order.
  for (const auto& c : cases) {
    fileproto::testing::ScriptTransport t;
    for (const auto& r : c.replies) t.Push(r);
    Files files(t);
    const core::Error err = c.call(files);
    // For example, ReadShorterThanAnnounced fails in Payload because 5 bytes were announced and 4
    // arrived.
    EXPECT_TRUE(err.Is(kBadReply)) << c.name << ": " << err.text();
    const std::size_t sent = t.out.size();
    // After the break, Counts must return the stored error without adding any sent message.
    EXPECT_EQ(files.Counts().error(), files.broken()) << c.name;
    EXPECT_EQ(t.out.size(), sent) << c.name;
  }
}

}  // namespace
}  // namespace qmh::phone
