/*
 * Tests Serve's request loop against a file server whose only folder is a temporary tree. Each
 * test feeds scripted messages through ScriptTransport, or through a memory pipe when timing
 * matters, and checks several things: every JSON and binary answer, the error Serve ends with, the
 * files left on disk, the calls made to the Catalog hooks and the exact log lines. ServeTest
 * builds the tree and captures logging in SetUp. The helpers run, one and at build and send
 * requests. Changes supplies the Perms switches and records what the Changed and Trashed hooks
 * receive.
 */
#include "fileproto/serve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "fileproto/testing.h"
#include "filesrv/testing.h"
#include "securechan/memstream.h"
#include "thumb/testimg.h"

namespace qmh::fileproto {
namespace {

using filesrv::testing::Tree;
using testing::ScriptTransport;

// Id of the server's one folder, sent in every request built by at; the Changes hooks check they
// get it back.
constexpr const char* kID = "0b9e4c7e-8d53-4c1f-9a34-6e1f2d3c4b5a";

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Log lines go to logs_ so tests can compare their exact text; TearDown puts the stderr sink
    // back for later tests.
    core::SetLogSinks({[this](std::string_view l) { logs_.emplace_back(l); }});
    t_.file("docs/a.txt", "abcdefghij");
    t_.dir("docs/empty");
    // An empty ".jpg" gives a stat with category "photo" and a thumb request that is answered
    // no_thumb.
    t_.file("photo.jpg", "");
    // A FIFO is not a regular file; the Answers table expects "read" on it to be answered
    // not_found.
    ASSERT_EQ(::mkfifo(t_.at("fifo").c_str(), 0644), 0);
  }
  void TearDown() override { core::SetLogSinks({core::StderrSink()}); }

  // Runs Serve over the messages; the responses (JSON or binary) come back in order.
  core::Error run(ScriptTransport& tr, const std::vector<std::string>& msgs, const Catalog* cat = nullptr) {
    for (const auto& m : msgs) tr.Push(m);
    // Serve runs until the pushed messages are used up, when ScriptTransport's Recv returns
    // kStreamClosed, and returns that error.
    return Serve(tr, srv_, cat);
  }
  // The single JSON response to one request.
  core::Json one(const std::string& msg, const Catalog* cat = nullptr) {
    ScriptTransport tr;
    // The returned error is ignored here; callers only want the single answer.
    run(tr, {msg}, cat);
    EXPECT_EQ(tr.out.size(), 1u) << msg;
    // Returning early avoids text(0) throwing from out.at on an empty list; the EXPECT above has
    // already failed the test.
    if (tr.out.empty()) return {};
    auto j = core::ParseJson(tr.text(0));
    EXPECT_TRUE(j.ok());
    return j.ok() ? *j : core::Json();
  }
  // Log lines without their time prefix.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& l : logs_) {
      // Drops the first 20 characters, the time prefix; std::min keeps substr in range, so a
      // shorter line becomes empty.
      std::string s = l.substr(std::min<std::size_t>(20, l.size()));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    return out;
  }

  Tree t_;
  // A writable folder named "Dom" rooted at the tree. The category function maps extension "jpg"
  // to "photo" and any other to "other".
  filesrv::Server srv_ = filesrv::Server::New({filesrv::Folder{kID, t_.path(), "Dom", false}},
                                              [](std::string_view ext) { return ext == "jpg" ? "photo" : "other"; });
  std::vector<std::string> logs_;
};

std::string at(const std::string& op, const std::string& rel, const std::string& extra = "") {
  // rel and extra go in unescaped, and extra must begin with a comma. Example: at("list","a\\tb")
  // holds the JSON escape \t, so rel parses to "a", tab, "b", which the Answers table expects to
  // be answered outside.
  return R"({"op":")" + op + R"(","folder":")" + kID + R"(","rel":")" + rel + "\"" + extra + "}";
}

// Each case is one message. A malformed or refused request gets one failure answer and the loop
// goes on, so every case ends with kStreamClosed.
TEST_F(ServeTest, Answers) {
  struct Case {
    std::string msg;
    const char* want;  // the whole response
  } cases[] = {
      {"not json", R"({"ok":false,"err":"bad_request"})"},
      {"[1,2]", R"({"ok":false,"err":"bad_request"})"},
      {R"({"op":"LIST"})", R"({"ok":false,"err":"bad_request"})"},
      {R"({"op":"format"})", R"({"ok":false,"err":"bad_request"})"},
      {R"({"op":"list","offset":0.5})", R"({"ok":false,"err":"bad_request"})"},
      {at("list", "docs/empty"), R"({"ok":true})"},
      {at("list", "nothing"), R"({"ok":false,"err":"not_found"})"},
      {at("list", "a\\tb"), R"({"ok":false,"err":"outside"})"},
      {at("list", "../../docs/empty"), R"({"ok":true})"},  // ".." stops at the folder
      {R"({"op":"list","folder":"nope","rel":""})", R"({"ok":false,"err":"no_folder"})"},
      {at("stat", "docs/missing"), R"({"ok":false,"err":"not_found"})"},
      {at("read", "docs"), R"({"ok":false,"err":"is_dir"})"},
      {at("read", "fifo"), R"({"ok":false,"err":"not_found"})"},
      {at("thumb", "docs"), R"({"ok":false,"err":"is_dir"})"},
      {at("thumb", "docs/a.txt"), R"({"ok":false,"err":"no_thumb"})"},
      {R"({"op":"search","query":"x"})", R"({"ok":false,"err":"unsupported"})"},
      {R"({"op":"counts"})", R"({"ok":false,"err":"unsupported"})"},
      {R"({"op":"cat","cat":"photo"})", R"({"ok":false,"err":"unsupported"})"},
      {at("rename", "docs/a.txt", R"(,"name":"b.txt")"), R"({"ok":false,"err":"not_allowed"})"},
      {at("delete", "docs/a.txt"), R"({"ok":false,"err":"not_allowed"})"},
      {at("put", "docs", R"(,"name":"n.txt","final":true)"), R"({"ok":false,"err":"not_allowed"})"},
  };
  for (const auto& c : cases) {
    ScriptTransport tr;
    EXPECT_TRUE(run(tr, {c.msg}).Is(core::kStreamClosed));
    ASSERT_EQ(tr.out.size(), 1u) << c.msg;
    EXPECT_EQ(tr.text(0), c.want) << c.msg;
  }
  // The refused rename, delete and put left the tree as it was.
  EXPECT_TRUE(t_.exists("docs/a.txt"));
  EXPECT_FALSE(t_.exists("docs/n.txt"));
}

TEST_F(ServeTest, FoldersListAndStat) {
  auto folders = one(R"({"op":"folders"})");
  EXPECT_EQ(folders.dump(), R"({"ok":true,"folders":[{"id":")" + std::string(kID) + R"(","name":"Dom","read_only":false}]})");

  auto list = one(at("list", "docs"));
  // The directory "empty" comes first even though "a.txt" sorts before it by name.
  ASSERT_EQ(list["entries"].size(), 2u);
  EXPECT_EQ(list["entries"][0]["name"], "empty");
  EXPECT_EQ(list["entries"][1]["rel"], "docs/a.txt");
  // "more" is left out when the whole directory fit in one answer.
  EXPECT_FALSE(list.contains("more"));

  auto root = one(at("stat", ""));
  // Stat of "" describes the folder root: its name is the tree directory's own name, and "rel" is
  // present as "" rather than left out.
  EXPECT_EQ(root["entry"]["name"], std::filesystem::path(t_.path()).filename().string());
  ASSERT_TRUE(root["entry"].contains("rel"));
  EXPECT_EQ(root["entry"]["rel"], "");
  EXPECT_EQ(root["entry"]["is_dir"], true);

  auto photo = one(at("stat", "photo.jpg"));
  EXPECT_EQ(photo["entry"]["cat"], "photo");

  ScriptTransport none;
  // With no folders, the "folders" answer is a bare {"ok":true}, with no empty list.
  filesrv::Server empty = filesrv::Server::New({});
  none.Push(R"({"op":"folders"})");
  Serve(none, empty, nullptr);
  EXPECT_EQ(none.text(0), R"({"ok":true})");
}

TEST_F(ServeTest, Read) {
  // Exactly kMaxChunk bytes, so that lengths just below, at and above the chunk limit can be
  // tested.
  const std::string kChunkFile(kMaxChunk, 'z');
  t_.file("chunk.bin", kChunkFile);
  struct Case {
    std::string rel;
    int64_t offset, len;
    bool wantEof;
    std::string wantData;  // empty: no "n" and no binary message
  } cases[] = {
      {"docs/a.txt", 0, 4, false, "abcd"},
      {"docs/a.txt", 4, 4, false, "efgh"},
      {"docs/a.txt", 6, 4, true, "ghij"},  // ends exactly with the chunk
      {"docs/a.txt", 8, 4, true, "ij"},
      {"docs/a.txt", 10, 4, true, ""},     // at the end
      {"docs/a.txt", 99, 4, true, ""},     // beyond the end
      {"docs/a.txt", -7, 3, false, "abc"}, // a negative offset reads from the start
      {"docs/a.txt", 0, 0, true, "abcdefghij"},
      {"docs/a.txt", 0, -1, true, "abcdefghij"},
      {"chunk.bin", 0, 0, true, kChunkFile},
      {"chunk.bin", 0, kMaxChunk + 1, true, kChunkFile},
      {"chunk.bin", 0, kMaxChunk - 1, false, kChunkFile.substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel + " @" + std::to_string(c.offset) + " len " + std::to_string(c.len));
    ScriptTransport tr;
    run(tr, {at("read", c.rel, ",\"offset\":" + std::to_string(c.offset) + ",\"len\":" + std::to_string(c.len))});
    // A read that returns data sends the JSON first and then the bytes as a second message; a read
    // with no data sends the JSON alone.
    ASSERT_EQ(tr.out.size(), c.wantData.empty() ? 1u : 2u);
    auto j = core::ParseJson(tr.text(0));
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)["ok"], true);
    EXPECT_EQ(j->contains("eof"), c.wantEof);
    if (c.wantData.empty()) {
      EXPECT_FALSE(j->contains("n"));
    } else {
      EXPECT_EQ((*j)["n"], c.wantData.size());
      EXPECT_EQ(tr.text(1), c.wantData);
    }
  }
}

TEST_F(ServeTest, DownloadByGrowingOffsets) {
  std::string data;
  // 70000 bytes cycling through the alphabet, so a chunk that is lost or repeated changes the
  // result. At 16384 per read this takes five requests: four full chunks make 65536 bytes, and the
  // fifth carries 4464 bytes and "eof".
  for (int i = 0; i < 70000; ++i) data += static_cast<char>('a' + i % 26);
  t_.file("big.txt", data);
  std::string got;
  // The guard ends the loop if "eof" never arrives.
  for (int guard = 0; guard < 100; ++guard) {
    ScriptTransport tr;
    run(tr, {at("read", "big.txt", ",\"offset\":" + std::to_string(got.size()) + ",\"len\":16384")});
    auto j = core::ParseJson(tr.text(0));
    ASSERT_TRUE(j.ok());
    if (tr.out.size() == 2) got += tr.text(1);
    if (j->contains("eof")) break;
  }
  EXPECT_EQ(got, data);
}

// The first send of every case fails. Only read and thumb return that send error, which ends Serve
// with the trailing stat still unread. After a failed stat, list or bad_request answer, Serve goes
// on to read the stat and ends on kStreamClosed.
TEST_F(ServeTest, FailedSendEndsOnlyReadAndThumb) {
  t_.file("pic.png", [] {
    auto png = thumb::testimg::PngOf(thumb::testimg::Solid(40, 30, thumb::testimg::kRed));
    return std::string(png.begin(), png.end());
  }());
  struct Case {
    std::string msg;
    bool ends;
  } cases[] = {
      {at("read", "docs/a.txt"), true},
      {at("read", "missing"), true},
      {at("thumb", "pic.png"), true},
      {at("stat", "docs/a.txt"), false},
      {at("list", "docs"), false},
      {"garbage", false},
  };
  for (const auto& c : cases) {
    ScriptTransport tr;
    // 1-based, so the very first Send fails.
    tr.failSendsFrom = 1;
    tr.Push(c.msg);
    tr.Push(at("stat", ""));
    auto err = Serve(tr, srv_, nullptr);
    EXPECT_EQ(tr.unread(), c.ends ? 1u : 0u) << c.msg;
    EXPECT_EQ(err.Is(core::kStreamClosed), !c.ends) << c.msg << ": " << err.text();
  }
}

TEST_F(ServeTest, ThumbAnswers) {
  namespace ti = thumb::testimg;
  auto png = ti::PngOf(ti::Solid(400, 300, ti::kRed));
  t_.file("pic.PNG", std::string(png.begin(), png.end()));
  // A few header bytes and no image; the expected answer is no_thumb.
  t_.file("heic.jpg", std::string("\0\0\0\x18" "ftypheic", 12));
  // Over the size limit: answered from the size alone, never read.
  {
    int fd = ::open(t_.at("huge.jpg").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Extends the empty file to 81 << 20 = 84934656 bytes without writing any data.
    ASSERT_EQ(::ftruncate(fd, 81 << 20), 0);
    ::close(fd);
  }
  struct Case {
    std::string rel;
    int64_t len;
    int wantW, wantH;  // 0: the error below
    const char* wantErr;
  } cases[] = {
      {"pic.PNG", 0, 256, 192, nullptr},
      {"pic.PNG", 100, 100, 75, nullptr},
      {"pic.PNG", 5000, 400, 300, nullptr},
      {"heic.jpg", 0, 0, 0, "no_thumb"},
      {"huge.jpg", 0, 0, 0, "too_big"},
      {"photo.jpg", 0, 0, 0, "no_thumb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    ScriptTransport tr;
    run(tr, {at("thumb", c.rel, ",\"len\":" + std::to_string(c.len))});
    auto j = core::ParseJson(tr.text(0));
    ASSERT_TRUE(j.ok());
    if (c.wantErr != nullptr) {
      EXPECT_EQ(tr.text(0), std::string(R"({"ok":false,"err":")") + c.wantErr + "\"}");
      EXPECT_EQ(tr.out.size(), 1u);
      continue;
    }
    ASSERT_EQ(tr.out.size(), 2u);
    // "n" announces the length of the binary JPEG message that follows.
    EXPECT_EQ((*j)["n"], tr.out[1].size());
    auto img = ti::DecodeJpeg(tr.out[1]);
    EXPECT_EQ(img.w, c.wantW);
    EXPECT_EQ(img.h, c.wantH);
  }
}

TEST_F(ServeTest, CatalogHooks) {
  filesrv::Entry hit{"a.txt", "docs/a.txt", false, 10, {}, "doc", kID};
  std::vector<std::tuple<std::string, int64_t, int64_t>> byCat;
  Catalog full;
  full.Search = [&](const core::Context&, const std::string& q) -> core::Result<std::vector<filesrv::Entry>> {
    // A plain error is answered "error", while kBadQuery is answered bad_request.
    if (q == "fail") return core::Error::New("db gone");
    if (q == "too long") return kBadQuery;
    return std::vector<filesrv::Entry>{hit};
  };
  full.Counts = []() -> core::Result<std::map<std::string, int64_t>> { return std::map<std::string, int64_t>{}; };
  full.ByCat = [&](const std::string& c, int64_t off, int64_t lim) -> core::Result<std::vector<filesrv::Entry>> {
    byCat.emplace_back(c, off, lim);
    return std::vector<filesrv::Entry>{};
  };
  // failing has no Search hook, so its search is answered unsupported even though a catalog is
  // present.
  Catalog failing;
  failing.Counts = []() -> core::Result<std::map<std::string, int64_t>> { return core::Error::New("x"); };
  failing.ByCat = [](const std::string&, int64_t, int64_t) -> core::Result<std::vector<filesrv::Entry>> {
    return core::Error::New("x");
  };

  struct Case {
    const Catalog* cat;
    std::string msg;
    std::string want;
  } cases[] = {
      {&full, R"({"op":"search","query":"fail"})", R"({"ok":false,"err":"error"})"},
      {&full, R"({"op":"search","query":"too long"})", R"({"ok":false,"err":"bad_request"})"},
      {&full, R"({"op":"counts"})", R"({"ok":true})"},
      {&full, R"({"op":"cat","cat":"photo","offset":400,"len":50})", R"({"ok":true})"},
      {&failing, R"({"op":"counts"})", R"({"ok":false,"err":"error"})"},
      {&failing, R"({"op":"cat","cat":"photo"})", R"({"ok":false,"err":"error"})"},
      {&failing, R"({"op":"search","query":"x"})", R"({"ok":false,"err":"unsupported"})"},
  };
  // Both sides are parsed and dumped, so key order and spacing cannot affect the comparison.
  for (const auto& c : cases) EXPECT_EQ(one(c.msg, c.cat).dump(), core::ParseJson(c.want)->dump()) << c.msg;
  // Only full's ByCat records calls. Its one call received the request's offset 400 and its len 50
  // as the limit.
  ASSERT_EQ(byCat.size(), 1u);
  EXPECT_EQ(byCat[0], std::make_tuple(std::string("photo"), int64_t{400}, int64_t{50}));

  auto found = one(R"({"op":"search","query":"abc"})", &full);
  ASSERT_EQ(found["entries"].size(), 1u);
  // A search answer carries each entry's folder id and category from the hook.
  EXPECT_EQ(found["entries"][0]["folder"], kID);
  EXPECT_EQ(found["entries"][0]["cat"], "doc");
}

// A search runs only as long as the phone is there to take its answer; a request the
// phone sends meanwhile waits its turn and the search goes on.
TEST_F(ServeTest, SearchEndsWhenThePhoneGoes) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool phoneLeaves;  // else it sends another request while the search runs
  };
  const Case cases[] = {{"phone closes its end", true}, {"phone asks for more", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::condition_variable cv;
    bool searching = false, stopped = false, release = false;
    Catalog cat;
    // Blocks until the test sets release or the context ends; OnDone wakes the wait when the phone
    // goes away.
    cat.Search = [&](const core::Context& ctx, const std::string&) -> core::Result<std::vector<filesrv::Entry>> {
      auto wake = ctx.OnDone([&] {
        std::lock_guard lk(mu);
        cv.notify_all();
      });
      std::unique_lock lk(mu);
      searching = true;
      cv.notify_all();
      // The 10s bound keeps a broken case from hanging the test.
      cv.wait_for(lk, 10s, [&] { return release || ctx.done(); });
      // Records whether the search ended because its context was cancelled rather than released.
      stopped = ctx.done();
      return std::vector<filesrv::Entry>{};
    };
    auto pipe = securechan::MakeMemoryPipe(0);
    // Serve runs on the computer end of the pipe in its own thread, and the phone end plays the
    // phone.
    StreamTransport computer(pipe.first, 1 << 20);
    StreamTransport phone(pipe.second, 1 << 20);
    std::thread serving([&] { (void)Serve(computer, srv_, &cat); });
    auto send = [&](std::string_view m) { return phone.Send({reinterpret_cast<const uint8_t*>(m.data()), m.size()}); };
    ASSERT_TRUE(send(R"({"op":"search","query":"x"})").ok());
    {
      std::unique_lock lk(mu);
      // Waits until the search has really started, so the next step happens while it runs.
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return searching; }));
    }
    if (tc.phoneLeaves) {
      (void)phone.Close();
      serving.join();
      std::lock_guard lk(mu);
      EXPECT_TRUE(stopped);
      continue;
    }
    // A second request during the search does not cancel it; once released, the answers arrive in
    // request order: first the empty search result, then the folder list.
    ASSERT_TRUE(send(R"({"op":"folders"})").ok());
    {
      std::lock_guard lk(mu);
      EXPECT_FALSE(stopped);
      release = true;
      cv.notify_all();
    }
    auto first = phone.Recv();
    auto second = phone.Recv();
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(std::string(first->begin(), first->end()), R"({"ok":true})");
    EXPECT_NE(std::string(second->begin(), second->end()).find("\"folders\""), std::string::npos);
    (void)phone.Close();
    serving.join();
    std::lock_guard lk(mu);
    EXPECT_FALSE(stopped);
  }
}

TEST_F(ServeTest, LargeAnswersStillGetOneResponse) {
  // 300 files with long names, far more than one 8192-byte message can list.
  for (int i = 0; i < 300; ++i) t_.file("many/file-with-a-rather-long-name-" + std::to_string(1000 + i) + ".txt", "x");
  constexpr std::size_t kMax = 8192;

  // "list" pages through the directory with offsets; every page fits the limit.
  std::vector<std::string> names;
  bool more = true;
  for (int guard = 0; more && guard < 300; ++guard) {
    ScriptTransport tr(kMax);
    // The offset is the number of names received so far; paging stops once an answer has no
    // "more".
    run(tr, {at("list", "many", ",\"offset\":" + std::to_string(names.size()))});
    ASSERT_EQ(tr.out.size(), 1u);
    auto j = core::ParseJson(tr.text(0));
    ASSERT_TRUE(j.ok());
    ASSERT_TRUE(j->contains("entries"));
    for (const auto& e : (*j)["entries"]) names.push_back(e["name"]);
    more = j->contains("more");
  }
  ASSERT_EQ(names.size(), 300u);
  // Names arrive in order 1000 to 1299, so paging neither skipped nor repeated any entry.
  for (int i = 0; i < 300; ++i) EXPECT_EQ(names[i], "file-with-a-rather-long-name-" + std::to_string(1000 + i) + ".txt");

  // Other answers that cannot fit say so.
  Catalog cat;
  cat.Search = [](const core::Context&, const std::string&) -> core::Result<std::vector<filesrv::Entry>> {
    // 100 entries with 500 bytes of names each cannot fit in 8192 bytes, so the answer is too_big
    // instead of a failed send.
    return std::vector<filesrv::Entry>(100, filesrv::Entry{std::string(200, 'n'), std::string(300, 'r'), false, 1, {}, "doc", kID});
  };
  ScriptTransport tr(kMax);
  run(tr, {R"({"op":"search","query":"n"})"}, &cat);
  ASSERT_EQ(tr.out.size(), 1u);
  EXPECT_EQ(tr.text(0), R"({"ok":false,"err":"too_big"})");
}

struct Changes {
  std::vector<std::vector<std::string>> changed;
  std::vector<std::vector<std::string>> trashed;
  // All three switches start on; tests change perms after calling catalog(), because the hook
  // reads it on each call.
  Perms perms{true, true, true};
  // The hooks capture this, so the Changes object must outlive the Catalog it returns.
  Catalog catalog() {
    Catalog c;
    c.Perms = [this] { return perms; };
    c.Changed = [this](const std::string& f, const std::vector<std::string>& rels) {
      EXPECT_EQ(f, kID);
      changed.push_back(rels);
    };
    c.Trashed = [this](const std::string& f, const std::string& rel, const std::string& path) {
      EXPECT_EQ(f, kID);
      trashed.push_back({rel, path});
    };
    return c;
  }
};

TEST_F(ServeTest, RenameAndDelete) {
  Changes ch;
  Catalog cat = ch.catalog();
  t_.file("docs/taken.txt", "t");

  // Renaming onto an existing name is answered exists, and the failure is logged.
  EXPECT_EQ(one(at("rename", "docs/a.txt", R"(,"name":"taken.txt")"), &cat).dump(), R"({"ok":false,"err":"exists"})");
  EXPECT_EQ(one(at("rename", "docs/a.txt", R"(,"name":"x/y")"), &cat)["err"], "bad_name");
  auto renamed = one(at("rename", "docs/a.txt", R"(,"name":"b.txt")"), &cat);
  EXPECT_EQ(renamed["entry"]["rel"], "docs/b.txt");
  EXPECT_TRUE(t_.exists("docs/b.txt"));
  ASSERT_EQ(ch.changed.size(), 1u);
  // Changed receives both the old and the new path.
  EXPECT_EQ(ch.changed[0], (std::vector<std::string>{"docs/a.txt", "docs/b.txt"}));

  EXPECT_EQ(one(at("delete", "docs/none"), &cat)["err"], "not_found");
  // Deleting "" (the folder root) is refused as not_allowed.
  EXPECT_EQ(one(at("delete", ""), &cat)["err"], "not_allowed");
  EXPECT_EQ(one(at("delete", "docs/b.txt"), &cat).dump(), R"({"ok":true})");
  EXPECT_FALSE(t_.exists("docs/b.txt"));
  ASSERT_EQ(ch.changed.size(), 2u);
  EXPECT_EQ(ch.changed[1], (std::vector<std::string>{"docs/b.txt"}));
  ASSERT_EQ(ch.trashed.size(), 1u);
  EXPECT_EQ(ch.trashed[0][0], "docs/b.txt");
  // The trash path is absolute inside the tree; cutting off the tree path and its separator lets
  // Tree read it back, showing the content survived.
  EXPECT_EQ(t_.read(ch.trashed[0][1].substr(t_.path().size() + 1)), "abcdefghij");

  // Only the four failed requests were logged; the successful rename and delete added no lines.
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        R"(pliki: zmiana nazwy "docs/a.txt" → "taken.txt": )" + filesrv::ErrExists.text(),
                        R"(pliki: zmiana nazwy "docs/a.txt" → "x/y": )" + filesrv::ErrBadName.text(),
                        R"(pliki: usuwanie "docs/none": )" + filesrv::ErrNotFound.text(),
                        R"(pliki: usuwanie "": )" + filesrv::ErrNotAllowed.text(),
                    }));
}

TEST_F(ServeTest, RefusedBySettingsLogsOnceAndChangesNothing) {
  Changes ch;
  // Delete off, Rename off, Upload on; each refusal logs the switches in FormatPerms form.
  ch.perms = {false, false, true};
  Catalog cat = ch.catalog();
  EXPECT_EQ(one(at("rename", "docs/a.txt", R"(,"name":"b.txt")"), &cat)["err"], "not_allowed");
  EXPECT_EQ(one(at("delete", "docs/a.txt"), &cat)["err"], "not_allowed");
  EXPECT_TRUE(t_.exists("docs/a.txt"));
  EXPECT_FALSE(t_.exists("docs/b.txt"));
  // A refused change calls no hook.
  EXPECT_TRUE(ch.changed.empty());
  EXPECT_EQ(logs(), (std::vector<std::string>{
                        R"(pliki: zmiana nazwy "docs/a.txt" odrzucona – wyłączone w ustawieniach ({Delete:false Rename:false Upload:true}))",
                        R"(pliki: usuwanie "docs/a.txt" odrzucone – wyłączone w ustawieniach ({Delete:false Rename:false Upload:true}))",
                    }));
}

TEST_F(ServeTest, PutInChunks) {
  Changes ch;
  Catalog cat = ch.catalog();
  ScriptTransport tr;
  // Each put with len above 0 must be followed by a chunk message of exactly len bytes; final with
  // len 0 sends no chunk.
  auto put = [](int64_t off, std::size_t len, bool fin) {
    return at("put", "docs", R"(,"name":"up.txt","offset":)" + std::to_string(off) + ",\"len\":" + std::to_string(len) +
                                 (fin ? ",\"final\":true" : ""));
  };
  // "abc" at offset 0, "de" at 3, then final at 5. The final answer carries the entry with size 5,
  // and Changed fires only once, after the final request.
  run(tr, {put(0, 3, false), "abc", put(3, 2, false), "de", put(5, 0, true)}, &cat);
  ASSERT_EQ(tr.out.size(), 3u);
  EXPECT_EQ(tr.text(0), R"({"ok":true})");
  EXPECT_EQ(tr.text(1), R"({"ok":true})");
  auto fin = core::ParseJson(tr.text(2));
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ((*fin)["entry"]["rel"], "docs/up.txt");
  EXPECT_EQ((*fin)["entry"]["size"], 5);
  EXPECT_EQ(t_.read("docs/up.txt"), "abcde");
  ASSERT_EQ(ch.changed.size(), 1u);
  EXPECT_EQ(ch.changed[0], (std::vector<std::string>{"docs/up.txt"}));

  // A chunk at the wrong offset is refused and logged.
  ScriptTransport bad;
  // Offset 7 does not match what the server expects, so the answer is "error"; this is the only
  // log line, because the upload above logged nothing.
  run(bad, {put(7, 1, false), "x"}, &cat);
  EXPECT_EQ(bad.text(0), R"({"ok":false,"err":"error"})");
  ASSERT_EQ(logs().size(), 1u);
  EXPECT_EQ(logs()[0].rfind(R"(pliki: zapis "up.txt" w "docs": )", 0), 0u) << logs()[0];
}

TEST_F(ServeTest, PutProtocolViolations) {
  Changes ch;
  Catalog cat = ch.catalog();
  // Uploads are off, yet the chunk checks still apply. In the first case, len 262145 is
  // kMaxChunk+1 and gives kChunkTooLarge; in the next two, len 11 and len 9 do not match the
  // 10-byte chunk and give kBadChunk. Each of these ends Serve with no answer, so the trailing
  // stat is never served.
  ch.perms.Upload = false;
  const std::string chunk(10, 'c');
  struct Case {
    std::vector<std::string> msgs;
    const core::Error* wantEnd;  // nullptr: the stream's end
    std::vector<std::string> wantOut;
  } cases[] = {
      {{at("put", "docs", R"(,"name":"n","len":262145)"), chunk, at("stat", "")}, &kChunkTooLarge, {}},
      {{at("put", "docs", R"(,"name":"n","len":11)"), chunk, at("stat", "")}, &kBadChunk, {}},
      {{at("put", "docs", R"(,"name":"n","len":9)"), chunk, at("stat", "")}, &kBadChunk, {}},
      // Refused uploads still consume their chunk: the next message is read as a request.
      {{at("put", "docs", R"(,"name":"n","len":10)"), chunk, R"({"op":"x"})"},
       nullptr,
       {R"({"ok":false,"err":"not_allowed"})", R"({"ok":false,"err":"bad_request"})"}},
  };
  for (const auto& c : cases) {
    ScriptTransport tr;
    auto err = run(tr, c.msgs, &cat);
    EXPECT_TRUE(err.Is(c.wantEnd ? *c.wantEnd : core::kStreamClosed)) << err.text();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < tr.out.size(); ++i) out.push_back(tr.text(i));
    EXPECT_EQ(out, c.wantOut);
  }
  // No case created the upload target.
  EXPECT_FALSE(t_.exists("docs/n"));
}

// ErrCode finds a file-server kind through any depth of wrapping. ErrBadRequest and errno errors
// both map to "error".
TEST(ErrCode, WrappedKindsAndOthers) {
  struct Case {
    core::Error err;
    const char* want;
  } cases[] = {
      {filesrv::ErrNoFolder, "no_folder"},
      {core::Error::Wrap("ctx", filesrv::ErrOutside), "outside"},
      {filesrv::ErrNotFound, "not_found"},
      {filesrv::ErrIsDir, "is_dir"},
      {filesrv::ErrReadOnly, "read_only"},
      {filesrv::ErrNotAllowed, "not_allowed"},
      {filesrv::ErrBadName, "bad_name"},
      {filesrv::ErrExists, "exists"},
      {core::Error::Wrap("a", core::Error::Wrap("b", filesrv::ErrDiskFull)), "disk_full"},
      {filesrv::ErrAccessDenied, "access_denied"},
      {filesrv::ErrBadRequest, "error"},
      {core::ErrnoError(EIO), "error"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrCode(c.err), c.want) << c.err.text();
}

TEST(Allowed, ReadsTheHookEveryTime) {
  EXPECT_FALSE(Allowed(nullptr, Change::Delete));
  Catalog noHook;
  EXPECT_FALSE(Allowed(&noHook, Change::Upload));
  Perms p{true, false, true};
  Catalog c;
  c.Perms = [&] { return p; };
  // Allowed calls the Perms hook on every check, so the change to p below is seen at once.
  EXPECT_TRUE(Allowed(&c, Change::Delete));
  EXPECT_FALSE(Allowed(&c, Change::Rename));
  EXPECT_TRUE(Allowed(&c, Change::Upload));
  p.Rename = true;
  EXPECT_TRUE(Allowed(&c, Change::Rename));
}

}  // namespace
}  // namespace qmh::fileproto
