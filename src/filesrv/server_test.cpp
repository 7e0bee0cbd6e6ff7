/*
 * Runs the file server against a real temporary tree that holds plain files, odd names, hidden
 * entries, trash, a part file, links inside and out and a FIFO, with a second tree as the world
 * outside the shared folder. Table tests pin the exact error List, Stat and Open give for each
 * path. The afterResolve hook lets a test swap a directory for a link between resolve and the
 * second open, and a threaded test races such swaps against reads. retryDenied is driven directly
 * with a step that fails a set number of times.
 */
#include "filesrv/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "filesrv/paths.h"
#include "filesrv/testing.h"

namespace qmh::filesrv {
namespace {

using testing::Tree;

// Any fixed ID works; Server only looks it up in its folder map.
constexpr const char* kID = "11111111-2222-3333-4444-555555555555";

// Reads 4 KiB at a time until a zero-length read or an error; an error just ends the text, so it
// shows up as a short result in the comparison.
std::string readAll(File& f) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = f.Read(buf);
    if (!n.ok() || *n == 0) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

// A shared folder with every kind of entry a phone must or must not reach, and a
// folder outside it.
class Shared : public ::testing::Test {
 protected:
  // out_ holds a file no path may reach. The names with a colon, a trailing dot and a trailing
  // space must behave as ordinary names. linkout and filelink point outside, linkin points to a
  // directory inside, and inlink.txt is a relative link within docs.
  void SetUp() override {
    out_.file("secret.txt", "OUTSIDE");
    t_.file("docs/a.txt", "A");
    t_.file("docs/B.txt", "BB");
    t_.dir("docs/empty");
    t_.file("photo.JPG", "jpeg");
    t_.file("a:b.txt", "colon");
    t_.file("trail.", "dot");
    t_.file("blank ", "blank");
    t_.file(".hidden/file.txt", "h");
    t_.file(".hiddenfile", "h");
    t_.file(".Quillmere-kosz/2024-01-01_000000/x", "trash");
    t_.file("up.qmhpart", "part");
    t_.link("linkout", out_.path());
    t_.link("linkin", "docs");
    t_.link("filelink", out_.at("secret.txt"));
    t_.link("devlink", "/dev/null");
    t_.link("docs/inlink.txt", "a.txt");
    // A FIFO with no writer: opening it for reading would block, so a test that finishes shows it
    // was never opened.
    ASSERT_EQ(::mkfifo(t_.at("fifo").c_str(), 0644), 0);
    // A short wait keeps each permission case to about 50 ms.
    srv_.limits.deniedStep = std::chrono::milliseconds(1);
    srv_.limits.deniedWait = std::chrono::milliseconds(50);
  }

  Tree out_;
  Tree t_;
  // Declared after the trees, so t_.path() is already set when the server is built. The hook
  // lowercases the extension, so photo.JPG falls under "photo".
  Server srv_ = Server::New({Folder{kID, t_.path(), "Dom", false}},
                            [](std::string_view ext) { return lowerText(ext) == "jpg" ? "photo" : "other"; });
};

// Two folders share ID "1", and only the later one, "gamma", survives. The sort ignores case, so
// "Alpha" comes first.
TEST_F(Shared, FoldersSortedByLowerName) {
  auto s = Server::New({Folder{"1", "/a", "beta", false}, Folder{"2", "/b", "Alpha", true},
                        Folder{"1", "/c", "gamma", false}});
  auto f = s.Folders();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], (FolderInfo{"2", "Alpha", true}));
  EXPECT_EQ(f[1], (FolderInfo{"1", "gamma", false}));  // the later "1" replaced the earlier
}

// Only plain files and directories that are neither hidden nor part files are listed. docs comes
// first as the only directory, and the rest sort by lowercased name: "a:b.txt", "blank ",
// "photo.JPG", "trail.".
TEST_F(Shared, ListRootShowsOnlyPlainEntries) {
  auto l = srv_.List(kID, "");
  ASSERT_TRUE(l.ok()) << l.error().text();
  std::vector<std::string> names;
  for (const auto& e : *l) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"docs", "a:b.txt", "blank ", "photo.JPG", "trail."}));
  EXPECT_TRUE((*l)[0].IsDir);
  // Directories carry no category.
  EXPECT_EQ((*l)[0].Cat, "");
  EXPECT_EQ((*l)[3].Cat, "photo");
  EXPECT_EQ((*l)[3].Rel, "photo.JPG");
  EXPECT_EQ((*l)[3].Size, 4);
}

// The expected results show that a trailing backslash and leading ".." elements are cleaned away
// and that a tab is refused as outside. "linkin" alone is not found because List refuses a final
// link, while "linkin/empty" has a link mid-path and is therefore outside.
TEST_F(Shared, ListTable) {
  struct Case {
    const char* rel;
    std::vector<std::string> rels;  // when ok
    const core::Error* err;
  };
  const Case cases[] = {
      {"docs", {"docs/empty", "docs/a.txt", "docs/B.txt"}, nullptr},
      {"docs\\", {"docs/empty", "docs/a.txt", "docs/B.txt"}, nullptr},
      {"docs/empty", {}, nullptr},
      {"../../docs", {"docs/empty", "docs/a.txt", "docs/B.txt"}, nullptr},
      {"missing", {}, &ErrNotFound},
      {".hidden", {}, &ErrNotFound},
      {".Quillmere-kosz", {}, &ErrNotFound},
      {"linkout", {}, &ErrNotFound},
      {"linkin", {}, &ErrNotFound},
      {"linkout/", {}, &ErrNotFound},
      {"linkin/empty", {}, &ErrOutside},
      {"a\tb", {}, &ErrOutside},
  };
  for (const auto& c : cases) {
    auto l = srv_.List(kID, c.rel);
    if (c.err == nullptr) {
      ASSERT_TRUE(l.ok()) << c.rel << ": " << l.error().text();
      std::vector<std::string> rels;
      for (const auto& e : *l) rels.push_back(e.Rel);
      EXPECT_EQ(rels, c.rels) << c.rel;
    } else {
      ASSERT_FALSE(l.ok()) << c.rel;
      EXPECT_EQ(l.error(), *c.err) << c.rel << ": " << l.error().text();
    }
  }
  // A file is no directory: the directory read's own error.
  auto f = srv_.List(kID, "photo.JPG");
  ASSERT_FALSE(f.ok());
  // ENOTDIR is not one of the errors List maps, so it comes back unchanged.
  EXPECT_TRUE(HasErrno(f.error(), ENOTDIR)) << f.error().text();
  // An unknown folder ID fails before any disk access.
  EXPECT_EQ(srv_.List("nope", "").error(), ErrNoFolder);
}

TEST_F(Shared, StatTable) {
  struct Case {
    const char* rel;
    const char* name;  // when ok
    bool isDir;
    const core::Error* err;
  };
  // Stat names the root after the last element of the temporary folder's path.
  const std::string rootName = t_.path().substr(t_.path().rfind('/') + 1);
  const Case cases[] = {
      {"", rootName.c_str(), true, nullptr},
      {"/", rootName.c_str(), true, nullptr},
      {"docs", "docs", true, nullptr},
      {"docs/a.txt", "a.txt", false, nullptr},
      {"a:b.txt", "a:b.txt", false, nullptr},
      {"trail.", "trail.", false, nullptr},
      {"blank ", "blank ", false, nullptr},
      {"docs/missing", nullptr, false, &ErrNotFound},
      {".hidden/file.txt", nullptr, false, &ErrNotFound},
      {".hiddenfile", nullptr, false, &ErrNotFound},
      {"up.qmhpart", nullptr, false, &ErrNotFound},
      {".Quillmere-kosz/2024-01-01_000000/x", nullptr, false, &ErrNotFound},
      {"linkout", nullptr, false, &ErrNotFound},
      {"linkout/secret.txt", nullptr, false, &ErrOutside},
      {"linkin", nullptr, false, &ErrNotFound},
      {"linkin/a.txt", nullptr, false, &ErrOutside},
      {"docs/inlink.txt", nullptr, false, &ErrNotFound},
      {"filelink", nullptr, false, &ErrNotFound},
      {"devlink", nullptr, false, &ErrNotFound},
      {"fifo", nullptr, false, &ErrNotFound},
      {"photo.JPG/x", nullptr, false, &ErrNotFound},
      {"../outside", nullptr, false, &ErrNotFound},
  };
  for (const auto& c : cases) {
    auto e = srv_.Stat(kID, c.rel);
    if (c.err == nullptr) {
      ASSERT_TRUE(e.ok()) << c.rel << ": " << e.error().text();
      EXPECT_EQ(e->Name, c.name) << c.rel;
      EXPECT_EQ(e->IsDir, c.isDir) << c.rel;
      // Rel is compared with the cleaned form, so "/" must come back as the empty root path.
      EXPECT_EQ(e->Rel, CleanRelText(c.rel)) << c.rel;
    } else {
      ASSERT_FALSE(e.ok()) << c.rel;
      EXPECT_EQ(e.error(), *c.err) << c.rel << ": " << e.error().text();
    }
  }
  // An embedded NUL is refused as outside rather than cut down to "a".
  EXPECT_EQ(srv_.Stat(kID, std::string("a\0b", 3)).error(), ErrOutside);
}

// Each success is read, checked against Size, rewound with Seek(0) and read again. "/etc/passwd"
// and the parent walk resolve inside the folder, where no such file exists, and "" is the root
// directory.
TEST_F(Shared, OpenTable) {
  struct Case {
    const char* rel;
    const char* content;  // when ok
    const core::Error* err;
  };
  const Case cases[] = {
      {"docs/a.txt", "A", nullptr},
      {"docs\\B.txt", "BB", nullptr},
      {"a:b.txt", "colon", nullptr},
      {"docs", nullptr, &ErrIsDir},
      {"", nullptr, &ErrIsDir},
      {"fifo", nullptr, &ErrNotFound},
      {"devlink", nullptr, &ErrNotFound},
      {"filelink", nullptr, &ErrNotFound},
      {"linkout/secret.txt", nullptr, &ErrOutside},
      {"docs/inlink.txt", nullptr, &ErrNotFound},
      {"up.qmhpart", nullptr, &ErrNotFound},
      {".hidden/file.txt", nullptr, &ErrNotFound},
      {"/etc/passwd", nullptr, &ErrNotFound},
      {"../../../../etc/passwd", nullptr, &ErrNotFound},
  };
  for (const auto& c : cases) {
    auto o = srv_.Open(kID, c.rel);
    if (c.err == nullptr) {
      ASSERT_TRUE(o.ok()) << c.rel << ": " << o.error().text();
      EXPECT_EQ(readAll(o->file), c.content) << c.rel;
      EXPECT_EQ(o->entry.Size, static_cast<int64_t>(std::string(c.content).size()));
      ASSERT_FALSE(o->file.Seek(0));
      EXPECT_EQ(readAll(o->file), c.content) << c.rel << " after seek";
    } else {
      ASSERT_FALSE(o.ok()) << c.rel;
      EXPECT_EQ(o.error(), *c.err) << c.rel << ": " << o.error().text();
    }
  }
}

// mknod of a character device needs privileges, so the test skips without them. OnDenied counts
// its calls, and zero calls show that neither the device nor the directory reached the retry path.
TEST_F(Shared, SpecialFilesNeverOpened) {
  // A device node inside the folder (root only): refused like the FIFO, without an open.
  if (::mknod(t_.at("null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "no mknod";
  std::atomic<int> denied{0};
  srv_.OnDenied = [&](const std::string&) { return ++denied, true; };
  EXPECT_EQ(srv_.Open(kID, "null").error(), ErrNotFound);
  EXPECT_EQ(srv_.Stat(kID, "null").error(), ErrNotFound);
  EXPECT_EQ(srv_.Open(kID, "docs").error(), ErrIsDir);
  EXPECT_EQ(denied.load(), 0);
}

// Between the check and the open, the directory turns into a link to "/": the open
// must not follow it.
TEST_F(Shared, SwapAfterCheckIsRefused) {
  // d holds files named like system files, so reading through a link to "/" would give other
  // content.
  t_.file("d/etc/passwd", "inside");
  t_.file("d/etc/hostname", "inside");
  bool swapped = false;
  // The hook runs once per armed swap. It moves d aside and puts a link to "/" in its place after
  // resolve has already pinned the real directory.
  srv_.limits.afterResolve = [&](const std::string&) {
    if (swapped) return;
    swapped = true;
    std::filesystem::rename(t_.at("d"), t_.at("d.real"));
    ASSERT_EQ(::symlink("/", t_.at("d").c_str()), 0);
  };
  // Puts the real directory back and re-arms the hook for the next call.
  auto restore = [&] {
    ::unlink(t_.at("d").c_str());
    std::filesystem::rename(t_.at("d.real"), t_.at("d"));
    swapped = false;
  };

  auto o = srv_.Open(kID, "d/etc/passwd");
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(o.ok());
  if (!o.ok()) {
    // Either error is accepted: the second open may fail on the link, or the descriptor check may
    // catch it.
    EXPECT_TRUE(o.error() == ErrNotFound || o.error() == ErrOutside) << o.error().text();
  }
  restore();

  auto l = srv_.List(kID, "d/etc");
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(l.ok()) << "listed " << l->size() << " entries through the link";
  EXPECT_TRUE(l.error() == ErrNotFound || l.error() == ErrOutside) << l.error().text();
  restore();

  // Here d itself, the last element, becomes a link, so the directory open must fail.
  auto ld = srv_.List(kID, "d");
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(ld.ok());
  restore();
}

// A zero step with a 30 ms wait makes the loop spin. "granted after a few tries" starts from
// EPERM, which also counts as a permission error, fails three retries, then succeeds with one
// OnDenied call. "other error while waiting" ends with ENOENT returned unchanged.
TEST(RetryDenied, Table) {
  const auto eacces = core::ErrnoError("open", EACCES);
  const auto eperm = core::ErrnoError("open", EPERM);
  const auto enoent = core::ErrnoError("open", ENOENT);
  struct Case {
    const char* name;
    core::Error err;
    bool hook;           // OnDenied set
    bool answer;         // its answer
    int deniedBefore;    // retries that still fail with EACCES
    core::Error later;   // what comes after those (empty: success)
    const core::Error* want;  // nullptr: success; &enoent etc.
    int wantCalls;       // OnDenied calls
  };
  const core::Error none;
  const Case cases[] = {
      {"not a permission error", enoent, true, true, 0, none, &enoent, 0},
      {"no hook", eacces, false, false, 0, none, &ErrAccessDenied, 0},
      {"hook says no", eacces, true, false, 0, none, &ErrAccessDenied, 1},
      {"granted at once", eacces, true, true, 0, none, nullptr, 1},
      {"granted after a few tries", eperm, true, true, 3, none, nullptr, 1},
      {"other error while waiting", eacces, true, true, 1, enoent, &enoent, 1},
      {"never granted", eacces, true, true, 1 << 30, none, &ErrAccessDenied, 1},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so hooks and limits do not leak between cases.
    auto s = Server::New({});
    s.limits.deniedStep = std::chrono::milliseconds(0);
    s.limits.deniedWait = std::chrono::milliseconds(30);
    int calls = 0;
    if (c.hook) {
      s.OnDenied = [&](const std::string& p) {
        EXPECT_EQ(p, "/x/y");
        ++calls;
        return c.answer;
      };
    }
    int left = c.deniedBefore;
    // Fails with EACCES deniedBefore times, then returns later, whatever that case set.
    core::Error got = s.retryDenied("/x/y", c.err, [&]() -> core::Error {
      if (left > 0) {
        --left;
        return eacces;
      }
      return c.later;
    });
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.name << ": " << got.text();
    } else {
      EXPECT_EQ(got, *c.want) << c.name << ": " << got.text();
    }
    EXPECT_EQ(calls, c.wantCalls) << c.name;
  }
}

// One thread keeps swapping a directory for a link to "/" or to a folder outside;
// others list, stat and read through it. Nothing outside is ever seen.
TEST_F(Shared, RaceWithSwappingDirectory) {
  // The outside tree has an inner.txt with different content and a file found only there, so a
  // listing, stat or read through the link would show.
  t_.file("d/inner.txt", "inside");
  t_.file("d/etc/hostname", "inside");
  out_.file("inner.txt", "OUTSIDE");
  out_.file("only-outside.txt", "OUTSIDE");
  std::atomic<bool> stop{false};
  // Each round moves d aside, puts a link in its place, alternately to "/" and to out_, then
  // removes the link and restores d. A failed rename just starts the next round.
  std::thread swapper([&] {
    const std::string d = t_.at("d"), real = t_.at("d.real");
    for (int i = 0; !stop.load(); ++i) {
      if (::rename(d.c_str(), real.c_str()) != 0) continue;
      (void)::symlink(i % 2 == 0 ? "/" : out_.path().c_str(), d.c_str());
      ::unlink(d.c_str());
      (void)::rename(real.c_str(), d.c_str());
    }
  });
  int okReads = 0;
  // Failures during a swap are fine; only a success that shows outside content fails the test.
  for (int i = 0; i < 3000; ++i) {
    if (auto l = srv_.List(kID, "d"); l.ok()) {
      for (const auto& e : *l) {
        ASSERT_TRUE(e.Name == "inner.txt" || e.Name == "etc") << "listed " << e.Name;
      }
    }
    if (auto s = srv_.Stat(kID, "d/only-outside.txt"); s.ok()) FAIL() << "stat reached outside";
    if (auto s = srv_.Stat(kID, "d/etc/passwd"); s.ok()) FAIL() << "stat reached /etc";
    if (auto o = srv_.Open(kID, "d/inner.txt"); o.ok()) {
      ASSERT_EQ(readAll(o->file), "inside");
      ++okReads;
    }
    if (auto o = srv_.Open(kID, "d/etc/hostname"); o.ok()) {
      ASSERT_EQ(readAll(o->file), "inside");
    }
  }
  // Stops and joins before the trees are destroyed, so the swapper never works on a removed
  // directory.
  stop = true;
  swapper.join();
  (void)okReads;  // how many reads won the race does not matter
}

}  // namespace
}  // namespace qmh::filesrv
