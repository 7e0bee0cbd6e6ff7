/*
 * Tests Walk on real temporary trees: which entries it reports and in what order, which start
 * paths find anything, the size, time and name of each file, and how cancellation, callback
 * errors, a missing root and an unreadable directory shape the result.
 */
#include "index/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "index/scan_testing.h"

namespace qmh::index {
namespace {

namespace fs = std::filesystem;
using core::Context;
using core::Error;

// Collects the relative paths a walk reports and, when `err` is given, passes back the error the
// walk ended with.
std::vector<std::string> walk(const std::string& root, std::string_view rel, Error* err = nullptr) {
  std::vector<std::string> got;
  Error e = Walk(Context::Background(), root, rel, [&](Found&& f) {
    got.push_back(f.rel);
    return Error();
  });
  if (err != nullptr) *err = e;
  return got;
}

TEST(Walk, WhatIsVisitedAndInWhichOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> make;  // "…/" makes a directory; "@link -> target"; "|fifo"
    std::string start;
    std::vector<std::string> want;
  };
  // In the first case "empty/" adds nothing, "a/b/c.txt" comes before "a/z.txt" because "b" sorts
  // before "z.txt", and the whole subtree of "a" comes before "a0.txt". The skip case keeps
  // "~report.docx" and "re$port.txt" while leaving out "~$report.docx" and both letter cases of
  // ".qmhpart" names.
  const Case cases[] = {
      {"depth-first, byte order of names",
       {"b.txt", "a/z.txt", "a/b/c.txt", "a0.txt", "A.txt", "ą.txt", "empty/"},
       "",
       {"A.txt", "a/b/c.txt", "a/z.txt", "a0.txt", "b.txt", "ą.txt"}},
      {"skipped names and everything below skipped directories",
       {"~$report.docx", "Thumbs.db", "desktop.ini", "$RECYCLE.BIN/x.txt", ".hidden.txt", ".git/config",
        ".Quillmere-kosz/a.jpg", ".QUILLMERE-KOSZ/b.jpg", "up.jpg.qmhpart", "UP.JPG.QMHPART", "ok.txt",
        "dir/DESKTOP.INI", "dir/ok2.txt", "dir/.cache/x.txt", "~report.docx", "re$port.txt"},
       "",
       {"dir/ok2.txt", "ok.txt", "re$port.txt", "~report.docx"}},
      {"links and special files are left out, never followed",
       {"real.txt", "target/in.txt", "@to-file -> real.txt", "@to-dir -> target", "@dangling -> nowhere", "|pipe"},
       "",
       {"real.txt", "target/in.txt"}},
      {"a subtree", {"a/b/c.txt", "a/z.txt", "a0.txt", "b/a/x.txt"}, "a", {"a/b/c.txt", "a/z.txt"}},
      {"a deeper subtree", {"a/b/c.txt", "a/z.txt"}, "a/b", {"a/b/c.txt"}},
      {"a start reached through a link finds nothing", {"target/in.txt", "@lnk -> target"}, "lnk", {}},
      {"a start below a link finds nothing", {"target/sub/in.txt", "@lnk -> target"}, "lnk/sub", {}},
      {"a missing start finds nothing", {"a.txt"}, "nope", {}},
      {"a start that is a file finds nothing", {"a.txt"}, "a.txt", {}},
      {"a parent element is refused", {"a/x.txt", "b/y.txt"}, "a/../b", {}},
  };
  // Each case builds its tree in a fresh temporary directory, so no case sees another's files.
  for (const auto& c : cases) {
    testing::TempDir dir;
    for (const auto& m : c.make) {
      // For "@to-dir -> target", arrow is 7, so the link is named "to-dir" and points at "target",
      // the text after the four characters " -> ".
      if (m.starts_with("@")) {
        const auto arrow = m.find(" -> ");
        fs::create_symlink(m.substr(arrow + 4), dir.at(m.substr(1, arrow - 1)));
      } else if (m.starts_with("|")) {
        ASSERT_EQ(::mkfifo(dir.at(m.substr(1)).c_str(), 0600), 0);
      } else {
        testing::make(dir.path(), m);
      }
    }
    Error err;
    EXPECT_EQ(walk(dir.path(), c.start, &err), c.want) << c.name;
    // Every case, including refused, missing or linked starts, expects no error, because what
    // cannot be opened is passed over rather than reported.
    EXPECT_FALSE(err) << c.name << ": " << err.text();
  }
}

TEST(Walk, ReportsSizeTimeAndName) {
  testing::TempDir dir;
  // "Zdjęcia/morze.JPG" is reported before "stary.txt" because the byte 'Z' sorts before 's'.
  testing::make(dir.path(), "Zdjęcia/morze.JPG", 1234, 1700000000);
  // -86400 is one day before 1970, checking that mtime stays signed.
  testing::make(dir.path(), "stary.txt", 0, -86400);  // before 1970
  std::vector<Found> got;
  ASSERT_FALSE(Walk(Context::Background(), dir.path(), "", [&](Found&& f) {
    got.push_back(std::move(f));
    return Error();
  }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].rel, "Zdjęcia/morze.JPG");
  EXPECT_EQ(got[0].name(), "morze.JPG");
  EXPECT_EQ(got[0].size, 1234);
  EXPECT_EQ(got[0].mtime, 1700000000);
  EXPECT_EQ(got[1].name(), "stary.txt");
  EXPECT_EQ(got[1].size, 0);
  EXPECT_EQ(got[1].mtime, -86400);
}

TEST(Walk, AMissingRootFindsNothing) {
  testing::TempDir dir;
  Error err;
  EXPECT_TRUE(walk(dir.at("gone"), "", &err).empty());
  EXPECT_FALSE(err);
}

TEST(Walk, StopSignalAndCallbackErrorsEndIt) {
  testing::TempDir dir;
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) testing::make(dir.path(), f);

  // Cancelled before the walk begins: the stop check before the first entry returns kCanceled and
  // the callback never runs.
  auto [stopped, cancel] = Context::WithCancel(Context::Background());
  cancel();
  int seen = 0;
  Error err = Walk(stopped, dir.path(), "", [&](Found&&) {
    ++seen;
    return Error();
  });
  EXPECT_TRUE(err.Is(core::kCanceled)) << err.text();
  EXPECT_EQ(seen, 0);

  const Error mine = Error::New("dosyć");
  seen = 0;
  // The callback's own error ends the walk at the first file, and that same error is returned.
  err = Walk(Context::Background(), dir.path(), "", [&](Found&&) {
    ++seen;
    return mine;
  });
  EXPECT_TRUE(err.Is(mine));
  EXPECT_EQ(seen, 1);
}

// A directory the walk cannot read is passed over with its subtree; the rest is found.
TEST(Walk, AnUnreadableDirectoryIsPassedOver) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  testing::TempDir dir;
  testing::make(dir.path(), "closed/x.txt");
  testing::make(dir.path(), "open/y.txt");
  // With no permissions, the "closed" directory cannot be opened or listed, so it is passed over
  // with its subtree while "open/y.txt" is still found.
  ASSERT_EQ(::chmod(dir.at("closed").c_str(), 0), 0);
  EXPECT_EQ(walk(dir.path(), ""), std::vector<std::string>{"open/y.txt"});
  ::chmod(dir.at("closed").c_str(), 0700);
}

}  // namespace
}  // namespace qmh::index
