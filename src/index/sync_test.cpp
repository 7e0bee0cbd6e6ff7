// The index following its shared folders: Sync, the scan queue and its thread, the
// watchers, Refresh and Close, each through the Index as the agent uses it.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "index/index.h"
#include "index/scan_testing.h"

namespace qmh::index {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Context;
using core::Error;
using testing::Report;

constexpr const char* kA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
constexpr const char* kB = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
constexpr const char* kC = "cccccccc-cccc-4ccc-8ccc-cccccccccccc";

// Holds the scan thread inside the first batch report of one folder until opened, so
// that a test can change things while that scan is under way and others wait.
class Gate {
 public:
  explicit Gate(std::string folder) : folder_(std::move(folder)) {}
  void report(bool running, const std::string& folder) {
    if (!running || folder != folder_) return;
    std::unique_lock lk(mu_);
    if (held_) return;  // only the first batch waits
    held_ = true;
    cv_.notify_all();
    cv_.wait_for(lk, testing::kDeadline, [&] { return open_; });
  }
  bool waitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, testing::kDeadline, [&] { return held_; });
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::string folder_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, open_ = false;
};

// A folder of exactly one batch of files.
void fillBatch(const std::string& folder) {
  for (std::size_t i = 0; i < kBatch; ++i) testing::make(folder, fmt::format("f{:03}.txt", i));
}

// An open index with short timings, its progress reports and applied change sets.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override { opts_ = fastOptions(); }
  void TearDown() override {
    if (idx_) {
      EXPECT_FALSE(idx_->Close());
    }
  }

  IndexOptions fastOptions() {
    IndexOptions o;
    o.debounce = 20ms;
    o.throttle = 0ms;
    o.retry = 5ms;
    o.background = false;  // a busy test machine must not starve the scan thread
    o.applied = [this](const std::string& id, const PathSet& paths) { applied_.add({id, paths}); };
    // The real watch, telling the test when the tree is watched.
    o.watch = [this](const Context& stop, const std::string& folder, const ChangeFn& onChange,
                     const OverflowFn& onOverflow) {
      WatchOptions wo;
      wo.onReady = [this, folder] { watching_.add(folder); };
      return Watch(stop, folder, onChange, onOverflow, wo);
    };
    return o;
  }
  bool waitWatching(const std::string& folder) {
    return watching_.waitFor([&](const auto& all) { return std::find(all.begin(), all.end(), folder) != all.end(); });
  }
  void open() {
    auto r = Index::Open(dir_.at("index.db"),
                         [this](bool running, const std::string& folder, int64_t n) {
                           if (onReport_) onReport_(running, folder, n);
                           reports_.add({running, folder, n});
                         },
                         opts_);
    ASSERT_TRUE(r.ok()) << r.error().text();
    idx_ = std::move(r).value();
  }
  Db& db() { return idx_->db(); }
  std::string folder(const std::string& name) {
    const std::string p = dir_.at(name);
    fs::create_directories(p);
    return p;
  }
  // Waits, re-checking after every progress report, until `pred` holds; it is given
  // how many times progress has ended so far.
  bool settle(const std::function<bool(int ends)>& pred) {
    return reports_.waitFor([&](const std::vector<Report>& all) {
      return pred(static_cast<int>(std::count(all.begin(), all.end(), Report{false, "", 0})));
    });
  }
  bool hasRels(const std::string& id, const std::vector<std::string>& want) {
    return testing::relsOf(db(), id) == want;
  }
  int ends() {
    const auto all = reports_.all();
    return static_cast<int>(std::count(all.begin(), all.end(), Report{false, "", 0}));
  }
  bool waitEnds(int n) {
    return reports_.waitFor([n](const std::vector<Report>& all) {
      return std::count(all.begin(), all.end(), Report{false, "", 0}) >= n;
    });
  }
  // Waits until a set applied for `id` held `rel`.
  bool waitApplied(const std::string& id, const std::string& rel) {
    return applied_.waitFor([&](const auto& all) {
      return std::any_of(all.begin(), all.end(), [&](const auto& a) { return a.first == id && a.second.contains(rel); });
    });
  }

  testing::TempDir dir_;
  IndexOptions opts_;
  std::unique_ptr<Index> idx_;
  std::function<void(bool, const std::string&, int64_t)> onReport_;
  testing::Notes<Report> reports_;
  testing::Notes<std::pair<std::string, PathSet>> applied_;
  testing::Notes<std::string> watching_;
};

TEST_F(SyncTest, EveryFolderIsScannedThenProgressEndsAndTheTextExtractorIsWoken) {
  open();
  const std::string a = folder("A"), b = folder("B");
  testing::make(a, "a.txt");
  testing::make(a, "sub/b.jpg");
  testing::make(b, "c.pdf");
  idx_->Sync({{kA, a}, {kB, b}});
  // Both folders written, and the last report says no scan is running.
  EXPECT_TRUE(reports_.waitFor([&](const std::vector<Report>& all) {
    return !all.empty() && all.back() == Report{false, "", 0} && hasRels(kA, {"a.txt", "sub/b.jpg"}) &&
           hasRels(kB, {"c.pdf"}) && idx_->TextKicks().size() == 1;
  }));
}

// Folders already waiting are not queued twice; the folder being scanned is.
TEST_F(SyncTest, ASecondSyncQueuesNothingNew) {
  const std::string a = folder("A"), b = folder("B"), c = folder("C");
  for (const auto& f : {a, b, c}) fillBatch(f);
  Gate gate(a);
  onReport_ = [&](bool running, const std::string& f, int64_t) { gate.report(running, f); };
  open();
  // A first, so that it is the one being scanned: each new folder's scan is queued by
  // its own watcher, in whatever order the watchers get ready.
  idx_->Sync({{kA, a}});
  ASSERT_TRUE(gate.waitHeld());
  const std::vector<Folder> folders = {{kA, a}, {kB, b}, {kC, c}};
  idx_->Sync(folders);
  ASSERT_TRUE(waitWatching(b) && waitWatching(c));  // their scans are queued before the watch is up
  idx_->Sync(folders);  // B and C wait already; A is being scanned
  gate.open();
  ASSERT_TRUE(waitEnds(1));
  auto scansOf = [&](const std::string& f) {
    const auto all = reports_.all();
    return std::count(all.begin(), all.end(), Report{true, f, static_cast<int64_t>(kBatch)});
  };
  EXPECT_EQ(scansOf(a), 2);
  EXPECT_EQ(scansOf(b), 1);
  EXPECT_EQ(scansOf(c), 1);
  EXPECT_EQ(ends(), 1);
}

// A folder whose path changes while it waits for its scan is scanned at the new path.
TEST_F(SyncTest, AFolderMovedWhileWaitingIsScannedWhereItIsNow) {
  const std::string a = folder("A"), old = folder("stary"), now = folder("nowy");
  fillBatch(a);
  testing::make(old, "stary.txt");
  testing::make(now, "nowy.txt");
  Gate gate(a);
  onReport_ = [&](bool running, const std::string& f, int64_t) { gate.report(running, f); };
  open();
  idx_->Sync({{kA, a}, {kB, old}});
  ASSERT_TRUE(gate.waitHeld());
  idx_->Sync({{kA, a}, {kB, now}});
  gate.open();
  EXPECT_TRUE(settle([&](int) { return hasRels(kB, {"nowy.txt"}); }));
  EXPECT_TRUE(waitEnds(1));
  EXPECT_TRUE(hasRels(kB, {"nowy.txt"}));
}

// Folders removed during and before their scans: the scan ends, nothing of them stays,
// and progress still ends once the queue has run empty.
TEST_F(SyncTest, FoldersRemovedWhileScanningOrWaiting) {
  const std::string a = folder("A"), b = folder("B");
  for (int i = 0; i < 1200; ++i) testing::make(a, fmt::format("f{:04}.txt", i));
  testing::make(b, "b.txt");
  Gate gate(a);
  onReport_ = [&](bool running, const std::string& f, int64_t) { gate.report(running, f); };
  open();
  idx_->Sync({{kA, a}, {kB, b}});
  ASSERT_TRUE(gate.waitHeld());
  idx_->Sync({});
  gate.open();
  ASSERT_TRUE(waitEnds(1));
  auto counts = idx_->FolderCounts();
  ASSERT_TRUE(counts.ok());
  EXPECT_TRUE(counts->empty());
}

TEST_F(SyncTest, RemovingAFolderDeletesItsRowsAtOnce) {
  open();
  const std::string a = folder("A"), b = folder("B");
  testing::make(a, "a.txt");
  testing::make(b, "b.txt");
  idx_->Sync({{kA, a}, {kB, b}});
  ASSERT_TRUE(settle([&](int) { return hasRels(kA, {"a.txt"}) && hasRels(kB, {"b.txt"}); }));
  idx_->Sync({{kA, a}});
  auto counts = idx_->FolderCounts();
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (std::map<std::string, int64_t>{{kA, 1}}));
  // Its watcher is gone too: changes from phones no longer reach the index.
  testing::make(b, "c.txt");
  idx_->Refresh(kB, {"c.txt"});
  EXPECT_TRUE(testing::relsOf(db(), kB).empty());
}

// Paths on Linux differ by letter case: another case is another folder, scanned anew.
TEST_F(SyncTest, AFolderWhosePathChangedIsScannedAtItsNewPath) {
  open();
  const std::string upper = folder("Zdjęcia"), lower = folder("zdjęcia");
  testing::make(upper, "stare.jpg");
  testing::make(lower, "nowe.jpg");
  idx_->Sync({{kA, upper}});
  ASSERT_TRUE(settle([&](int) { return hasRels(kA, {"stare.jpg"}); }));
  idx_->Sync({{kA, lower}});
  EXPECT_TRUE(settle([&](int) { return hasRels(kA, {"nowe.jpg"}); }));
  testing::make(lower, "później.jpg");
  idx_->Refresh(kA, {"później.jpg"});
  EXPECT_TRUE(hasRels(kA, {"nowe.jpg", "później.jpg"}));
}

TEST_F(SyncTest, AnUnchangedFileKeepsItsRowAndText) {
  open();
  const std::string a = folder("A");
  testing::make(a, "umowa.txt", 10, 1000);
  testing::make(a, "zmieniony.txt", 10, 1000);
  idx_->Sync({{kA, a}});
  ASSERT_TRUE(settle([&](int ends) { return hasRels(kA, {"umowa.txt", "zmieniony.txt"}) && ends >= 1; }));
  const auto first = testing::rowsOf(db(), kA);
  ASSERT_FALSE(testing::putText(db(), first.at("umowa.txt").id, "Umowa najmu mieszkania", 1000));
  testing::make(a, "zmieniony.txt", 12, 1000);
  idx_->Sync({{kA, a}});
  ASSERT_TRUE(settle([&](int ends) { return ends >= 2; }));
  const auto second = testing::rowsOf(db(), kA);
  EXPECT_EQ(second.at("umowa.txt").id, first.at("umowa.txt").id);
  EXPECT_GT(second.at("umowa.txt").seen, first.at("umowa.txt").seen);
  EXPECT_EQ(second.at("zmieniony.txt").id, first.at("zmieniony.txt").id);
  EXPECT_EQ(second.at("zmieniony.txt").size, 12);
  const auto found = idx_->Search("najmu", 10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Rel, "umowa.txt");
}

TEST_F(SyncTest, AFileCreatedAndDeletedWithinTheQuietTimeLeavesNoRow) {
  opts_.debounce = 200ms;
  open();
  const std::string a = folder("A");
  idx_->Sync({{kA, a}});
  ASSERT_TRUE(waitEnds(1));
  ASSERT_TRUE(waitWatching(a));
  testing::make(a, "chwilowy.txt");
  fs::remove(a + "/chwilowy.txt");
  testing::make(a, "znacznik.txt");
  ASSERT_TRUE(waitApplied(kA, "znacznik.txt"));
  EXPECT_TRUE(hasRels(kA, {"znacznik.txt"}));
}

TEST_F(SyncTest, ARenamedDirectoryMovesItsRows) {
  open();
  const std::string a = folder("A");
  testing::make(a, "stare/a.txt");
  testing::make(a, "stare/b/c.txt");
  testing::make(a, "inne.txt");
  idx_->Sync({{kA, a}});
  ASSERT_TRUE(settle([&](int) { return hasRels(kA, {"inne.txt", "stare/a.txt", "stare/b/c.txt"}); }));
  ASSERT_TRUE(waitWatching(a));
  fs::rename(a + "/stare", a + "/nowe");
  ASSERT_TRUE(waitApplied(kA, "stare"));
  ASSERT_TRUE(waitApplied(kA, "nowe"));
  EXPECT_TRUE(hasRels(kA, {"inne.txt", "nowe/a.txt", "nowe/b/c.txt"}));
}

TEST_F(SyncTest, ChangesInsideTheTrashChangeNothing) {
  open();
  const std::string a = folder("A");
  testing::make(a, ".Quillmere-kosz/");
  testing::make(a, "a.txt");
  idx_->Sync({{kA, a}});
  ASSERT_TRUE(settle([&](int ends) { return hasRels(kA, {"a.txt"}) && ends >= 1; }));
  ASSERT_TRUE(waitWatching(a));
  testing::make(a, ".Quillmere-kosz/2024/usunięty.jpg");
  testing::make(a, "znacznik.txt");
  ASSERT_TRUE(waitApplied(kA, "znacznik.txt"));
  idx_->Refresh(kA, {".Quillmere-kosz/2024/usunięty.jpg", ".Quillmere-kosz\\2024", ".Quillmere-kosz"});
  EXPECT_TRUE(hasRels(kA, {"a.txt", "znacznik.txt"}));
}

// Lost events, fed through the watch's handling as the kernel reports them, cost one
// full scan of the folder.
TEST_F(SyncTest, LostEventsQueueAFullScan) {
  opts_.debounce = 1h;  // only the full scan can find the new file
  std::mutex mu;
  std::condition_variable cv;
  bool lose = false;
  opts_.watch = [&](const Context& stop, const std::string& path, const ChangeFn& onChange,
                    const OverflowFn& onOverflow) -> Error {
    auto w = TreeWatch::Open(stop, path, onChange, onOverflow);
    if (!w.ok()) return w.error();
    {
      std::unique_lock lk(mu);
      if (!cv.wait_for(lk, testing::kDeadline, [&] { return lose || stop.done(); })) return Error::New("no signal");
    }
    struct inotify_event ev {};
    ev.wd = -1;
    ev.mask = IN_Q_OVERFLOW;
    std::byte buf[sizeof ev];
    std::memcpy(buf, &ev, sizeof ev);
    if (Error err = (*w)->Handle(buf)) return err;
    return (*w)->Run();
  };
  open();
  const std::string a = folder("A");
  testing::make(a, "a.txt");
  idx_->Sync({{kA, a}});
  ASSERT_TRUE(settle([&](int ends) { return hasRels(kA, {"a.txt"}) && ends >= 1; }));
  testing::make(a, "b.txt");
  const int before = ends();
  {
    std::lock_guard lk(mu);
    lose = true;
  }
  cv.notify_all();
  EXPECT_TRUE(settle([&](int ends) { return ends > before && hasRels(kA, {"a.txt", "b.txt"}); }));
  EXPECT_TRUE(applied_.all().empty());
}

// A folder that cannot be watched is logged, tried again, and scanned after each try;
// once it is there, its files are found.
TEST_F(SyncTest, AFolderThatCannotBeWatchedIsRetried) {
  testing::LogCapture log;
  open();
  const std::string a = dir_.at("odłączony");
  ASSERT_TRUE(testing::insert(db(), {{kA, "stary.txt", 1, 1}}).ok());
  idx_->Sync({{kA, a}});
  ASSERT_TRUE(log.lines.waitFor([](const auto& l) { return !l.empty(); }));
  const auto line = log.lines.all().front();
  EXPECT_TRUE(line.starts_with("spis: nasłuch " + a + ": ")) << line;
  EXPECT_TRUE(line.ends_with(" – ponowię za 30 s")) << line;
  EXPECT_TRUE(settle([&](int) { return testing::relsOf(db(), kA).empty(); }));
  testing::make(a, "wrócił.txt");
  EXPECT_TRUE(settle([&](int) { return hasRels(kA, {"wrócił.txt"}); }));
}

TEST_F(SyncTest, RefreshAppliesAtOnce) {
  opts_.debounce = 1h;  // the watcher never applies here
  open();
  const std::string a = folder("A");
  testing::make(a, "stary.txt");
  testing::make(a, "do-zmiany.txt");
  testing::make(dir_.path(), "poza.txt");
  idx_->Sync({{kA, a}});
  ASSERT_TRUE(settle([&](int ends) { return hasRels(kA, {"do-zmiany.txt", "stary.txt"}) && ends >= 1; }));
  struct Case {
    const char* name;
    std::function<void()> disk;
    std::string folder;
    std::vector<std::string> rels;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"an upload", [&] { testing::make(a, "nowy.jpg"); }, kA, {"nowy.jpg"}, {"do-zmiany.txt", "nowy.jpg", "stary.txt"}},
      {"an upload with the phone's separator", [&] { testing::make(a, "album/zdjęcie.jpg"); }, kA,
       {"album\\zdjęcie.jpg"}, {"album/zdjęcie.jpg", "do-zmiany.txt", "nowy.jpg", "stary.txt"}},
      {"a rename", [&] { fs::rename(a + "/do-zmiany.txt", a + "/zmieniony.txt"); }, kA,
       {"do-zmiany.txt", "zmieniony.txt"}, {"album/zdjęcie.jpg", "nowy.jpg", "stary.txt", "zmieniony.txt"}},
      {"a delete", [&] { fs::remove(a + "/stary.txt"); }, kA, {"stary.txt"},
       {"album/zdjęcie.jpg", "nowy.jpg", "zmieniony.txt"}},
      {"a folder moved into the trash", [&] {
         testing::make(a, ".Quillmere-kosz/");
         fs::rename(a + "/album", a + "/.Quillmere-kosz/album");
       }, kA, {"album"}, {"nowy.jpg", "zmieniony.txt"}},
      {"paths leaving the folder and empty paths", [] {}, kA, {"../poza.txt", "..\\poza.txt", "", "/"},
       {"nowy.jpg", "zmieniony.txt"}},
      {"a folder that is not synced", [&] { testing::make(a, "inny.txt"); }, kB, {"inny.txt"},
       {"nowy.jpg", "zmieniony.txt"}},
  };
  for (const auto& c : cases) {
    c.disk();
    idx_->Refresh(c.folder, c.rels);
    EXPECT_EQ(testing::relsOf(db(), kA), c.want) << c.name;
  }
  EXPECT_TRUE(testing::relsOf(db(), kB).empty());
  EXPECT_TRUE(applied_.waitFor([](const auto& all) { return !all.empty(); }));
}

// A directory rescanned for a change ends the tray's progress line.
TEST_F(SyncTest, ASubtreeRescanEndsProgress) {
  opts_.debounce = 1h;
  open();
  const std::string a = folder("A");
  idx_->Sync({{kA, a}});
  ASSERT_TRUE(waitEnds(1));
  testing::make(a, "album/a.jpg");
  idx_->Refresh(kA, {"album"});
  EXPECT_TRUE(hasRels(kA, {"album/a.jpg"}));
  EXPECT_EQ(ends(), 2);
  testing::make(a, "b.jpg");
  idx_->Refresh(kA, {"b.jpg"});  // a single file: no progress
  EXPECT_EQ(ends(), 2);
}

// Close ends a scan at its next file, keeps what it wrote and still folds the log.
TEST_F(SyncTest, CloseDuringAScan) {
  opts_.throttle = 1h;  // the scan waits after its first batch
  open();
  const std::string a = folder("A");
  for (int i = 0; i < 1200; ++i) testing::make(a, fmt::format("f{:04}.txt", i));
  ASSERT_TRUE(testing::insert(db(), {{kA, "stary.txt", 1, 1}}).ok());
  idx_->Sync({{kA, a}});
  ASSERT_TRUE(reports_.waitFor([](const auto& all) { return !all.empty(); }));
  ASSERT_FALSE(idx_->Close());
  const std::string wal = dir_.at("index.db-wal");
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
  idx_.reset();
  opts_ = fastOptions();
  opts_.throttle = 1h;
  open();
  EXPECT_EQ(testing::relsOf(db(), kA).size(), kBatch + 1);
}

// Close with changes waiting for their quiet time drops them and does not wait.
TEST_F(SyncTest, CloseDropsWaitingChanges) {
  opts_.debounce = 1h;
  testing::Notes<int> reported;
  opts_.watch = [&](const Context& stop, const std::string&, const ChangeFn& onChange, const OverflowFn&) -> Error {
    onChange("a.txt");
    reported.add(1);
    stop.Wait();
    return stop.err();
  };
  open();
  const std::string a = folder("A");
  idx_->Sync({{kA, a}});
  ASSERT_TRUE(waitEnds(1));
  testing::make(a, "a.txt");
  ASSERT_TRUE(reported.waitFor([](const auto& v) { return !v.empty(); }));
  ASSERT_FALSE(idx_->Close());
  EXPECT_TRUE(applied_.all().empty());
}

// The scan thread runs at background priority; the caller's threads keep theirs.
TEST_F(SyncTest, ScansRunAtBackgroundPriority) {
  opts_.background = true;
  testing::Notes<int> nice;
  onReport_ = [&](bool running, const std::string&, int64_t) {
    if (!running) nice.add(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
  };
  open();
  const int mine = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  const std::string a = folder("A");
  testing::make(a, "a.txt");
  idx_->Sync({{kA, a}});
  ASSERT_TRUE(nice.waitFor([](const auto& v) { return !v.empty(); }));
  EXPECT_EQ(nice.all().front(), 19);
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), mine);
  // The scan thread reports into `nice`, which goes before the fixture closes the index.
  EXPECT_FALSE(idx_->Close());
}

TEST_F(SyncTest, AFailedScanIsLogged) {
  testing::LogCapture log;
  open();
  {
    auto c = db().Acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c->Exec("CREATE TRIGGER refuse BEFORE INSERT ON files BEGIN SELECT RAISE(ABORT, 'odmowa'); END;"));
  }
  const std::string a = folder("A");
  testing::make(a, "a.txt");
  idx_->Sync({{kA, a}});
  ASSERT_TRUE(waitEnds(1));
  EXPECT_EQ(log.lines.all(), std::vector<std::string>{"spis: " + a + ": odmowa"});
}

}  // namespace
}  // namespace qmh::index
