/*
 * Tests the desktop-trash sweep against real folders and the real home trash that main sets up
 * under a temporary HOME. A real file server parks each deleted item in the shared folder's hidden
 * trash, and the record it returns is then handed to the Sweeper, ToRecycleBin or CleanupTrash.
 * The helper trashedFrom finds a home-trash entry by reading each .trashinfo's Path line and
 * unescaping it, so assertions are made on the path the user will see in the trash. Table-driven
 * cases cover where an item returns to, records finished without touching anything, records kept
 * pending, and links planted on the way, which must never be followed. The fixture collects every
 * log line so a case can demand silence or a given message.
 */
#include "ui/sweep.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "core/log.h"
#include "core/testing.h"
#include "filesrv/paths.h"
#include "filesrv/server.h"
#include "filesrv/testing.h"

namespace fs = std::filesystem;

namespace qmh::ui {
namespace {

// The folder ID the file server is built with; Delete takes it to pick the shared folder to park
// the item in.
constexpr const char* kID = "0b6e1d9c-1111-4a2b-9c3d-000000000001";

// main sets XDG_DATA_HOME before any test runs, so this always yields the test program's own data
// home and never the real user's.
std::string dataHome() { return ::getenv("XDG_DATA_HOME"); }
std::string trashDir() { return dataHome() + "/Trash"; }

// One home-trash entry, returned so a test can check both the trashed item and the metadata
// written for it.
struct Trashed {
  std::string file;  // the item inside Trash/files
  std::string info;  // its .trashinfo text
};

// The home-trash entry whose .trashinfo names `original`.
std::optional<Trashed> trashedFrom(const std::string& original) {
  // The error code keeps a missing info folder (nothing trashed yet) from throwing; the loop then
  // runs zero times and nullopt is returned.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(trashDir() + "/info", ec)) {
    const std::string info = core::testing::ReadFile(e.path().string());
    const auto at = info.find("\nPath=");
    if (at == std::string::npos) continue;
    // Takes the text after "\nPath=" (6 characters) up to the next newline; with no later newline,
    // find gives npos and substr simply takes the rest of the text.
    const std::string escaped = info.substr(at + 6, info.find('\n', at + 6) - at - 6);
    // Path values are URI-escaped, so each is unescaped before comparing; a null result counts as
    // no match, and g_free releases the buffer in both cases.
    char* path = g_uri_unescape_string(escaped.c_str(), nullptr);
    const bool match = path != nullptr && original == path;
    g_free(path);
    // The trashed item is named like its .trashinfo without the extension, so the info entry's
    // stem gives its name under files/.
    if (match) return Trashed{trashDir() + "/files/" + e.path().stem().string(), info};
  }
  return std::nullopt;
}

// lstat rather than fs::exists, so a link counts as present by itself and is never followed to its
// target.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string parentOf(const std::string& p) { return fs::path(p).parent_path().string(); }

class Sweep : public ::testing::Test {
 protected:
  // One sink collects every line under logMu_, so tests can demand that nothing or a given message
  // was logged; TearDown puts the stderr sink back.
  void SetUp() override {
    core::SetLogSinks({[this](std::string_view l) {
      std::lock_guard lk(logMu_);
      logs_.emplace_back(l);
    }});
  }
  void TearDown() override { core::SetLogSinks({core::StderrSink()}); }

  // Deletes `rel` through the real file server, as a phone would; the agent's record.
  TrashRecord deleted(const std::string& rel) {
    // The server moves the item into the hidden trash and returns its new path; on failure the
    // record's path is empty and the expectations that follow fail.
    auto path = srv_.Delete(kID, rel);
    EXPECT_TRUE(path.ok()) << rel << ": " << path.error().text();
    // The origin is the cleaned relative text, as the agent would record it, and the root is this
    // fixture's shared folder.
    return TrashRecord{path.value_or(""), t_.path(), filesrv::CleanRelText(rel)};
  }
  // Recycles with t_ as the only shared folder; RecycleItem takes that list directly, so the
  // fixture's sweeper needs no hooks.
  bool recycle(const TrashRecord& r) { return sweeper_.RecycleItem(r.path, r.root, r.origin, {t_.path()}); }
  std::vector<std::string> logs() {
    std::lock_guard lk(logMu_);
    return logs_;
  }
  bool logged(std::string_view text) {
    for (const auto& l : logs()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  filesrv::testing::Tree t_;
  // A tree outside the shared folder, used as a link target and as a root that is not shared.
  filesrv::testing::Tree out_;
  // Shares t_ under kID, so deleted() parks items in t_'s hidden trash.
  filesrv::Server srv_ = filesrv::Server::New({filesrv::Folder{kID, t_.path(), "Dom", false}});
  // Hooks left empty: this sweeper is only driven through RecycleItem.
  Sweeper sweeper_{SweepHooks{}};
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

// Each row deletes through the server, may change the tree or replace the recorded origin, then
// runs a full SweepTrash; the item must end in the home trash and the record must be reported
// done.
TEST_F(Sweep, ItemGoesBackToItsPlaceAndIntoTheTrash) {
  // kFormerPlace: the .trashinfo must name the item's former path under the root;
  // kFromHiddenTrash: it names the parked path, because no usable former place existed.
  enum Where { kFormerPlace, kFromHiddenTrash };
  // The origins show the cleaning: "../../Windows/plik.txt" loses the climbing and lands at
  // root/Windows/plik.txt, backslashes separate like slashes, a colon stays part of the name, and
  // "" or "/../." (the root itself) leave no place to return to.
  const struct {
    const char* what;
    std::string rel;
    std::function<void(filesrv::testing::Tree&)> meanwhile;
    std::optional<std::string> origin;  // replaces the recorded one
    std::string wantPlace;              // relative to the root, for kFormerPlace
    Where where;
  } rows[] = {
      {"a file two levels deep", "a/b/plik.txt", nullptr, std::nullopt, "a/b/plik.txt", kFormerPlace},
      {"a folder with its content", "a/teczka", nullptr, std::nullopt, "a/teczka", kFormerPlace},
      {"its folders removed meanwhile", "a/b/plik.txt", [](auto& t) { fs::remove_all(t.at("a")); }, std::nullopt,
       "a/b/plik.txt", kFormerPlace},
      {"a new file at the old place", "a/plik.txt", [](auto& t) { t.file("a/plik.txt", "nowy"); }, std::nullopt, "",
       kFromHiddenTrash},
      {"an origin climbing with ..", "a/plik.txt", nullptr, "../../Windows/plik.txt", "Windows/plik.txt", kFormerPlace},
      {"an origin with backslashes", "a/plik.txt", nullptr, "..\\c\\plik.txt", "c/plik.txt", kFormerPlace},
      {"a colon is an ordinary character", "a/plik.txt", nullptr, "C:/plik.txt", "C:/plik.txt", kFormerPlace},
      {"no origin", "a/plik.txt", nullptr, "", "", kFromHiddenTrash},
      {"the origin is the root", "a/plik.txt", nullptr, "/../.", "", kFromHiddenTrash},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The files are made anew for every row, since the previous row ended by removing "a".
    t_.file("a/b/plik.txt", "stary");
    t_.file("a/plik.txt", "stary");
    t_.file("a/teczka/w/srodku.txt", "stary");
    TrashRecord rec = deleted(r.rel);
    // Runs between parking and sweeping, so it models what happens in the shared folder while the
    // record waits.
    if (r.meanwhile) r.meanwhile(t_);
    if (r.origin) rec.origin = *r.origin;
    // The path the .trashinfo must name: the expected former place under the root, or the parked
    // path itself.
    const std::string original = r.where == kFormerPlace ? t_.at(r.wantPlace) : rec.path;

    std::vector<std::string> done;
    // The pending hook hands back just this row's record, and the shared list holds only t_.
    Sweeper sw(SweepHooks{[&]() -> core::Result<std::vector<TrashRecord>> { return std::vector{rec}; },
                          [&](const std::string& p) { done.push_back(p); },
                          [&] { return std::vector<std::string>{t_.path()}; }});
    sw.SweepTrash();

    // A finished record is reported once, by its parked path.
    EXPECT_EQ(done, std::vector{rec.path});
    const auto trashed = trashedFrom(original);
    ASSERT_TRUE(trashed) << "no .trashinfo names " << original;
    EXPECT_FALSE(exists(original));
    EXPECT_FALSE(exists(rec.path));
    EXPECT_TRUE(exists(trashed->file));
    // Once its only item left, the batch folder must go, and with it the hidden trash it leaves
    // empty.
    EXPECT_FALSE(exists(parentOf(rec.path))) << "the batch folder stays";
    EXPECT_FALSE(exists(t_.at(".Quillmere-kosz"))) << "the hidden trash stays";
    // When the former place was taken, the newcomer must be left as written; when the row left
    // nothing there, there is nothing to check.
    if (r.where == kFromHiddenTrash && exists(t_.at(r.rel))) {
      EXPECT_EQ(t_.read(r.rel), "nowy");
    }
    // An ordinary recycle logs nothing at all.
    EXPECT_TRUE(logs().empty());
    // Clears the tree for the next row; the hidden trash is already gone.
    fs::remove_all(t_.at("a"));
  }
}

// An older batch still waits in the hidden trash, so only the swept item's batch is removed and
// the hidden trash with the other batch stays.
TEST_F(Sweep, HiddenTrashStaysWhileOtherBatchesWait) {
  t_.file("a/plik.txt", "x");
  const TrashRecord rec = deleted("a/plik.txt");
  t_.file(".Quillmere-kosz/2020-01-01_000000/stary.txt", "x");
  EXPECT_TRUE(recycle(rec));
  EXPECT_FALSE(exists(parentOf(rec.path)));
  EXPECT_TRUE(exists(t_.at(".Quillmere-kosz/2020-01-01_000000/stary.txt")));
}

// Each row gives a record the sweeper must finish (true, so the agent may forget it) while moving
// nothing into the home trash; the log says which rows are skipped as unsafe and which pass in
// silence.
TEST_F(Sweep, RecordsFinishedWithoutTouchingAnything) {
  t_.file("a/plik.txt", "x");
  t_.file("a/b/plik.txt", "x");
  t_.file(".Quillmere-kosz/2020-01-01_000000/poza.txt", "x");
  const struct {
    const char* what;
    std::function<TrashRecord()> record;
    std::string untouched;  // still in place afterwards; empty: nothing to check
    const char* log;        // nullptr: nothing logged
  } rows[] = {
      {"a path outside the hidden trash",
       [&] {
         // A file outside the hidden trash: it must stay where it is and a skip is logged.
         return TrashRecord{t_.at("a/plik.txt"), t_.path(), "plik.txt"};
       },
       t_.at("a/plik.txt"), "kosz pulpitu: ścieżka spoza kosza Quillmere – pomijam"},
      {"one level too deep in the hidden trash",
       [&] {
         // Two levels below the hidden trash rather than directly inside one batch folder.
         return TrashRecord{t_.at(".Quillmere-kosz/a/b/plik.txt"), t_.path(), "plik.txt"};
       },
       "", "kosz pulpitu: ścieżka spoza kosza Quillmere – pomijam"},
      {"another folder's hidden trash",
       [&] {
         // A hidden trash under out_, which is not the record's root.
         return TrashRecord{out_.at(".Quillmere-kosz/2020-01-01_000000/x"), t_.path(), "x"};
       },
       "", "kosz pulpitu: ścieżka spoza kosza Quillmere – pomijam"},
      {"climbing out of the batch",
       [&] {
         // The ".." segments lead out of the batch to a/b/plik.txt, which must stay untouched.
         return TrashRecord{t_.at(".Quillmere-kosz/2020-01-01_000000/../../a/b/plik.txt"), t_.path(), "plik.txt"};
       },
       t_.at("a/b/plik.txt"), "kosz pulpitu: ścieżka spoza kosza Quillmere – pomijam"},
      {"an item already gone",
       [&] {
         // Nothing lies at this path: the record is finished without a log, and the other item in
         // the same batch stays.
         return TrashRecord{t_.at(".Quillmere-kosz/2020-01-01_000000/nie-ma.txt"), t_.path(), "nie-ma.txt"};
       },
       t_.at(".Quillmere-kosz/2020-01-01_000000/poza.txt"), nullptr},
      {"a linked batch folder",
       [&] {
         // A real parked item whose batch folder is moved to out_ and replaced by a link; the item
         // must stay at out_/batch/plik.txt.
         const TrashRecord rec = deleted("a/plik.txt");
         const std::string batch = parentOf(rec.path);
         fs::rename(batch, out_.at("batch"));
         fs::create_symlink(out_.at("batch"), batch);
         return rec;
       },
       out_.at("batch/plik.txt"), "niebezpieczna ścieżka – pomijam"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Cleared per row, so each row's log check sees only its own lines.
    logs_.clear();
    const TrashRecord rec = r.record();
    EXPECT_TRUE(recycle(rec));
    if (!r.untouched.empty()) {
      EXPECT_TRUE(exists(r.untouched));
    }
    // Nothing reached the home trash under the record's path.
    EXPECT_FALSE(trashedFrom(rec.path));
    EXPECT_FALSE(exists(t_.at("Windows")));
    if (r.log == nullptr) {
      EXPECT_TRUE(logs().empty());
    } else {
      EXPECT_TRUE(logged(r.log)) << (logs().empty() ? "" : logs().front());
    }
  }
  // The item parked by the linked-batch row never reaches the trash under its former path either.
  EXPECT_FALSE(trashedFrom(t_.at("a/plik.txt")));
}

// The former parent "a" becomes a link to a folder outside the root; the item must not be restored
// through it, so it is trashed from the hidden trash and the record still finishes.
TEST_F(Sweep, LinkedFormerFolderIsNotEntered) {
  t_.file("a/plik.txt", "x");
  const TrashRecord rec = deleted("a/plik.txt");
  fs::rename(t_.at("a"), out_.at("a"));
  fs::create_symlink(out_.at("a"), t_.at("a"));
  EXPECT_TRUE(recycle(rec));
  EXPECT_FALSE(exists(out_.at("a/plik.txt")));
  EXPECT_TRUE(trashedFrom(rec.path)) << "recycled from the hidden trash instead";
}

// The hidden trash and the .qmh-items list are both named in upper case here; the list line pairs
// the item's name with its origin, and after the recycle the batch counts as leftover, so the
// whole hidden trash is removed.
TEST_F(Sweep, InternalNamesIgnoreLetterCase) {
  t_.file(".QUILLMERE-KOSZ/2020-01-01_000000/plik.txt", "x");
  t_.file(".QUILLMERE-KOSZ/2020-01-01_000000/.QMH-Items", "plik.txt\ta/plik.txt\n");
  EXPECT_TRUE(recycle({t_.at(".QUILLMERE-KOSZ/2020-01-01_000000/plik.txt"), t_.path(), "a/plik.txt"}));
  EXPECT_TRUE(trashedFrom(t_.at("a/plik.txt")));
  EXPECT_FALSE(exists(t_.at(".QUILLMERE-KOSZ")));
}

// The same record meets three shared lists: none, then only paths whose text merely begins like
// the root, then the root with a trailing slash, which counts as the root; until then the result
// is false and the item stays parked.
TEST_F(Sweep, UnsharedFolderWaitsUntilSharedAgain) {
  t_.file("a/b/plik.txt", "x");
  const TrashRecord rec = deleted("a/b/plik.txt");
  const struct {
    std::vector<std::string> shared;
    bool finished;
  } steps[] = {
      {{}, false},
      {{out_.path(), t_.path() + "-inny"}, false},
      {{out_.path(), t_.path() + "/"}, true},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(sweeper_.RecycleItem(rec.path, rec.root, rec.origin, s.shared), s.finished);
    EXPECT_EQ(exists(rec.path), !s.finished);
  }
  EXPECT_TRUE(trashedFrom(t_.at("a/b/plik.txt")));
  EXPECT_TRUE(logs().empty());
}

// With a plain file in the home trash's place, the item is restored to its place, refused by the
// trash, put back into the hidden trash and kept pending, with a log naming the former path; once
// the trash is back, the same record finishes.
TEST_F(Sweep, UnusableTrashKeepsTheRecordPending) {
  t_.file("a/plik.txt", "x");
  const TrashRecord rec = deleted("a/plik.txt");
  // The process's one home trash is put aside; a file in its place cannot hold items.
  fs::create_directories(dataHome());
  const bool had = exists(trashDir());
  // Any real home trash from earlier tests is set aside and brought back afterwards, so their
  // entries survive.
  if (had) fs::rename(trashDir(), trashDir() + ".aside");
  ASSERT_TRUE(core::testing::WriteFile(trashDir(), "nie katalog"));
  const bool first = recycle(rec);
  // The broken trash is undone before any assertion, so a failing check cannot leave it broken for
  // later tests.
  fs::remove(trashDir());
  if (had) fs::rename(trashDir() + ".aside", trashDir());

  EXPECT_FALSE(first);
  EXPECT_TRUE(exists(rec.path)) << "the item goes back into the hidden trash";
  EXPECT_FALSE(exists(t_.at("a/plik.txt")));
  EXPECT_TRUE(logged("kosz pulpitu: " + t_.at("a/plik.txt") + ": ")) << (logs().empty() ? "" : logs().front());

  EXPECT_TRUE(recycle(rec));
  EXPECT_TRUE(trashedFrom(t_.at("a/plik.txt")));
}

// Only records RecycleItem finishes are reported: the one whose root is not shared stays pending
// with its item parked, and the missing item counts as finished. A failed pending call ends the
// sweep before the shared paths are asked for; otherwise they are asked for once for the whole
// list.
TEST_F(Sweep, SweepReportsOnlyFinishedRecords) {
  t_.file("a/jeden.txt", "x");
  t_.file("a/dwa.txt", "x");
  const TrashRecord one = deleted("a/jeden.txt");
  TrashRecord notShared = deleted("a/dwa.txt");
  // out_ is never among the paths the sharedPaths hook returns.
  notShared.root = out_.path();
  const TrashRecord gone{t_.at(".Quillmere-kosz/2020-01-01_000000/nie-ma.txt"), t_.path(), "nie-ma.txt"};

  const struct {
    const char* what;
    core::Result<std::vector<TrashRecord>> pending;
    std::vector<std::string> wantDone;
    int wantSharedCalls;
  } rows[] = {
      {"the list cannot be had", core::Error::New("brak połączenia"), {}, 0},
      {"finished and pending records", std::vector{notShared, one, gone}, {one.path, gone.path}, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> done;
    int sharedCalls = 0;
    Sweeper sw(SweepHooks{[&] { return r.pending; }, [&](const std::string& p) { done.push_back(p); },
                          [&] {
                            ++sharedCalls;
                            return std::vector<std::string>{t_.path()};
                          }});
    sw.SweepTrash();
    EXPECT_EQ(done, r.wantDone);
    EXPECT_EQ(sharedCalls, r.wantSharedCalls);
  }
  EXPECT_TRUE(exists(notShared.path));
}

// pending is left empty because Recycle handles just the record it is given; a record with an
// empty path reports nothing, a real one is recycled and reported by its path.
TEST_F(Sweep, RecycleOneRecord) {
  t_.file("a/plik.txt", "x");
  const TrashRecord rec = deleted("a/plik.txt");
  std::vector<std::string> done;
  Sweeper sw(SweepHooks{nullptr, [&](const std::string& p) { done.push_back(p); },
                        [&] { return std::vector<std::string>{t_.path()}; }});
  sw.Recycle(TrashRecord{"", t_.path(), "a/plik.txt"});
  EXPECT_TRUE(done.empty());
  sw.Recycle(rec);
  EXPECT_EQ(done, std::vector{rec.path});
  EXPECT_TRUE(trashedFrom(t_.at("a/plik.txt")));
}

// The batch goes only when it is empty or holds just a .qmh-items file in any letter case, and the
// hidden trash only when nothing else remains; a .qmh-items that is a folder keeps both.
TEST(CleanupTrash, RemovesOnlyWhatIsLeftOver) {
  const struct {
    const char* what;
    std::vector<std::string> files;  // below the hidden trash
    std::vector<std::string> dirs;
    bool batchGone, trashGone;
  } rows[] = {
      {"only the list is left", {"b/.qmh-items"}, {}, true, true},
      {"the list in other letter case", {"b/.QMH-ITEMS"}, {}, true, true},
      {"an empty batch", {}, {"b"}, true, true},
      {"an item is left", {"b/.qmh-items", "b/plik.txt"}, {}, false, false},
      {"the list is a folder", {}, {"b/.qmh-items"}, false, false},
      {"another batch waits", {"b/.qmh-items", "c/plik.txt"}, {}, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh temporary folder per row, so no row sees another's leftovers.
    core::testing::TempDir tmp;
    const std::string trash = tmp.at(".Quillmere-kosz");
    for (const auto& d : r.dirs) fs::create_directories(trash + "/" + d);
    for (const auto& f : r.files) {
      fs::create_directories(parentOf(trash + "/" + f));
      ASSERT_TRUE(core::testing::WriteFile(trash + "/" + f, "x"));
    }
    CleanupTrash(trash + "/b", trash);
    EXPECT_EQ(!exists(trash + "/b"), r.batchGone);
    EXPECT_EQ(!exists(trash), r.trashGone);
  }
}

// The agent may swap the hidden trash or a batch folder for a link to a folder that
// holds only a ".qmh-items": nothing is removed there.
TEST(CleanupTrash, LinkedFoldersAreNotFollowed) {
  const struct {
    const char* what;
    std::string linked;  // below the shared folder, made a link to "obcy"
    std::string list;    // the list that must stay, below "obcy"
  } rows[] = {
      {"a linked batch folder", ".Quillmere-kosz/b", "obcy/.qmh-items"},
      {"a linked hidden trash", ".Quillmere-kosz", "obcy/b/.qmh-items"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    core::testing::TempDir tmp;
    fs::create_directories(parentOf(tmp.at(r.list)));
    ASSERT_TRUE(core::testing::WriteFile(tmp.at(r.list), "x"));
    fs::create_directories(parentOf(tmp.at("dom/" + r.linked)));
    fs::create_directory_symlink(tmp.at("obcy"), tmp.at("dom/" + r.linked));
    // Cleanup is aimed through the link; both the target's list and the link itself must survive.
    CleanupTrash(tmp.at("dom/.Quillmere-kosz/b"), tmp.at("dom/.Quillmere-kosz"));
    EXPECT_TRUE(exists(tmp.at(r.list)));
    EXPECT_TRUE(exists(tmp.at("dom/" + r.linked)));
  }
}

// The list is a link to a file outside the hidden trash; neither the link nor its target may be
// removed, so the batch stays.
TEST(CleanupTrash, LinkedListIsNotFollowed) {
  core::testing::TempDir tmp;
  const std::string trash = tmp.at(".Quillmere-kosz");
  fs::create_directories(trash + "/b");
  ASSERT_TRUE(core::testing::WriteFile(tmp.at("cel.txt"), "x"));
  fs::create_symlink(tmp.at("cel.txt"), trash + "/b/.qmh-items");
  CleanupTrash(trash + "/b", trash);
  EXPECT_TRUE(exists(tmp.at("cel.txt")));
  EXPECT_TRUE(exists(trash + "/b/.qmh-items"));
}

// The item is moved by descriptors reached with no link, so a folder on the way that is
// a link (or became one) cannot send something outside into the trash.
TEST(ToRecycleBin, LinkOnTheWayIsRefused) {
  // The first row reaches obcy/tajne.txt through the dom/skrot link and must be refused with the
  // file left in place; the second is a plain path and is trashed.
  core::testing::TempDir tmp;
  fs::create_directories(tmp.at("dom/a"));
  fs::create_directories(tmp.at("obcy"));
  ASSERT_TRUE(core::testing::WriteFile(tmp.at("dom/a/plik.txt"), "x"));
  ASSERT_TRUE(core::testing::WriteFile(tmp.at("obcy/tajne.txt"), "x"));
  fs::create_directory_symlink(tmp.at("obcy"), tmp.at("dom/skrot"));
  const struct {
    std::string path;
    bool trashed;
  } rows[] = {
      {tmp.at("dom/skrot/tajne.txt"), false},
      {tmp.at("dom/a/plik.txt"), true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const core::Error err = ToRecycleBin(r.path);
    // An empty Error means success, so !err is true exactly when the item was trashed.
    EXPECT_EQ(!err, r.trashed) << err.text();
    EXPECT_EQ(trashedFrom(r.path).has_value(), r.trashed);
    EXPECT_EQ(exists(r.path), !r.trashed);
  }
  EXPECT_TRUE(exists(tmp.at("obcy/tajne.txt")));
  EXPECT_FALSE(trashedFrom(tmp.at("obcy/tajne.txt")));
}

// Member names match in any case, unknown members such as "at" or "extra" are skipped, missing
// ones become empty strings, and null or [] give no records; a bare object, a number member, a
// plain string element or broken JSON fail.
TEST(DecodeTrashRecords, AgentJson) {
  const struct {
    const char* json;
    bool ok;
    std::vector<TrashRecord> want;
  } rows[] = {
      {R"([{"path":"/d/.Quillmere-kosz/b/x","root":"/d","origin":"a/x","at":"2026-01-02T03:04:05Z"}])",
       true,
       {{"/d/.Quillmere-kosz/b/x", "/d", "a/x"}}},
      {R"([{"Path":"/p","ROOT":"/r","Origin":"o","extra":1},{"path":"/q"}])",
       true,
       {{"/p", "/r", "o"}, {"/q", "", ""}}},
      {"null", true, {}},
      {"[]", true, {}},
      {R"({"path":"/p"})", false, {}},
      {R"([{"path":5}])", false, {}},
      {R"(["/p"])", false, {}},
      {"[", false, {}},
  };
  for (const auto& r : rows) {
    auto got = DecodeTrashRecords(r.json);
    EXPECT_EQ(got.ok(), r.ok) << r.json;
    if (got.ok()) {
      EXPECT_EQ(*got, r.want) << r.json;
    }
  }
  auto one = DecodeTrashRecord(R"({"path":"/p","root":"/r","origin":"o"})");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, (TrashRecord{"/p", "/r", "o"}));
  // A single record must be an object, so an array is refused.
  EXPECT_FALSE(DecodeTrashRecord("[]").ok());
}

}  // namespace
}  // namespace qmh::ui

// GLib reads HOME and XDG_DATA_HOME once, at its first use, so the test's own home trash
// is set up before any test runs and removed after the last.
int main(int argc, char** argv) {
  std::string tmpl = (fs::temp_directory_path() / "qmh-sweep-home-XXXXXX").string();
  // Exit code 2 when no temporary home can be made; no test runs then.
  if (::mkdtemp(tmpl.data()) == nullptr) return 2;
  // canonical resolves any link in the temporary path, so HOME and the home trash below it are
  // reached with no link on the way.
  const std::string home = fs::canonical(tmpl).string();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  ::setenv("GIO_USE_VFS", "local", 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  // Errors while removing the temporary home are ignored; the tests' result is returned either
  // way.
  std::error_code ec;
  fs::remove_all(home, ec);
  return rc;
}
