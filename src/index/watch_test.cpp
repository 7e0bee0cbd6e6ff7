/*
 * Tests the tree watch against real temporary folders and against hand-built inotify records.
 * Recorder collects the callbacks under a mutex, Running runs Watch on its own thread and returns
 * only once the tree is watched, and Sync writes a marker file and waits for its report. Because
 * events arrive in order, every earlier change has been handled once the marker is seen, so a test
 * can also check that some paths were never reported. DecodeEvents and TreeWatch::Handle are fed
 * records built by record(). The watch limit is tested in a forked child with its own user
 * namespace.
 */
#include "index/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qmh::index {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Context;
using core::Error;

// Bound on every wait in these tests, so a missing report fails the test instead of hanging it.
constexpr auto kDeadline = 10s;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qmh-watch-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place; on failure path_ stays empty, which ReportsChanges
    // asserts against.
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Uses the error_code overload so the destructor never throws, for example when a test has
    // already deleted or moved the folder.
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string at(const std::string& rel) const { return path_ + "/" + rel; }
  void dir(const std::string& rel) const { fs::create_directories(at(rel)); }
  void file(const std::string& rel, const std::string& text = "x") const {
    // Opens in append mode, so a second call on the same name writes to an existing file instead
    // of making a new one.
    std::ofstream(at(rel), std::ios::binary | std::ios::app) << text;
  }
  void remove(const std::string& rel) const { fs::remove_all(at(rel)); }
  void rename(const std::string& from, const std::string& to) const { fs::rename(at(from), at(to)); }

 private:
  std::string path_;
};

// What a watch reported, with waits bounded by a deadline.
class Recorder {
 public:
  void change(const std::string& rel) {
    std::lock_guard lk(mu_);
    paths_.push_back(rel);
    // Notifies while still holding the lock, so a waiter woken here sees the new path.
    cv_.notify_all();
  }
  void overflow() {
    std::lock_guard lk(mu_);
    ++overflows_;
    cv_.notify_all();
  }
  // True once `rel` is among all the paths reported so far, not only the latest one; false after
  // kDeadline without it.
  bool waitPath(const std::string& rel) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kDeadline, [&] { return std::find(paths_.begin(), paths_.end(), rel) != paths_.end(); });
  }
  bool waitOverflow() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kDeadline, [&] { return overflows_ > 0; });
  }
  std::vector<std::string> paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
  int overflows_ = 0;
};

// One Watch running on its own thread.
class Running {
 public:
  Running(const std::string& folder, Recorder& rec, std::function<void()> onReady = {}) {
    // The cancel function stops the watch from stop() or the destructor; the thread gets its own
    // copy of the context.
    auto [stopCtx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    Context ctx = stopCtx;
    std::promise<bool> ready;
    auto readyF = ready.get_future();
    resultF_ = result_.get_future();
    // Captures `rec` by reference, so the Recorder must outlive this Running, as it does where it
    // is declared before it.
    thread_ = std::thread([this, ctx, folder, &rec, onReady, ready = std::move(ready)]() mutable {
      bool told = false;
      WatchOptions opts;
      // Runs the caller's hook before the ready promise is set. The overflow test relies on this
      // to fill the queue before the first read.
      opts.onReady = [&] {
        if (onReady) onReady();
        told = true;
        ready.set_value(true);
      };
      Error err = Watch(
          ctx, folder, [&rec](const std::string& rel) { rec.change(rel); }, [&rec] { rec.overflow(); }, opts);
      // When Watch returns without ever calling onReady, this sets false so the constructor does
      // not wait out the whole deadline.
      if (!told) ready.set_value(false);
      result_.set_value(err);
    });
    // True only when onReady fired within kDeadline; a watch that failed to open gives false.
    started_ = readyF.wait_for(kDeadline) == std::future_status::ready && readyF.get();
  }
  ~Running() {
    // Cancels even after stop() has already done so, then joins so the thread never outlives
    // `this` or `rec`.
    cancel_();
    thread_.join();
  }
  bool started() const { return started_; }
  // The watch's result, once it has returned by itself.
  std::optional<Error> ended() {
    // Returns nullopt if the watch has not returned within kDeadline.
    if (resultF_.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
    return resultF_.get();
  }
  std::optional<Error> stop() {
    cancel_();
    return ended();
  }

 private:
  std::function<void()> cancel_;
  std::promise<Error> result_;
  std::future<Error> resultF_;
  std::thread thread_;
  bool started_ = false;
};

// Makes a file at the top and waits until it is reported: events come in order, so
// everything done before has been handled by then.
class Sync {
 public:
  Sync(const TempDir& t, Recorder& rec) : t_(t), rec_(rec) {}
  bool operator()() {
    // A fresh name on every call, so each wait looks for a path that has not been reported before.
    const std::string name = "zz-sync-" + std::to_string(n_++);
    t_.file(name);
    return rec_.waitPath(name);
  }

 private:
  const TempDir& t_;
  Recorder& rec_;
  int n_ = 0;
};

// Each case gets a fresh folder. `before` runs before the watch opens, so its changes are never
// seen. `act` runs under the watch, every path in `want` must be reported, and no reported path
// may start with a prefix in `never`.
TEST(Watch, ReportsChanges) {
  TempDir outside;
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> before;
    std::function<void(const TempDir&, Sync&)> act;
    std::vector<std::string> want;
    std::vector<std::string> never;  // prefixes no reported path may have
  };
  const Case cases[] = {
      {"new file", {}, [](const TempDir& t, Sync&) { t.file("a.txt"); }, {"a.txt"}, {}},
      {"file written", [](const TempDir& t) { t.dir("sub"), t.file("sub/b.txt"); },
       [](const TempDir& t, Sync&) { t.file("sub/b.txt", "more"); }, {"sub/b.txt"}, {}},
      {"file deleted", [](const TempDir& t) { t.dir("sub"), t.file("sub/b.txt"); },
       [](const TempDir& t, Sync&) { t.remove("sub/b.txt"); }, {"sub/b.txt"}, {}},
      {"file renamed", [](const TempDir& t) { t.dir("sub"), t.file("a.txt"); },
       [](const TempDir& t, Sync&) { t.rename("a.txt", "sub/c.txt"); }, {"a.txt", "sub/c.txt"}, {}},
      {"modification time set",
       [](const TempDir& t) { t.file("a.txt"); },
       [](const TempDir& t, Sync&) {
         // Leaves the access time alone and sets only the modification time, to one billion
         // seconds after the epoch; the file's content is untouched.
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, t.at("a.txt").c_str(), times, 0), 0);
       },
       {"a.txt"}, {}},
      {"directory tree deleted", [](const TempDir& t) { t.dir("d/e"), t.file("d/e/f.txt"); },
       [](const TempDir& t, Sync&) { t.remove("d"); }, {"d", "d/e", "d/e/f.txt"}, {}},
      {"directory renamed: watched under its new name only",
       [](const TempDir& t) { t.dir("old"), t.file("old/x.txt"); },
       [](const TempDir& t, Sync& sync) {
         // The watch stays on the directory's inode after the rename. The `never` prefix "old/"
         // checks that no later change is reported under the old name.
         t.rename("old", "new");
         t.file("new/y.txt");
         ASSERT_TRUE(sync());
         t.file("new/z.txt");
       },
       {"old", "new", "new/z.txt"}, {"old/"}},
      {"new directory with files made at once: the directory is reported", {},
       [](const TempDir& t, Sync& sync) {
         t.dir("n");
         // This file may be made before the new directory's watch exists, so only "n" is required.
         // The caller rescans it instead.
         t.file("n/a.txt");
         ASSERT_TRUE(sync());
         // Made after the sync, when "n" must already be watched, so this report is required.
         t.file("n/b.txt");
       },
       {"n", "n/b.txt"}, {}},
      {"nested new directories", {},
       [](const TempDir& t, Sync& sync) {
         // Makes x, x/y and x/y/z in quick succession. Only "x" is required, and g.txt after the
         // sync shows that the nested directories got watches.
         t.dir("x/y/z");
         t.file("x/y/z/f.txt");
         ASSERT_TRUE(sync());
         t.file("x/y/z/g.txt");
       },
       {"x", "x/y/z/g.txt"}, {}},
      {"directory moved in from outside",
       [&outside](const TempDir&) { std::filesystem::create_directories(outside.at("ext/sub")); },
       [&outside](const TempDir& t, Sync& sync) {
         // Arrives as a move into the tree rather than a creation, and its subdirectory "sub" must
         // be watched as well.
         std::filesystem::rename(outside.at("ext"), t.at("ext"));
         ASSERT_TRUE(sync());
         t.file("ext/sub/g.txt");
       },
       {"ext", "ext/sub/g.txt"}, {}},
      {"phone trash: nothing inside is reported", [](const TempDir& t) { t.dir(".Quillmere-kosz/old"); },
       [](const TempDir& t, Sync&) {
         // Everything below the skipped directory is left out: new files, new subdirectories and
         // removals.
         t.file(".Quillmere-kosz/a.txt");
         t.dir(".Quillmere-kosz/new");
         t.file(".Quillmere-kosz/new/b.txt");
         t.file(".Quillmere-kosz/old/c.txt");
         t.remove(".Quillmere-kosz/old");
       },
       {}, {".Quillmere-kosz"}},
      {"phone trash made while watching", {},
       [](const TempDir& t, Sync& sync) {
         // The test expects this name to be skipped in a different letter case.
         t.dir(".quillmere-KOSZ");
         ASSERT_TRUE(sync());
         t.file(".quillmere-KOSZ/a.txt");
       },
       {}, {".quillmere-KOSZ"}},
      {"directory moved into the trash is no longer watched",
       [](const TempDir& t) { t.dir("doc"), t.file("doc/a.txt"), t.dir(".Quillmere-kosz"); },
       [](const TempDir& t, Sync& sync) {
         // "doc" is reported as it leaves. Once it is below the skipped directory, a file made
         // there reports neither its new path nor a "doc/" path.
         t.rename("doc", ".Quillmere-kosz/doc");
         ASSERT_TRUE(sync());
         t.file(".Quillmere-kosz/doc/b.txt");
       },
       {"doc"}, {".Quillmere-kosz", "doc/"}},
      {"hidden and system directories", [](const TempDir& t) { t.dir(".git/objects"), t.dir("$RECYCLE.BIN"); },
       [](const TempDir& t, Sync&) {
         // Writes inside hidden and system directories, plus a hidden file and two other names
         // that the watch leaves out. None of them may be reported.
         t.file(".git/objects/o");
         t.file("$RECYCLE.BIN/f");
         t.file(".hidden.txt");
         t.file("~$report.docx");
         t.file("Thumbs.db");
       },
       {}, {".git", "$RECYCLE.BIN", ".hidden.txt", "~$report.docx", "Thumbs.db"}},
      {"upload in progress, then done", {},
       [](const TempDir& t, Sync&) {
         // Writes to the partial upload are never reported; only the final name given by the
         // rename is.
         t.file("p.jpg.qmhpart", "one");
         t.file("p.jpg.qmhpart", "two");
         t.rename("p.jpg.qmhpart", "p.jpg");
       },
       {"p.jpg"}, {"p.jpg.qmhpart"}},
      {"links are not followed",
       [&outside](const TempDir& t) { std::filesystem::create_directory_symlink(outside.path(), t.at("ln")); },
       [&outside](const TempDir&, Sync&) { std::ofstream(outside.at("seen-through-link.txt")) << "x"; },
       {}, {"ln/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    ASSERT_FALSE(t.path().empty());
    if (c.before) c.before(t);
    Recorder rec;
    Running w(t.path(), rec);
    ASSERT_TRUE(w.started());
    Sync sync(t, rec);
    c.act(t, sync);
    // Once the final marker is seen, all of `act`'s events have been handled, so the `never` check
    // below covers all of them.
    ASSERT_TRUE(sync());  // everything done before is in
    for (const auto& want : c.want) EXPECT_TRUE(rec.waitPath(want)) << want;
    for (const auto& rel : rec.paths()) {
      // Every reported path is relative, non-empty and has no empty component.
      EXPECT_FALSE(rel.empty() || rel.front() == '/' || rel.find("//") != std::string::npos) << rel;
      for (const auto& prefix : c.never) EXPECT_FALSE(rel.starts_with(prefix)) << rel;
    }
    auto end = w.stop();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->Is(core::kCanceled)) << end->text();
  }
}

TEST(Watch, FolderGoneEndsTheWatch) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> act;
  };
  const Case cases[] = {
      {"deleted", [](const TempDir& t) { t.dir("a/b"), t.file("a/b/f"), fs::remove_all(t.path()); }},
      {"moved", [](const TempDir& t) { fs::rename(t.path(), t.path() + "-moved"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    Recorder rec;
    Running w(t.path(), rec);
    ASSERT_TRUE(w.started());
    c.act(t);
    auto end = w.ended();
    ASSERT_TRUE(end.has_value()) << "the watch did not end";
    EXPECT_TRUE(end->Is(kFolderGone)) << end->text();
    std::error_code ec;
    // The moved folder lies outside the path that TempDir removes, so it is deleted here.
    fs::remove_all(t.path() + "-moved", ec);
  }
}

TEST(Watch, MissingFolderFails) {
  TempDir t;
  Recorder rec;
  auto w = TreeWatch::Open(Context::Background(), t.at("missing"), {}, {});
  ASSERT_FALSE(w.ok());
  const auto* e = w.error().As<core::Errno>();
  ASSERT_NE(e, nullptr) << w.error().text();
  // The failure carries the errno, ENOENT, rather than a generic error.
  EXPECT_EQ(e->code, ENOENT);
}

TEST(Watch, StopEndsIt) {
  TempDir t;
  t.dir("a/b");
  Recorder rec;
  Running w(t.path(), rec);
  ASSERT_TRUE(w.started());
  auto end = w.stop();
  ASSERT_TRUE(end.has_value()) << "the watch did not end";
  EXPECT_TRUE(end->Is(core::kCanceled)) << end->text();
}

TEST(Watch, AlreadyStoppedReturnsAtOnce) {
  TempDir t;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The context is cancelled before Watch starts, so Watch must return kCanceled without waiting
  // for any event.
  auto result = std::async(std::launch::async, [&, ctx = ctx] { return Watch(ctx, t.path(), [](auto&) {}, [] {}); });
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(result.get().Is(core::kCanceled));
}

int maxQueuedEvents() {
  std::ifstream f("/proc/sys/fs/inotify/max_queued_events");
  int n = 0;
  // If the file is missing or unreadable, n stays 0, and the overflow test skips.
  f >> n;
  return n;
}

// The watcher is held before its first read while the queue fills past the kernel's
// limit, so the overflow is real. A directory made after that has lost its creation
// event; it must still be watched once the overflow has been handled.
TEST(Watch, OverflowIsReportedAndWatchingGoesOn) {
  const int limit = maxQueuedEvents();
  // The upper bound keeps the churn loop short where the limit is huge.
  if (limit <= 0 || limit > (1 << 20)) GTEST_SKIP() << "max_queued_events unknown or too large: " << limit;
  TempDir t;
  Recorder rec;
  Running w(t.path(), rec, [&] {
    const std::string f = t.at("churn");
    // Each round makes at least a creation and a deletion, so limit/2+64 rounds queue more than
    // `limit` records. For example, a limit of 16384 gives 8256 rounds and at least 16512 records.
    for (int i = 0; i < limit / 2 + 64; ++i) {
      const int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
      ASSERT_EQ(::unlink(f.c_str()), 0);
    }
    // Made while the queue is already full, so its creation event is lost. Only the rewalk after
    // the overflow can give "late" a watch.
    t.dir("late");
  });
  ASSERT_TRUE(w.started());
  ASSERT_TRUE(rec.waitOverflow());
  t.file("late/f.txt");
  EXPECT_TRUE(rec.waitPath("late/f.txt"));
}

// Records as the kernel lays them out: header, then the name padded with NULs.
std::vector<std::byte> record(int wd, uint32_t mask, const std::string& name, std::size_t nameLen = 0) {
  // The name plus its NUL, rounded up to 16 bytes: "a.txt" takes 6 bytes and becomes 16, and a
  // 16-character name takes 17 and becomes 32. An explicit nameLen builds unpadded or overlong
  // records.
  if (nameLen == 0 && !name.empty()) nameLen = (name.size() + 1 + 15) / 16 * 16;
  struct inotify_event head {};
  head.wd = wd;
  head.mask = mask;
  head.len = static_cast<uint32_t>(nameLen);
  // The vector starts zeroed, so the bytes after the name are the NUL padding. Copying at most
  // nameLen bytes keeps a short nameLen from writing past the buffer.
  std::vector<std::byte> out(sizeof head + nameLen);
  std::memcpy(out.data(), &head, sizeof head);
  std::memcpy(out.data() + sizeof head, name.data(), std::min(name.size(), nameLen));
  return out;
}

std::vector<std::byte> concat(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DecodeEvents, Records) {
  const auto two = concat({record(1, IN_CREATE, "a.txt"), record(2, IN_DELETE | IN_ISDIR, "katalog")});
  // The second record claims 4096 name bytes. Cutting 4000 bytes leaves its header whole but its
  // name running past the end.
  auto pastEnd = concat({record(1, IN_CREATE, "a.txt"), record(4, IN_CREATE, "x", 4096)});
  pastEnd.resize(pastEnd.size() - 4000);
  struct Case {
    const char* name;
    std::vector<std::byte> buf;
    std::vector<std::pair<int, std::string>> want;
  };
  const Case cases[] = {
      {"empty", {}, {}},
      {"no name", record(-1, IN_Q_OVERFLOW, ""), {{-1, ""}}},
      {"two padded records", two, {{1, "a.txt"}, {2, "katalog"}}},
      {"name filling its length, no NUL", record(3, IN_MODIFY, "abcd", 4), {{3, "abcd"}}},
      {"header cut short", std::vector<std::byte>(two.begin(), two.begin() + 10), {}},
      {"second name cut short", std::vector<std::byte>(two.begin(), two.end() - 1), {{1, "a.txt"}}},
      {"name length past the end", pastEnd, {{1, "a.txt"}}},
  };
  for (const auto& c : cases) {
    const auto got = DecodeEvents(c.buf);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].wd, c.want[i].first) << c.name;
      EXPECT_EQ(got[i].name, c.want[i].second) << c.name;
    }
  }
}

// Records fed straight to the handling, as Run feeds what it reads.
TEST(TreeWatch, HandlesRecordsOfTheKernel) {
  TempDir t;
  t.dir("a");
  t.dir("gone");
  Recorder rec;
  auto w = TreeWatch::Open(
      Context::Background(), t.path(), [&](const std::string& rel) { rec.change(rel); }, [&] { rec.overflow(); });
  ASSERT_TRUE(w.ok()) << w.error().text();
  TreeWatch& tw = **w;
  // The folder, "a" and "gone".
  EXPECT_EQ(tw.Watched(), 3u);

  // A name in the top folder, a record of an unknown watch, then a record cut short.
  auto buf = concat({record(tw.RootWd(), IN_CREATE, "a.txt"), record(9999, IN_CREATE, "x")});
  // Seven trailing bytes, fewer than a header. They and the record of watch 9999 must be skipped
  // without an error or a report.
  buf.resize(buf.size() + 7);
  EXPECT_TRUE(tw.Handle(buf).ok());
  EXPECT_EQ(rec.paths(), std::vector<std::string>{"a.txt"});

  // Lost events: the tree is walked again, new directories watched, vanished ones dropped.
  t.remove("gone");
  t.dir("late/inner");
  // A wd of -1 with IN_Q_OVERFLOW makes the tree be walked again: "gone" loses its watch, "late"
  // and "late/inner" gain one, and onOverflow is called.
  EXPECT_TRUE(tw.Handle(record(-1, IN_Q_OVERFLOW, "")).ok());
  EXPECT_TRUE(rec.waitOverflow());
  EXPECT_EQ(tw.Watched(), 4u);  // the folder, a, late, late/inner

  // Each of these records about the folder itself ends the handling with kFolderGone.
  EXPECT_TRUE(tw.Handle(record(tw.RootWd(), IN_DELETE_SELF, "")).Is(kFolderGone));
  EXPECT_TRUE(tw.Handle(record(tw.RootWd(), IN_UNMOUNT, "")).Is(kFolderGone));
  EXPECT_TRUE(tw.Handle(record(tw.RootWd(), IN_IGNORED, "")).Is(kFolderGone));
}

// "a/b" appeared, then "a" became a link to a place holding a "b" of its own before
// the record was handled: nothing outside gets a watch, so nothing there is reported.
TEST(TreeWatch, NewDirectoryBehindASwappedFolderIsNotWatched) {
  TempDir t, out;
  t.dir("a");
  // A link to `out` that was followed would find b and b/c there and watch them.
  out.dir("b/c");
  auto w = TreeWatch::Open(Context::Background(), t.path(), [](const std::string&) {}, [] {});
  ASSERT_TRUE(w.ok()) << w.error().text();
  TreeWatch& tw = **w;
  ASSERT_EQ(tw.Watched(), 2u);
  t.rename("a", "a.real");
  ASSERT_EQ(::symlink(out.path().c_str(), t.at("a").c_str()), 0);
  // Watch descriptors count up from the folder's: "a" has the next one.
  EXPECT_TRUE(tw.Handle(record(tw.RootWd() + 1, IN_CREATE | IN_ISDIR, "b")).ok());
  // Still only the folder and the original "a": the record under the swapped name added no watch.
  EXPECT_EQ(tw.Watched(), 2u);
}

// A watch limit of 3 in a user namespace of our own: the fourth directory fails.
TEST(Watch, WatchLimitIsNamed) {
  TempDir t;
  // Five directories need watches (the folder, a, a/b, a/b/c and a/b/c/d), more than the limit of
  // 3.
  t.dir("a/b/c/d");
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto put = [](const char* path, const std::string& text) {
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return false;
      const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      return ok;
    };
    // Exit code 77 means the namespace or its limit could not be set up here, and the parent skips
    // the test.
    if (::unshare(CLONE_NEWUSER) != 0) ::_exit(77);
    // setgroups must be denied before an unprivileged process may write gid_map. The inotify limit
    // is then set for this namespace only.
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        !put("/proc/sys/user/max_inotify_watches", "3")) {
      ::_exit(77);
    }
    auto w = TreeWatch::Open(Context::Background(), t.path(), {}, {});
    ::_exit(w.ok() ? 2 : w.error().Is(kWatchLimit) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user namespace with its own inotify limit here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the limit did not stop the watch, 3: another error";
}

}  // namespace
}  // namespace qmh::index
