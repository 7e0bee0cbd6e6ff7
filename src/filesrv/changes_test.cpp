/*
 * Tests for the server's writing operations, Delete, Rename and PutChunk, run against a writable
 * tree and a read-only tree, with a third tree standing for everything outside. The fixture's
 * limits hooks let tests fake the free space, or change the disk between resolving a path and
 * acting on it. Most tests finish by checking that the outside tree keeps its names and bytes.
 * Several tables run their cases in order on shared state, so a case may depend on what an earlier
 * one left behind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <filesystem>
#include <thread>

#include "core/utf8.h"
#include "filesrv/paths.h"
#include "filesrv/server.h"
#include "filesrv/testing.h"

namespace qmh::filesrv {
namespace {

using testing::Tree;

// Folder IDs of the writable share and the read-only share that the fixture builds.
constexpr const char* kID = "rw";
constexpr const char* kRO = "ro";

// Views the string's bytes without copying, so the string must outlive the call that uses the
// span.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The names are sorted so comparisons do not depend on the order in which the directory is read.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Changes : public ::testing::Test {
 protected:
  // "link" points at the outside tree and "up" starts empty. The free-space hook replaces the
  // statvfs query with free_, which a test may change between calls.
  void SetUp() override {
    out_.file("victim.txt", "OUTSIDE");
    t_.file("a/a.txt", "1");
    t_.file("b/a.txt", "2");
    t_.file("dir/inner/deep.txt", "deep");
    t_.file("Photo.JPG", "jpeg");
    t_.file("other.txt", "o");
    t_.link("link", out_.path());
    t_.dir("up");
    ro_.file("f.txt", "ro");
    srv_.limits.freeBytes = [this](int) { return free_; };
  }

  // Returns the path of the single batch under the trash, or empty when there are several, which
  // happens when deletions fall into different seconds.
  std::string trashBatch() const {
    auto names = namesIn(t_.at(".Quillmere-kosz"));
    return names.size() == 1 ? t_.at(".Quillmere-kosz/" + names[0]) : std::string();
  }

  Tree out_, t_, ro_;
  // 8 GiB, so uploads pass the free-space check unless a test lowers it.
  std::optional<uint64_t> free_ = uint64_t{8} << 30;
  // Declared after the trees, so their paths exist when the server is built.
  Server srv_ = Server::New({Folder{kID, t_.path(), "rw", false}, Folder{kRO, ro_.path(), "ro", true}});
};

TEST_F(Changes, DeleteTwoSameNamesIntoOneBatch) {
  // Both deletions must fall into the same second; retry when a second boundary split them.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt starts from an empty trash and recreates both files.
    std::filesystem::remove_all(t_.at(".Quillmere-kosz"));
    t_.file("a/a.txt", "1");
    t_.file("b/a.txt", "2");
    auto p1 = srv_.Delete(kID, "a/a.txt");
    // The backslash form names b/a.txt, as the list line checked below shows.
    auto p2 = srv_.Delete(kID, "b\\a.txt");
    ASSERT_TRUE(p1.ok()) << p1.error().text();
    ASSERT_TRUE(p2.ok()) << p2.error().text();
    const std::string batch = trashBatch();
    if (batch.empty()) continue;
    EXPECT_EQ(*p1, batch + "/a.txt");
    // The batch already holds a.txt, so the second item takes the first free name with a counter
    // prefix: 2_a.txt.
    EXPECT_EQ(*p2, batch + "/2_a.txt");
    EXPECT_EQ(namesIn(batch), (std::vector<std::string>{".qmh-items", "2_a.txt", "a.txt"}));
    std::ifstream items(batch + "/.qmh-items");
    std::string text((std::istreambuf_iterator<char>(items)), std::istreambuf_iterator<char>());
    // There is one line per item: the name in the batch, a tab, then the path relative to the
    // share.
    EXPECT_EQ(text, "a.txt\ta/a.txt\n2_a.txt\tb/a.txt\n");
    EXPECT_FALSE(t_.exists("a/a.txt"));
    EXPECT_FALSE(t_.exists("b/a.txt"));
    // The batch name is the local time stamp YYYY-MM-DD_HHMMSS.
    const std::string stamp = batch.substr(batch.rfind('/') + 1);
    // The format %Y-%m-%d_%H%M%S gives 4+1+2+1+2+1+6 = 17 characters, with '-' at index 4 and '_'
    // at index 10.
    EXPECT_EQ(stamp.size(), 17u);
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], '_');
    // The trash stays out of reach.
    EXPECT_EQ(srv_.List(kID, ".Quillmere-kosz").error(), ErrNotFound);
    return;
  }
  // Reached when all three attempts saw the two deletions split over separate batches.
  FAIL() << "deletions never fell into one second";
}

// The batch's list is the only record of an item's original place on disk: when its
// line cannot be written, the item goes back and the deletion fails.
TEST_F(Changes, DeleteFailsAndRestoresWhenItsListLineCannotBeWritten) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> spoil;
  };
  // Each spoil runs from the afterResolve hook, after Delete has made the batch folder and before
  // it moves the item, and puts something in the list's place. A folder and a pipe without a
  // reader cannot be opened for appending. The hard link has a second link, and the symbolic link
  // is refused while resolving.
  const Case cases[] = {
      {"a folder in the list's place", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
      {"a pipe in the list's place", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"a hard link to an outside file in the list's place",
       [this](const std::string& p) { ASSERT_EQ(::link(out_.at("victim.txt").c_str(), p.c_str()), 0); }},
      {"a symbolic link to an outside file in the list's place",
       [this](const std::string& p) { ASSERT_EQ(::symlink(out_.at("victim.txt").c_str(), p.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(t_.at(".Quillmere-kosz"));
    t_.file("other.txt", "o");
    srv_.limits.afterResolve = [&](const std::string&) { c.spoil(trashBatch() + "/.qmh-items"); };
    EXPECT_FALSE(srv_.Delete(kID, "other.txt").ok());
    // The hook is cleared so that later steps run without it.
    srv_.limits.afterResolve = nullptr;
    ASSERT_TRUE(t_.exists("other.txt"));
    std::ifstream f(t_.at("other.txt"));
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), "o");
    // The item has moved back out. The batch folder cannot be removed while the spoiled entry is
    // in it, so that entry is all the batch holds.
    EXPECT_EQ(namesIn(trashBatch()), std::vector<std::string>{".qmh-items"});
    // Nothing was appended through either link.
    EXPECT_EQ(out_.read("victim.txt"), "OUTSIDE");
  }
}

TEST_F(Changes, DeleteMovesDirectoryWithContent) {
  // Delete returns the absolute path of the item in the trash, and a directory moves with
  // everything under it.
  auto p = srv_.Delete(kID, "dir");
  ASSERT_TRUE(p.ok()) << p.error().text();
  EXPECT_FALSE(t_.exists("dir"));
  std::ifstream f(*p + "/inner/deep.txt");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "deep");
}

TEST_F(Changes, TheFoldersOwnerMayEmptyTheTrash) {
  // The service deletes for the phone; the owner's tray later moves the item out and
  // removes the batch folder.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the folder's owner";
  constexpr uid_t kOwner = 4343;
  // Changing owners and switching ids both need root. Delete reads the owner of the share root
  // with fstat and passes it to LetOwnerManage for the trash and batch folders.
  ASSERT_EQ(::chown(t_.path().c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chown(t_.at("other.txt").c_str(), kOwner, kOwner), 0);
  auto p = srv_.Delete(kID, "other.txt");
  ASSERT_TRUE(p.ok()) << p.error().text();
  const std::string batch = p->substr(0, p->rfind('/'));
  // The child drops to the owner's ids and empties the trash as the owner would: it moves the item
  // back, removes the list, then removes the batch and trash folders. Each step has its own exit
  // code.
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(kOwner, kOwner, kOwner) != 0 || ::setresuid(kOwner, kOwner, kOwner) != 0) ::_exit(2);
    if (::rename(p->c_str(), t_.at("other.txt").c_str()) != 0) ::_exit(3);
    if (::unlink((batch + "/.qmh-items").c_str()) != 0) ::_exit(4);
    if (::rmdir(batch.c_str()) != 0) ::_exit(5);
    if (::rmdir(t_.at(".Quillmere-kosz").c_str()) != 0) ::_exit(6);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 2 means dropping ids failed; 3 to 6 name the rename, the unlink and the two rmdir calls
  // in that order.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed (see the child)";
  EXPECT_TRUE(t_.exists("other.txt"));
}

TEST_F(Changes, DeleteRefusals) {
  struct Case {
    const char* name;
    const char* folder;
    const char* rel;
    const core::Error* want;
  };
  // "./" resolves to the share root. A path climbing above the root and the trash folder itself
  // both come back as not found rather than as outside.
  const Case cases[] = {
      {"root", kID, "", &ErrNotAllowed},
      {"root as dot", kID, "./", &ErrNotAllowed},
      {"link", kID, "link", &ErrOutside},
      {"through link", kID, "link/victim.txt", &ErrOutside},
      {"missing", kID, "nope.txt", &ErrNotFound},
      {"trash itself", kID, ".Quillmere-kosz", &ErrNotFound},
      {"read-only folder", kRO, "f.txt", &ErrReadOnly},
      {"unknown folder", "x", "f.txt", &ErrNoFolder},
      {"escape", kID, "../../victim.txt", &ErrNotFound},
  };
  for (const auto& c : cases) {
    auto p = srv_.Delete(c.folder, c.rel);
    ASSERT_FALSE(p.ok()) << c.name;
    EXPECT_EQ(p.error(), *c.want) << c.name << ": " << p.error().text();
  }
  // The refusals left the link, the read-only file and the outside file as they were.
  EXPECT_TRUE(t_.exists("link"));
  EXPECT_TRUE(ro_.exists("f.txt"));
  EXPECT_EQ(out_.read("victim.txt"), "OUTSIDE");
}

TEST_F(Changes, DeleteRefusesForeignTrashRoot) {
  // A trash name that is a link to the outside tree, or a plain file, is refused before any folder
  // is made under it.
  const std::function<void(Tree&)> setups[] = {
      [&](Tree& t) { t.link(".Quillmere-kosz", out_.path()); },
      [](Tree& t) { t.file(".Quillmere-kosz", "not a directory"); },
  };
  for (const auto& setup : setups) {
    Tree t;
    t.file("x.txt", "x");
    setup(t);
    auto s = Server::New({Folder{"f", t.path(), "f", false}});
    EXPECT_EQ(s.Delete("f", "x.txt").error(), ErrOutside);
    EXPECT_TRUE(t.exists("x.txt"));
  }
  // No batch folder appeared in the outside tree through the link.
  EXPECT_EQ(namesIn(out_.path()), (std::vector<std::string>{"victim.txt"}));
}

TEST_F(Changes, RenameTable) {
  struct Case {
    const char* name;
    const char* folder;
    const char* rel;
    const char* newName;
    const core::Error* want;  // nullptr: ok
    const char* wantRel;
  };
  // The cases run in order on one tree: "blanks trimmed" leaves nowy.txt behind, and "exists" then
  // renames that file.
  t_.file("taken.txt", "t");
  // "case change only" succeeds because the fstatat check finds no entry spelled photo.jpg. "same
  // name" returns the entry without renaming. New names with a slash, a trailing dot, a colon, a
  // device name, a leading dot or the part suffix are refused as bad names.
  const Case cases[] = {
      {"case change only", kID, "Photo.JPG", "photo.jpg", nullptr, "photo.jpg"},
      {"blanks trimmed", kID, "other.txt", "  nowy.txt \t", nullptr, "nowy.txt"},
      {"in a subfolder", kID, "dir/inner", "wnętrze", nullptr, "dir/wnętrze"},
      {"same name", kID, "taken.txt", "taken.txt", nullptr, "taken.txt"},
      {"onto an existing name", kID, "a/a.txt", "../taken.txt", &ErrBadName, nullptr},
      {"exists", kID, "nowy.txt", "taken.txt", &ErrExists, nullptr},
      {"trailing dot", kID, "taken.txt", "report.pdf.", &ErrBadName, nullptr},
      {"colon", kID, "taken.txt", "a:b", &ErrBadName, nullptr},
      {"device name", kID, "taken.txt", "COM1.txt", &ErrBadName, nullptr},
      {"hidden", kID, "taken.txt", ".profile", &ErrBadName, nullptr},
      {"internal", kID, "taken.txt", "x.qmhpart", &ErrBadName, nullptr},
      {"slash", kID, "taken.txt", "a/b", &ErrBadName, nullptr},
      {"root", kID, "", "x", &ErrNotAllowed, nullptr},
      {"link", kID, "link", "x", &ErrOutside, nullptr},
      {"missing", kID, "nope", "x", &ErrNotFound, nullptr},
      {"read-only", kRO, "f.txt", "g.txt", &ErrReadOnly, nullptr},
  };
  for (const auto& c : cases) {
    auto e = srv_.Rename(c.folder, c.rel, c.newName);
    if (c.want == nullptr) {
      ASSERT_TRUE(e.ok()) << c.name << ": " << e.error().text();
      EXPECT_EQ(e->Rel, c.wantRel) << c.name;
      // The entry carries the trimmed name.
      EXPECT_EQ(e->Name, core::TrimSpace(c.newName)) << c.name;
      EXPECT_TRUE(t_.exists(c.wantRel)) << c.name;
    } else {
      ASSERT_FALSE(e.ok()) << c.name;
      EXPECT_EQ(e.error(), *c.want) << c.name << ": " << e.error().text();
    }
  }
  // The case-only rename moved Photo.JPG away, and no refused rename touched taken.txt.
  EXPECT_FALSE(t_.exists("Photo.JPG"));
  EXPECT_EQ(t_.read("taken.txt"), "t");
}

TEST_F(Changes, UploadInChunks) {
  // Part sizes through this test: 1000 after the first chunk, 600 + 500 = 1100 after the re-sent
  // chunk, then 1100 + 500 = 1600 after the final one.
  const std::string a(1000, 'a'), b(500, 'b');
  ASSERT_TRUE(srv_.PutChunk(kID, "up", "film.mp4", 0, false, bytes(a)).ok());
  EXPECT_EQ(t_.read("up/film.mp4.qmhpart"), a);
  EXPECT_EQ(srv_.List(kID, "up")->size(), 0u);  // parts are never listed
  // A re-sent chunk cuts the part back to its offset.
  ASSERT_TRUE(srv_.PutChunk(kID, "up", "film.mp4", 600, false, bytes(b)).ok());
  EXPECT_EQ(t_.read("up/film.mp4.qmhpart"), a.substr(0, 600) + b);
  // Offset 1200 lies past the end of the 1100-byte part, which would leave a gap, so it is
  // refused.
  EXPECT_EQ(srv_.PutChunk(kID, "up", "film.mp4", 1200, false, bytes(b)).error(), ErrBadRequest);
  auto e = srv_.PutChunk(kID, "up", "film.mp4", 1100, true, bytes(b));
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(e->Name, "film.mp4");
  EXPECT_EQ(e->Rel, "up/film.mp4");
  EXPECT_EQ(e->Size, 1600);
  EXPECT_FALSE(e->IsDir);
  EXPECT_EQ(e->Cat, "other");
  // The final chunk renamed the part to the real name.
  EXPECT_FALSE(t_.exists("up/film.mp4.qmhpart"));
  char buf[64] = {};
  ssize_t n = ::getxattr(t_.at("up/film.mp4").c_str(), "user.xdg.referrer.url", buf, sizeof(buf));
  // The marker is set best effort, so file systems without user xattrs skip this check.
  if (n < 0 && errno == ENOTSUP) GTEST_SKIP() << "no user xattrs here";
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "Quillmere Home (telefon)");
}

TEST_F(Changes, UploadTable) {
  // These are the existing names the table collides with; big.qmhpart holds 800 bytes for the
  // resume case.
  t_.file("up/x.jpg", "1");
  t_.file("up/x (2).jpg", "2");
  t_.file("up/noext", "1");
  t_.file("up/big.qmhpart", std::string(800, 'p'));
  t_.file("up/file.txt", "f");
  struct Case {
    const char* name;
    const char* folder;
    const char* rel;
    const char* file;
    int64_t offset;
    bool final;
    std::string data;
    const core::Error* want;  // nullptr: ok
    const char* wantRel;      // for final chunks
  };
  // In "third copy", x.jpg and x (2).jpg are taken, so the counter reaches x (3).jpg. "no
  // extension" gets the counter with nothing after it. "offset past the part" resumes big at 1000,
  // beyond its 800 bytes. "part name" is refused whatever the case of the suffix.
  const Case cases[] = {
      {"empty file in one request", kID, "up", "empty.bin", 0, true, "", nullptr, "up/empty.bin"},
      {"third copy", kID, "up", "x.jpg", 0, true, "3", nullptr, "up/x (3).jpg"},
      {"no extension", kID, "up", "noext", 0, true, "2", nullptr, "up/noext (2)"},
      {"root folder", kID, "", "top.txt", 0, true, "t", nullptr, "top.txt"},
      {"name trimmed", kID, "up", " spaced.txt ", 0, true, "s", nullptr, "up/spaced.txt"},
      {"offset past the part", kID, "up", "big", 1000, false, "z", &ErrBadRequest, nullptr},
      {"negative offset", kID, "up", "neg", -1, false, "z", &ErrBadRequest, nullptr},
      {"part name", kID, "up", "a.QMHPART", 0, true, "", &ErrBadName, nullptr},
      {"device name", kID, "up", "nul.tar.gz", 0, true, "", &ErrBadName, nullptr},
      {"hidden name", kID, "up", ".envrc", 0, true, "", &ErrBadName, nullptr},
      {"slash in name", kID, "up", "../x", 0, true, "", &ErrBadName, nullptr},
      {"read-only", kRO, "", "n.txt", 0, true, "", &ErrReadOnly, nullptr},
      {"missing directory", kID, "nope", "n.txt", 0, true, "", &ErrNotFound, nullptr},
      {"file as directory", kID, "up/file.txt", "n.txt", 0, true, "", &ErrNotFound, nullptr},
      {"through a link", kID, "link", "n.txt", 0, true, "", &ErrNotFound, nullptr},
      {"into the trash", kID, ".Quillmere-kosz", "n.txt", 0, true, "", &ErrNotFound, nullptr},
  };
  for (const auto& c : cases) {
    auto e = srv_.PutChunk(c.folder, c.rel, c.file, c.offset, c.final, bytes(c.data));
    if (c.want == nullptr) {
      ASSERT_TRUE(e.ok()) << c.name << ": " << e.error().text();
      EXPECT_EQ(e->Rel, c.wantRel) << c.name;
      // The final file holds exactly this request's data.
      EXPECT_EQ(t_.read(c.wantRel), c.data) << c.name;
    } else {
      ASSERT_FALSE(e.ok()) << c.name;
      EXPECT_EQ(e.error(), *c.want) << c.name << ": " << e.error().text();
    }
  }
  // Neither name that was taken beforehand got overwritten.
  EXPECT_EQ(t_.read("up/x.jpg"), "1");
  EXPECT_EQ(t_.read("up/x (2).jpg"), "2");
  EXPECT_EQ(namesIn(out_.path()), (std::vector<std::string>{"victim.txt"}));
}

// Whatever someone with write access planted under the part file's name is never
// written through: a new upload replaces it by a file of its own, a resumed one is
// refused. The outside file keeps its bytes either way.
TEST_F(Changes, PlantedPartFileIsNeverWrittenThrough) {
  // victim.txt holds the 7 bytes of OUTSIDE, so resumed cases use offset 7, and the size check
  // cannot be what refuses them.
  const std::string part = t_.at("up/f.bin.qmhpart");
  const std::string victim = out_.at("victim.txt");
  const std::function<void()> plant[] = {
      [&] { ASSERT_EQ(::link(victim.c_str(), part.c_str()), 0); },
      [&] { ASSERT_EQ(::symlink(victim.c_str(), part.c_str()), 0); },
      [&] { ASSERT_EQ(::mkfifo(part.c_str(), 0644), 0); },
      [&] { ASSERT_EQ(::mkdir(part.c_str(), 0755), 0); },
  };
  // The enumerators index the plant array in its order.
  enum Planted { kHardLink, kSymlink, kFifo, kDir };
  struct Case {
    const char* name;
    Planted planted;
    int64_t offset;  // 0: a new upload; else a resumed one, at the victim's size
    const core::Error* want;  // nullptr: the upload is done, with the phone's bytes only
  };
  // A new upload unlinks the planted name and makes its own part, except over a folder, where the
  // unlink fails with EISDIR. A resumed upload is refused in every case: the hard link for its
  // second link, the symbolic link through ELOOP, and the pipe without a reader and the folder as
  // bad requests.
  const Case cases[] = {
      {"new upload over a hard link", kHardLink, 0, nullptr},
      {"new upload over a symbolic link", kSymlink, 0, nullptr},
      {"new upload over a pipe", kFifo, 0, nullptr},
      {"new upload over a folder", kDir, 0, &ErrBadRequest},
      {"resumed upload into a hard link", kHardLink, 7, &ErrOutside},
      {"resumed upload through a symbolic link", kSymlink, 7, &ErrOutside},
      {"resumed upload into a pipe", kFifo, 7, &ErrBadRequest},
      {"resumed upload into a folder", kDir, 7, &ErrBadRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(t_.at("up"));
    t_.dir("up");
    plant[c.planted]();
    auto e = srv_.PutChunk(kID, "up", "f.bin", c.offset, true, bytes("PHONE"));
    if (c.want == nullptr) {
      ASSERT_TRUE(e.ok()) << e.error().text();
      EXPECT_EQ(t_.read("up/f.bin"), "PHONE");
      EXPECT_FALSE(t_.exists("up/f.bin.qmhpart"));
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error(), *c.want) << e.error().text();
      EXPECT_FALSE(t_.exists("up/f.bin"));
    }
    EXPECT_EQ(out_.read("victim.txt"), "OUTSIDE");
    EXPECT_EQ(namesIn(out_.path()), (std::vector<std::string>{"victim.txt"}));
  }
  // The part an upload made itself is resumed as before.
  std::filesystem::remove_all(t_.at("up"));
  t_.dir("up");
  // The first chunk makes our own part, and the resumed chunk at offset 3 is accepted on it,
  // giving OUR + PART.
  ASSERT_TRUE(srv_.PutChunk(kID, "up", "f.bin", 0, false, bytes("OUR")).ok());
  auto e = srv_.PutChunk(kID, "up", "f.bin", 3, true, bytes("PART"));
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(t_.read("up/f.bin"), "OURPART");
}

TEST_F(Changes, FreeSpaceRule) {
  // The chunk is 256 KiB, 262144 bytes; an upload is refused when free < chunk size + minFree.
  const std::string chunk(256 * 1024, 'c');
  struct Case {
    const char* name;
    std::optional<uint64_t> free;
    int64_t offset;
    bool ok;
  };
  const uint64_t GiB = uint64_t{1} << 30;
  // The boundaries imply a minFree of 1 GiB on this server: GiB + 262144 passes, one byte less is
  // refused, and an unknown free size skips the check.
  const Case cases[] = {
      {"1.5 GiB free", GiB + GiB / 2, 0, true},
      {"0.9 GiB free at offset 0", GiB * 9 / 10, 0, false},
      {"0.9 GiB free later", GiB * 9 / 10, 262144, false},
      {"exactly enough", GiB + chunk.size(), 0, true},
      {"one byte short", GiB + chunk.size() - 1, 0, false},
      {"unknown", std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    // The part is recreated each time, so offset 262144 is a valid resume of the 262144-byte part.
    t_.file("up/f.bin.qmhpart", std::string(262144, 'p'));
    free_ = c.free;
    auto e = srv_.PutChunk(kID, "up", "f.bin", c.offset, false, bytes(chunk));
    if (c.ok) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.error().text();
    } else {
      ASSERT_FALSE(e.ok()) << c.name;
      EXPECT_EQ(e.error(), ErrDiskFull) << c.name;
    }
  }
  // The real statvfs answer is used when no hook is set.
  auto s = Server::New({Folder{kID, t_.path(), "rw", false}});
  // Half of the largest uint64_t is beyond any real free space, and adding the chunk size to it
  // cannot overflow.
  s.limits.minFree = ~uint64_t{0} / 2;
  EXPECT_EQ(s.PutChunk(kID, "up", "g.bin", 0, true, bytes("x")).error(), ErrDiskFull);
  s.limits.minFree = 0;
  EXPECT_TRUE(s.PutChunk(kID, "up", "g.bin", 0, true, bytes("x")).ok());
}

TEST_F(Changes, StalePartsCleanedOnFirstChunk) {
  // Setup: names with the part suffix in either case, a directory named like a part, and a plain
  // file; all of them except fresh are aged 25 hours below.
  t_.file("up/old.qmhpart", "old");
  t_.file("up/OLD2.QMHPART", "old");
  t_.file("up/fresh.qmhpart", "fresh");
  t_.dir("up/olddir.qmhpart");
  t_.file("up/old.txt", "keep");
  // Access and modification times are set 25 hours back, past the 24-hour staleness limit.
  const struct timespec old[2] = {{::time(nullptr) - 25 * 3600, 0}, {::time(nullptr) - 25 * 3600, 0}};
  for (const char* n : {"up/old.qmhpart", "up/OLD2.QMHPART", "up/olddir.qmhpart", "up/old.txt"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, t_.at(n).c_str(), old, 0), 0);
  }
  // A later chunk leaves them alone; the first chunk of an upload sweeps.
  t_.file("up/n.bin.qmhpart", "1");
  // Offset 1 resumes the prepared one-byte part, so no sweep happens.
  ASSERT_TRUE(srv_.PutChunk(kID, "up", "n.bin", 1, false, bytes("2")).ok());
  EXPECT_TRUE(t_.exists("up/old.qmhpart"));
  ASSERT_TRUE(srv_.PutChunk(kID, "up", "m.bin", 0, false, bytes("1")).ok());
  EXPECT_FALSE(t_.exists("up/old.qmhpart"));
  // The suffix match ignores case.
  EXPECT_FALSE(t_.exists("up/OLD2.QMHPART"));
  EXPECT_TRUE(t_.exists("up/fresh.qmhpart"));
  // Directories and names without the suffix stay even when old, and fresh.qmhpart is newer than
  // the limit.
  EXPECT_TRUE(t_.exists("up/olddir.qmhpart"));
  EXPECT_TRUE(t_.exists("up/old.txt"));
}

// Writes whose directory turns into a link to a folder outside between the check and
// the change: nothing outside moves or appears.
TEST_F(Changes, SwapAfterCheckChangesNothingOutside) {
  // Files with the names the writes touch also exist outside, so a write that followed the link
  // would show up there.
  out_.file("r.txt", "OUTSIDE");
  out_.dir("sub");
  bool armed = true;
  // On the first hook call of each operation, d is moved away and replaced by a link to the
  // outside tree, after its path was checked.
  srv_.limits.afterResolve = [&](const std::string&) {
    if (!armed) return;
    armed = false;
    std::filesystem::rename(t_.at("d"), t_.at("d.real"));
    ASSERT_EQ(::symlink(out_.path().c_str(), t_.at("d").c_str()), 0);
  };
  // Puts the real d back and rearms the hook for the next operation.
  auto restore = [&] {
    ::unlink(t_.at("d").c_str());
    std::filesystem::rename(t_.at("d.real"), t_.at("d"));
    armed = true;
  };
  // Captured before any operation, for the final comparison.
  const std::vector<std::string> before = namesIn(out_.path());
  t_.file("d/victim.txt", "in");
  t_.file("d/r.txt", "in");
  t_.dir("d/sub");

  // Each operation reopens the parent or target folder with links refused, so it fails on the
  // swapped-in link instead of acting outside.
  EXPECT_FALSE(srv_.Delete(kID, "d/victim.txt").ok());
  restore();
  EXPECT_FALSE(srv_.Rename(kID, "d/r.txt", "moved.txt").ok());
  restore();
  // The upload runs twice: once with the link as a middle component of the target folder, and once
  // as its last component.
  EXPECT_FALSE(srv_.PutChunk(kID, "d/sub", "new.txt", 0, true, bytes("x")).ok());
  restore();
  EXPECT_FALSE(srv_.PutChunk(kID, "d", "new.txt", 0, true, bytes("x")).ok());
  restore();

  EXPECT_EQ(namesIn(out_.path()), before);
  // The outside sub folder would have received new.txt if the upload had gone through the link.
  EXPECT_TRUE(namesIn(out_.at("sub")).empty());
  EXPECT_EQ(out_.read("victim.txt"), "OUTSIDE");
  EXPECT_EQ(out_.read("r.txt"), "OUTSIDE");
}

// One thread keeps swapping a directory for a link to a folder outside; another keeps
// renaming, uploading and deleting through it. The outside folder never changes.
TEST_F(Changes, RaceWithSwappingDirectory) {
  // The outside names are recorded after r.txt is added, so both files must survive.
  out_.file("r.txt", "OUTSIDE");
  const std::vector<std::string> before = namesIn(out_.path());
  t_.dir("d");
  std::atomic<bool> stop{false};
  // Each loop moves d away, puts a link to the outside tree in its place, removes that link and
  // moves d back. The link therefore holds the name only briefly, at any point in the writers'
  // steps.
  std::thread swapper([&] {
    const std::string d = t_.at("d"), real = t_.at("d.real");
    while (!stop.load()) {
      if (::rename(d.c_str(), real.c_str()) != 0) continue;
      (void)::symlink(out_.path().c_str(), d.c_str());
      ::unlink(d.c_str());
      (void)::rename(real.c_str(), d.c_str());
    }
  });
  // Results are ignored because operations may fail whenever they meet the link; only the outside
  // tree is checked.
  for (int i = 0; i < 1500; ++i) {
    (void)srv_.PutChunk(kID, "d", "r.txt", 0, true, bytes("in"));
    (void)srv_.Rename(kID, "d/r.txt", "victim.txt");
    (void)srv_.Delete(kID, "d/victim.txt");
    (void)srv_.Delete(kID, "d/r.txt");
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(namesIn(out_.path()), before);
  EXPECT_EQ(out_.read("victim.txt"), "OUTSIDE");
  EXPECT_EQ(out_.read("r.txt"), "OUTSIDE");
}

}  // namespace
}  // namespace qmh::filesrv
