/*
 * Tests an agent's SetFolders and SetPermissions in a temporary directory that holds data/ and
 * share/, with a FakeIndex that records every Sync call into a shared Calls record. The fixture
 * builds the agent in Open and gives OpenIndex a factory that captures the same Calls pointer, so
 * the recorded syncs survive when Open is called again to act as a restart. The tests then read
 * the saved state through loadState, the agent's status and the recorded syncs. They check that a
 * refused list leaves all three untouched and that an accepted list is saved, synced and
 * announced.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent.h"
#include "agent/testing.h"

namespace qmh::agent {
namespace {

using testing::MarkProtector;
using testing::TempDir;

// An index that records what it was told.
class FakeIndex final : public Index {
 public:
  // Shared by the fixture and every FakeIndex the agent opens; mu keeps the index's writes and the
  // fixture's reads of syncs from overlapping.
  struct Calls {
    std::mutex mu;
    // One entry for each Sync call, in call order: Syncs() reads the count and LastSync() reads
    // the back.
    std::vector<std::vector<IndexFolder>> syncs;
  };
  explicit FakeIndex(std::shared_ptr<Calls> calls) : calls_(std::move(calls)) {}
  void Sync(std::vector<IndexFolder> folders) override {
    std::lock_guard lk(calls_->mu);
    calls_->syncs.push_back(std::move(folders));
  }
  // Always empty, because these tests never look at per-folder counts.
  core::Result<std::map<std::string, int64_t>> FolderCounts() override { return std::map<std::string, int64_t>{}; }
  core::Error Close() override { return {}; }

 private:
  std::shared_ptr<Calls> calls_;
};

class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    // Mode 0755 on the temporary root lets the unprivileged process in FolderOnDiskChecks reach
    // data/ and share/.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    std::filesystem::create_directories(dir_.file("data"));
    std::filesystem::create_directories(dir_.file("share"));
    Open();
  }
  // Drops any current agent before building a new one on the same data directory, so a second call
  // reloads the saved state the way a restart would.
  void Open() {
    agent_.reset();
    Options o;
    o.DataDir = dir_.file("data");
    o.Protector = std::make_shared<MarkProtector>();
    o.Lang = "pl";
    // The factory captures a copy of the shared pointer, so it holds the Calls record itself
    // rather than this fixture.
    auto calls = calls_;
    o.OpenIndex = [calls](const std::string&, ProgressFn) -> core::Result<std::unique_ptr<Index>> {
      return std::unique_ptr<Index>(new FakeIndex(calls));
    };
    auto a = Agent::New(std::move(o));
    ASSERT_TRUE(a.ok()) << a.error().text();
    agent_ = std::move(a).value();
  }
  // A new folder under share/.
  std::string Dir(const std::string& rel) {
    std::filesystem::create_directories(dir_.file("share/" + rel));
    return dir_.file("share/" + rel);
  }
  std::size_t Syncs() {
    std::lock_guard lk(calls_->mu);
    return calls_->syncs.size();
  }
  std::vector<IndexFolder> LastSync() {
    std::lock_guard lk(calls_->mu);
    return calls_->syncs.empty() ? std::vector<IndexFolder>{} : calls_->syncs.back();
  }
  // Loads the state file the agent wrote under data/; value() assumes the load succeeded.
  State Saved() { return std::move(loadState(dir_.file("data"))).value(); }

  TempDir dir_;
  std::shared_ptr<FakeIndex::Calls> calls_ = std::make_shared<FakeIndex::Calls>();
  std::unique_ptr<Agent> agent_;
};

// Every case must fail with kInvalidFolder. A non-empty logged text must appear as a refusal line,
// while an empty one means nothing is logged at all, as for the UNC-style, relative, empty and
// NUL-containing paths.
TEST_F(Folders, RefusedLocationsAnswerInvalidFolderAndLogTheReason) {
  std::filesystem::create_directory_symlink("/etc", dir_.file("share/etc-link"));
  std::filesystem::create_directories(dir_.file("data/logs"));
  struct Case {
    std::string path, logged;  // logged: the path and reason of the log line, empty when none
  };
  const Case cases[] = {
      {"/", "/ (cały dysk systemowy)"},
      {"/etc", "/etc (/etc)"},
      {"/usr/share/", "/usr/share (/usr)"},
      {"/var/lib", "/var/lib (/var)"},
      {"/run/user", "/run/user (/run)"},
      {"/proc/self", "/proc/self (/proc)"},
      {"/boot", "/boot (/boot)"},
      {"/home", "/home (profil użytkownika)"},
      {"/home/anna", "/home/anna (profil użytkownika)"},
      {"/root", "/root (profil użytkownika)"},
      {"/srv/x/.config/app", "/srv/x/.config/app (AppData)"},
      {"/mnt/.local", "/mnt/.local (AppData)"},
      {"/mnt/d/.cache/", "/mnt/d/.cache (AppData)"},
      {dir_.file("data"), dir_.file("data") + " (dane programu)"},
      {dir_.file("data/logs"), dir_.file("data/logs") + " (dane programu)"},
      {dir_.file("share/../data"), dir_.file("data") + " (dane programu)"},
      {dir_.file("share/etc-link"), dir_.file("share/etc-link") + " (/etc)"},  // a link is judged by its target too
      {"//server/share", ""},
      {"relative/path", ""},
      {"", ""},
      {std::string("/srv\0/etc", 9), ""},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the text it checks holds only that case's log lines.
    testing::LogCapture log;
    auto got = agent_->SetFolders({FolderIn{c.path, false}});
    EXPECT_TRUE(!got.ok() && got.error() == kInvalidFolder) << c.path;
    if (c.logged.empty()) {
      EXPECT_EQ(log.text(), "") << c.path;
    } else {
      EXPECT_NE(log.text().find("udostępnianie odrzucone: " + c.logged + "\n"), std::string::npos)
          << c.path << ": " << log.text();
    }
  }
  // No refused call may write the state file.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("data/state.json")));
  EXPECT_EQ(Syncs(), 1u);  // only the one at start
}

// locked is 0700 with inner below it, so another user cannot enter it, and noread is 0300, so it
// cannot be listed: both give kFolderAccess. A missing path and a plain file give kInvalidFolder.
TEST_F(Folders, FolderOnDiskChecks) {
  const std::string locked = Dir("locked");
  const std::string noread = Dir("noread");
  Dir("locked/inner");
  dir_.write("share/file.txt", "x");
  ASSERT_EQ(::chmod(locked.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(noread.c_str(), 0300), 0);
  struct Case {
    std::string path;
    const core::Error* want;
  };
  const Case cases[] = {
      {dir_.file("share/missing"), &kInvalidFolder},
      {dir_.file("share/file.txt"), &kInvalidFolder},
      {locked + "/inner", &kFolderAccess},
      {noread, &kFolderAccess},
  };
  const std::string ok = Dir("ok");
  for (const auto& c : cases) {
    const std::string dataDir = dir_.file("data");
    // A valid folder goes ahead of the bad one, so the expected error must come from the second
    // entry and not from the list as a whole.
    const bool same = testing::RunUnprivileged([&] {
      // A fresh agent in this process, whatever its privileges.
      Options o;
      o.DataDir = dataDir;
      o.Protector = std::make_shared<MarkProtector>();
      auto a = Agent::New(std::move(o));
      if (!a.ok()) return false;
      auto got = (*a)->SetFolders({FolderIn{ok, false}, FolderIn{c.path, false}});
      return !got.ok() && got.error() == *c.want;
    });
    EXPECT_TRUE(same) << c.path << ": want " << c.want->text();
  }
  ::chmod(locked.c_str(), 0755);
  ::chmod(noread.c_str(), 0755);
}

// The first call sets a baseline; for each bad third entry, the saved folders, the status folders
// and the sync count must all stay as they were, even though the first two entries are valid.
TEST_F(Folders, AListWithABadThirdEntryStoresNothing) {
  const std::string a = Dir("a"), b = Dir("b");
  ASSERT_TRUE(agent_->SetFolders({FolderIn{a, false}}).ok());
  const State before = Saved();
  const std::size_t syncs = Syncs();
  for (const std::string& bad : {std::string("/etc"), dir_.file("share/missing"), std::string("rel")}) {
    // Dir("c") is created anew on each round, so the third entry is the only bad one.
    auto got = agent_->SetFolders({FolderIn{b, false}, FolderIn{Dir("c"), true}, FolderIn{bad, false}});
    EXPECT_FALSE(got.ok()) << bad;
    EXPECT_EQ(Saved().folders, before.folders) << bad;
    EXPECT_EQ(agent_->GetStatus().folders, before.folders) << bad;
    EXPECT_EQ(Syncs(), syncs) << bad;
  }
}

// A folder keeps its id while its cleaned path stays in the list, even across a reopen; a new
// path, or one dropped from an earlier list, gets a new id.
TEST_F(Folders, IdentifiersStayWhileThePathStays) {
  const std::string a = Dir("a"), b = Dir("b"), c = Dir("c");
  auto first = agent_->SetFolders({FolderIn{a, false}, FolderIn{b, false}});
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 2u);
  const core::UUID idA = (*first)[0].id, idB = (*first)[1].id;
  EXPECT_NE(idA, idB);

  // b with a trailing slash and read_only set still keeps idB, because the path is cleaned before
  // matching and the flag is not part of the identity.
  auto second = agent_->SetFolders({FolderIn{c, false}, FolderIn{b + "/", true}, FolderIn{a, false}});
  ASSERT_TRUE(second.ok());
  ASSERT_EQ(second->size(), 3u);
  EXPECT_NE((*second)[0].id, idA);
  EXPECT_NE((*second)[0].id, idB);
  EXPECT_EQ((*second)[1].id, idB);
  EXPECT_TRUE((*second)[1].read_only);
  EXPECT_EQ((*second)[2].id, idA);

  // Still the same after a restart.
  Open();
  auto third = agent_->SetFolders({FolderIn{a, false}});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)[0].id, idA);

  // Gone once, a folder comes back with a new identifier.
  ASSERT_TRUE(agent_->SetFolders({FolderIn{b, false}}).ok());
  auto back = agent_->SetFolders({FolderIn{a, false}});
  ASSERT_TRUE(back.ok());
  EXPECT_NE((*back)[0].id, idA);
}

// "./x/../Photos" cleans to the same path as upper, so it is skipped and the first entry keeps
// read_only true. "photos" differs only in case and stays separate because paths are compared
// exactly. Each name is the last path component.
TEST_F(Folders, PathsAreCleanedComparedExactlyAndTakenOnce) {
  const std::string upper = Dir("Photos"), lower = Dir("photos");
  auto got = agent_->SetFolders({
      FolderIn{upper + "/", true},
      FolderIn{dir_.file("share/./x/../Photos"), false},  // the same folder again: skipped
      FolderIn{lower, false},                               // another folder on Linux
  });
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].path, upper);
  EXPECT_EQ((*got)[0].name, "Photos");
  EXPECT_TRUE((*got)[0].read_only);
  EXPECT_EQ((*got)[1].path, lower);
  EXPECT_EQ((*got)[1].name, "photos");
  EXPECT_NE((*got)[0].id, (*got)[1].id);

  const State saved = Saved();
  EXPECT_EQ(saved.folders, *got);
  EXPECT_TRUE(saved.folders_done);
  // The index receives the folders in list order, as pairs of id string and cleaned path.
  EXPECT_EQ(LastSync(), (std::vector<IndexFolder>{{(*got)[0].id.String(), upper}, {(*got)[1].id.String(), lower}}));
}

// Three syncs in all: one at Open, one for the first list and one for the empty list. The
// subscription opens after the first call, so the popped event comes from the empty list.
TEST_F(Folders, AnEmptyListIsSavedAndAnnounced) {
  ASSERT_TRUE(agent_->SetFolders({FolderIn{Dir("a"), false}}).ok());
  auto [q, end] = agent_->Subscribe();
  auto got = agent_->SetFolders({});
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
  const State saved = Saved();
  EXPECT_TRUE(saved.folders_done);
  EXPECT_TRUE(saved.folders.empty());
  EXPECT_TRUE(LastSync().empty());
  EXPECT_EQ(Syncs(), 3u);
  auto ev = q->TryPop();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->type, kEvState);
  end();
}

// Each combination, including all three switched back off, must show up in memory, in the saved
// state and in the status, and must send a kEvState event to a subscriber opened just before. A
// false Error from SetPermissions means success.
TEST_F(Folders, Permissions) {
  struct Case {
    bool del, rename, upload;
  };
  const Case cases[] = {{true, false, false}, {false, true, false}, {false, false, true}, {true, true, true},
                        {false, false, false}};
  // A fresh agent starts with all three permissions off.
  EXPECT_EQ(agent_->permissions(), (Permissions{false, false, false}));
  for (const auto& c : cases) {
    auto [q, end] = agent_->Subscribe();
    ASSERT_FALSE(agent_->SetPermissions(c.del, c.rename, c.upload));
    const Permissions want{c.del, c.rename, c.upload};
    EXPECT_EQ(agent_->permissions(), want);
    const State saved = Saved();
    EXPECT_EQ((Permissions{saved.allow_delete, saved.allow_rename, saved.allow_upload}), want);
    const Status st = agent_->GetStatus();
    EXPECT_EQ((Permissions{st.allow_delete, st.allow_rename, st.allow_upload}), want);
    auto ev = q->TryPop();
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->type, kEvState);
    end();
  }
}

}  // namespace
}  // namespace qmh::agent
