/*
 * Tests for HelperCommand's argument vector, for how ElevateGrant maps a helper's start, exit and
 * deadline onto its three errors, and for the rules RunGrantHelper keeps on its arguments.
 * QMH_ELEVATE, set per test through ElevateWith, makes ElevateGrant run ordinary programs instead
 * of pkexec. HelperTest runs only as root: it creates a service user and a 0700 home in a
 * temporary folder, and Folder makes folders there whose access the service user's CanRead,
 * CanWrite and NamedEntry then check.
 */
#include "ui/elevate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "core/testing.h"
#include "ui/grants.h"
#include "ui/grants_testing.h"

namespace qmh::ui {
namespace {

using testing::MakeDir;
using testing::MakeFile;
using testing::NamedEntry;

// Sets QMH_ELEVATE for one test and restores it.
class ElevateWith {
 public:
  explicit ElevateWith(const std::string& program) {
    // Keeps any earlier value so the destructor can put it back instead of leaving this test's
    // program for the next one.
    if (const char* v = std::getenv("QMH_ELEVATE")) old_ = v;
    ::setenv("QMH_ELEVATE", program.c_str(), 1);
  }
  ~ElevateWith() {
    if (old_) {
      ::setenv("QMH_ELEVATE", old_->c_str(), 1);
    } else {
      ::unsetenv("QMH_ELEVATE");
    }
  }
  // Not copyable, so a single destructor restores the variable and a copy cannot restore it twice.
  ElevateWith(const ElevateWith&) = delete;
  ElevateWith& operator=(const ElevateWith&) = delete;

 private:
  std::optional<std::string> old_;
};

// The paths hold blanks, quotes and a backslash, and each must reach argv as one unchanged
// element; the empty-elevator row makes the program itself argv[0].
TEST(HelperCommand, OneArgumentPerFolderAsItIs) {
  const std::vector<FolderIn> folders = {{"/home/ala/Moje \"zdjęcia\" 2024", true}, {"/srv/dane\\x", false}};
  const struct {
    std::string elevator;
    std::vector<std::string> want;
  } rows[] = {
      {"/usr/bin/pkexec",
       {"/usr/bin/pkexec", "/opt/qmh-tray", "--grant", "r:/home/ala/Moje \"zdjęcia\" 2024", "w:/srv/dane\\x"}},
      {"", {"/opt/qmh-tray", "--grant", "r:/home/ala/Moje \"zdjęcia\" 2024", "w:/srv/dane\\x"}},
  };
  for (const auto& r : rows) EXPECT_EQ(HelperCommand(r.elevator, "/opt/qmh-tray", folders), r.want) << r.elevator;
}

TEST(ElevateGrant, ExitCodes) {
  core::testing::TempDir tmp;
  // exec makes the spawned pid the sleeping process itself, so the SIGKILL that stop sends at the
  // deadline ends it.
  const std::string slow = tmp.write("wolny.sh", "#!/bin/sh\nexec sleep 60\n");
  ASSERT_EQ(::chmod(slow.c_str(), 0755), 0);
  const struct {
    std::string program;
    const core::Error* want;  // nullptr: success
  } rows[] = {
      {"/bin/true", nullptr},
      {"/bin/false", &kHelperFailed},
      {tmp.at("nie-ma"), &kNoHelperProcess},
      {slow, &kHelperTimedOut},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.program);
    ElevateWith env(r.program);
    const auto start = std::chrono::steady_clock::now();
    // With 300 ms, /bin/true and /bin/false end in time; the missing path fails in posix_spawn
    // (kNoHelperProcess) and the sleeping script reaches the deadline (kHelperTimedOut).
    const core::Error err = ElevateGrant({{"/x", true}}, std::chrono::milliseconds(300));
    if (r.want == nullptr) {
      EXPECT_FALSE(err) << err.text();
    } else {
      EXPECT_TRUE(err.Is(*r.want)) << err.text();
    }
    // A helper past its time is killed and reaped, not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
  // Pins the error texts that the header quotes.
  EXPECT_EQ(kHelperTimedOut.text(), "pomocnik nie skończył");
  EXPECT_EQ(kHelperFailed.text(), "pomocnik zgłosił błąd");
  EXPECT_EQ(kNoHelperProcess.text(), "brak procesu pomocnika");
}

TEST(RunGrantHelper, UnknownServiceAccountFails) {
  // The old value is copied before setenv, which may invalidate the pointer getenv returned.
  const char* old = std::getenv("QMH_SERVICE_USER");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("QMH_SERVICE_USER", "qmh-no-such-account", 1);
  core::testing::TempDir tmp;
  // The account does not exist, so the grant fails and the run returns 1 even without root;
  // arguments without "r:" or "w:" never reach SetServiceAccess and give 0.
  EXPECT_EQ(RunGrantHelper({"r:" + tmp.path()}), 1);
  EXPECT_EQ(RunGrantHelper({"inne", tmp.path()}), 0) << "nothing to grant";
  if (saved) {
    ::setenv("QMH_SERVICE_USER", saved->c_str(), 1);
  } else {
    ::unsetenv("QMH_SERVICE_USER");
  }
}

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (useradd, setuid)";
    // Created only after the root check, so a skipped run never adds a user.
    svc_.emplace();
    ASSERT_TRUE(svc_->ok()) << "useradd failed";
    ASSERT_TRUE(MakeDir(tmp_.at("home"), 0700));
  }
  // A fresh 0700 folder in the 0700 home with one 0600 file.
  std::string Folder(const std::string& name) {
    const std::string d = tmp_.at("home/" + name);
    EXPECT_TRUE(MakeDir(d, 0700));
    EXPECT_TRUE(MakeFile(d + "/a.txt", 0600));
    return d;
  }
  std::optional<testing::ServiceUser> svc_;
  core::testing::TempDir tmp_;
};

TEST_F(HelperTest, ArgumentRules) {
  enum Access { kNone, kRead, kWrite };
  const struct {
    const char* what;
    std::vector<std::string> args;  // "{A}", "{B}" stand for the two folders
    int code;
    Access a, b;
  } rows[] = {
      {"read and write", {"r:{A}", "w:{B}"}, 0, kRead, kWrite},
      {"others ignored", {"--grant", "{A}", "x:{A}", "R:{B}", "w:{B}"}, 0, kNone, kWrite},
      {"one failure fails the run, the rest is still done", {"r:{A}", "w:{A}/nie-ma", "r:{B}"}, 1, kRead, kRead},
      {"nothing to do", {}, 0, kNone, kNone},
  };
  // Grants from earlier rows stay in place, so each row gets fresh folders (A0, "B 0", ...); B's
  // name also carries a blank.
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string a = Folder(fmt::format("A{}", n)), b = Folder(fmt::format("B {}", n));
    ++n;
    std::vector<std::string> args;
    for (std::string s : r.args) {
      // Only the first placeholder in an argument is replaced, which is all the rows use;
      // "w:{A}/nie-ma" thus names a path that does not exist.
      if (auto i = s.find("{A}"); i != std::string::npos) s.replace(i, 3, a);
      if (auto i = s.find("{B}"); i != std::string::npos) s.replace(i, 3, b);
      args.push_back(s);
    }
    EXPECT_EQ(RunGrantHelper(args), r.code);
    // kRead means readable but not writable, kWrite both, kNone neither.
    for (const auto& [dir, want] : {std::pair{a, r.a}, std::pair{b, r.b}}) {
      EXPECT_EQ(svc_->CanRead(dir + "/a.txt"), want != kNone) << dir;
      EXPECT_EQ(svc_->CanWrite(dir + "/a.txt"), want == kWrite) << dir;
    }
  }
}

// Every row must return 1; afterwards nothing may have reached the target folders through a link,
// and the system folders must have no entry for the service uid.
TEST_F(HelperTest, SystemFoldersAndLinksAreNeverGranted) {
  // The helper runs as root, maybe without a fresh prompt: whatever asks it, only a
  // folder the agent would share is granted.
  const std::string a = Folder("A");
  ASSERT_TRUE(MakeDir(a + "/pod", 0700));
  ASSERT_TRUE(MakeFile(a + "/pod/b.txt", 0600));
  testing::RefusedDir sys;  // a system folder
  ASSERT_FALSE(sys.path().empty());
  ASSERT_TRUE(MakeDir(sys.path() + "/ofiara", 0700));
  // Three links: one to the user's folder, one to /etc and one to the refused folder, so a link in
  // the middle of a path is tried too.
  ASSERT_EQ(::symlink(a.c_str(), tmp_.at("home/skrot").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", tmp_.at("home/etc").c_str()), 0);
  ASSERT_EQ(::symlink(sys.path().c_str(), tmp_.at("home/sys").c_str()), 0);
  const struct {
    std::string arg;
  } rows[] = {{"w:/etc"},
              {"r:/var/lib"},
              {"w:/"},
              {"w:" + tmp_.at("home/skrot")},
              {"w:" + tmp_.at("home/etc")},
              {"r:wzgledna"},
              {"w:" + tmp_.at("home/sys/ofiara")},  // the link in the middle
              {"r:" + tmp_.at("home/skrot/pod")},
              {"w:" + sys.path() + "/ofiara"}};
  for (const auto& r : rows) {
    EXPECT_EQ(RunGrantHelper({r.arg}), 1) << r.arg;
  }
  EXPECT_FALSE(svc_->CanRead(a + "/a.txt")) << "granted through a link";
  EXPECT_FALSE(svc_->CanRead(a + "/pod/b.txt")) << "granted through a link";
  for (const std::string& dir : {std::string("/etc"), std::string("/var/lib"), std::string("/"), sys.path(),
                                 sys.path() + "/ofiara"}) {
    EXPECT_FALSE(testing::NamedEntry(dir, ACL_TYPE_ACCESS, svc_->uid()).has_value()) << dir;
  }
}

// Asked through pkexec, the helper opens to the service only folders the asking user
// reaches themselves: searchable all the way, readable, and writable for "w:".
TEST_F(HelperTest, GrantsOnlyWhatTheAskingUserReaches) {
  // The user may pass through the test's folders to what each row makes.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
  // 0711 lets the asking user pass through without listing, so each row's own mode decides.
  ASSERT_EQ(::chmod(tmp_.at("home").c_str(), 0711), 0);
  // Root-owned 0700, so the asker cannot search below it; the "w-srodku" row uses this.
  ASSERT_TRUE(MakeDir(tmp_.at("home/zamkniety"), 0700));
  const std::string asker = std::to_string(testing::kAsker);
  constexpr acl_perm_t kRX = ACL_READ | ACL_EXECUTE, kRWX = kRX | ACL_WRITE;
  const struct {
    const char* what;
    const char* dir;  // below home
    mode_t mode;
    gid_t group;
    bool aclEntry;  // r-x for the user
    bool write;
    std::optional<std::string> askedBy;
    int code;
    std::optional<acl_perm_t> entry;
  } rows[] = {
      {"a folder the user cannot read", "cudzy", 0700, 0, false, false, asker, 1, std::nullopt},
      {"readable, not writable, asked w:", "tylko-odczyt", 0755, 0, false, true, asker, 1, std::nullopt},
      {"readable, asked r:", "czytelny", 0755, 0, false, false, asker, 0, kRX},
      {"writable through the user's group", "grupowy", 0770, testing::kAsker, false, true, asker, 0, kRWX},
      {"readable through an ACL entry", "acl", 0700, 0, true, false, asker, 0, kRX},
      {"readable, below a folder the user cannot search", "zamkniety/w-srodku", 0755, 0, false, false, asker, 1,
       std::nullopt},
      {"a user the system does not know", "nieznany", 0755, 0, false, false, "3999999999", 1, std::nullopt},
      {"PKEXEC_UID that is no uid", "bzdura", 0755, 0, false, false, "65534x", 1, std::nullopt},
      {"no PKEXEC_UID: an administrator at a terminal", "administrator", 0700, 0, false, true, std::nullopt, 0, kRWX},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string d = tmp_.at(std::string("home/") + r.dir);
    ASSERT_TRUE(MakeDir(d, r.mode));
    ASSERT_TRUE(MakeFile(d + "/a.txt", 0644));
    // Owned by root with the row's group, so the asker gets in only through group bits, other bits
    // or the added ACL entry; "grupowy" gives the asker's group rwx.
    ASSERT_EQ(::chown(d.c_str(), 0, r.group), 0);
    if (r.aclEntry) {
      ASSERT_TRUE(testing::AddNamedEntry(d, ACL_USER, testing::kAsker, kRX));
    }
    // Sets PKEXEC_UID to the row's value, or clears it for the administrator row.
    testing::AskedBy env(r.askedBy);
    EXPECT_EQ(RunGrantHelper({(r.write ? "w:" : "r:") + d}), r.code);
    // The service's named entry is r-x or rwx as granted, and absent when the grant is refused.
    EXPECT_EQ(NamedEntry(d, ACL_TYPE_ACCESS, svc_->uid()), r.entry);
    // The file inside follows the folder: refused, it has no entry at all.
    EXPECT_EQ(NamedEntry(d + "/a.txt", ACL_TYPE_ACCESS, svc_->uid()).has_value(), r.entry.has_value());
  }
  // Refused before anything changed: the ancestors got no --x for the service either.
  EXPECT_EQ(NamedEntry(tmp_.at("home/zamkniety"), ACL_TYPE_ACCESS, svc_->uid()), std::nullopt);
}

// The whole road with a stand-in for pkexec: the tray's program, "--grant" and each
// folder arrive as single arguments, blanks and quotes included.
TEST_F(HelperTest, ElevateGrantRunsTheHelper) {
  // Blanks and quotes in the name check that the path crosses the spawn as a single argument.
  const std::string ro = Folder("Moje \"zdjęcia\" 2024");
  const std::string rw = Folder("Dokumenty");
  // No PKEXEC_UID is set at this point, so the first grants follow the rules for an administrator.
  ElevateWith env(QMH_GRANT_HELPER);
  ASSERT_FALSE(ElevateGrant({{ro, true}, {rw, false}}));
  EXPECT_TRUE(svc_->CanRead(ro + "/a.txt"));
  EXPECT_FALSE(svc_->CanWrite(ro + "/a.txt"));
  EXPECT_TRUE(svc_->CanWrite(rw + "/a.txt"));

  // The missing folder makes the helper exit with 1, which ElevateGrant reports as kHelperFailed.
  EXPECT_TRUE(ElevateGrant({{rw + "/nie-ma", false}}).Is(kHelperFailed));

  // A folder the asking user cannot reach comes back to the tray as a failed helper.
  const std::string other = Folder("cudzy");
  // spawn passes environ on, so the helper sees this PKEXEC_UID and checks the asker's own access
  // to a 0700 root-owned folder.
  testing::AskedBy asked(std::to_string(testing::kAsker));
  EXPECT_TRUE(ElevateGrant({{other, true}}).Is(kHelperFailed));
  EXPECT_FALSE(svc_->CanRead(other + "/a.txt"));
  EXPECT_EQ(NamedEntry(other, ACL_TYPE_ACCESS, svc_->uid()), std::nullopt);
}

}  // namespace
}  // namespace qmh::ui
