/*
 * Exercises the ACL grants on real trees: each fixture test runs as root, makes the service
 * account and a root-owned 0700 home beside a 0700 folder called outside_, builds a shared folder
 * in the home, calls SetServiceAccess, GrantReadAccess or OwnServiceACE, and then checks two
 * things. NamedEntry reads the account's named entry back from an access or default ACL, and svc_
 * asks whether the account can really open, list or write the item. Fixture state is made fresh in
 * SetUp for each test. Within a test, steps and rows run in order on the same tree, so each one
 * also sees what the earlier ones left.
 */
#include "ui/grants.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "filesrv/paths.h"
#include "core/testing.h"
#include "ui/grants_testing.h"
#include "ui/plainpath.h"

namespace qmh::ui {
namespace {

using testing::MakeDir;
using testing::MakeFile;
using testing::NamedEntry;

// A read-only grant as directories carry it; a plain file with no x bit in its mode keeps only
// ACL_READ (fileAllowed), which is why the checks below strip x from the wanted bits on such
// files.
constexpr acl_perm_t kRX = ACL_READ | ACL_EXECUTE;
constexpr acl_perm_t kRWX = ACL_READ | ACL_WRITE | ACL_EXECUTE;

// With the variable naming an account that does not exist, every entry point returns
// kServiceNotInstalled before it looks at the path at all, so this test needs no root and no real
// folder.
TEST(Grants, UnknownServiceAccount) {
  const char* old = std::getenv("QMH_SERVICE_USER");
  // Copied now, because setenv may invalidate the pointer getenv returned; only its nullness is
  // used afterwards, to restore or unset the variable so later tests see the original.
  const std::string saved = old ? old : "";
  ::setenv("QMH_SERVICE_USER", "qmh-no-such-account", 1);
  core::testing::TempDir tmp;
  EXPECT_TRUE(SetServiceAccess(tmp.path(), Access::kGrant, false).Is(kServiceNotInstalled));
  EXPECT_TRUE(SetServiceAccess(tmp.path(), Access::kRevoke, false).Is(kServiceNotInstalled));
  // The account lookup comes before the item path is cleaned or checked, so even an item that does
  // not exist yields kServiceNotInstalled rather than kUnsafePath.
  EXPECT_TRUE(GrantReadAccess(tmp.path() + "/a", {tmp.path()}).Is(kServiceNotInstalled));
  EXPECT_EQ(kServiceNotInstalled.text(), "usługa nie jest zainstalowana");
  if (old) {
    ::setenv("QMH_SERVICE_USER", saved.c_str(), 1);
  } else {
    ::unsetenv("QMH_SERVICE_USER");
  }
}

// A root-owned 0700 "home" inside a 0700 temporary folder: the account reaches nothing in
// it without the grant's entries, on the shared folder and on the ancestors.
class GrantsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (useradd, setuid)";
    // svc_ is an optional so the account is made only after the root check; a skipped test never
    // tries useradd.
    svc_.emplace();
    ASSERT_TRUE(svc_->ok()) << "useradd failed";
    ASSERT_FALSE(tmp_.path().empty());
    home_ = tmp_.at("home");
    ASSERT_TRUE(MakeDir(home_, 0700));
    // outside_ and its 0700 file are the targets of the links that MakeShared plants, and no test
    // may ever leave an entry on them.
    outside_ = tmp_.at("obcy");
    ASSERT_TRUE(MakeDir(outside_, 0700));
    ASSERT_TRUE(MakeFile(outside_ + "/tajne.txt", 0600));
  }

  // home/<name>: plan.txt (0600), run.sh (0700), Zdjęcia/img.jpg, a link to a folder and
  // a link to a file outside.
  std::string MakeShared(const std::string& name) {
    const std::string d = home_ + "/" + name;
    EXPECT_TRUE(MakeDir(d, 0700));
    EXPECT_TRUE(MakeFile(d + "/plan.txt", 0600));
    EXPECT_TRUE(MakeFile(d + "/run.sh", 0700));
    EXPECT_TRUE(MakeDir(d + "/Zdjęcia", 0700));
    EXPECT_TRUE(MakeFile(d + "/Zdjęcia/img.jpg", 0600));
    // Both links point out of the tree; walkTree sees them through fstatat with
    // AT_SYMLINK_NOFOLLOW as neither directory nor regular file and passes them by.
    EXPECT_EQ(::symlink(outside_.c_str(), (d + "/skrot").c_str()), 0);
    EXPECT_EQ(::symlink((outside_ + "/tajne.txt").c_str(), (d + "/link.txt").c_str()), 0);
    return d;
  }

  // Every directory and file below `root` (links skipped): its access entry is `want` on
  // directories, `want` without x on plain files, nothing at all when `want` is empty;
  // directories carry the same default entry.
  void ExpectTreeEntries(const std::string& root, std::optional<acl_perm_t> want) {
    // The root is listed by hand, since the iterator yields only what is below it; symlinks are
    // dropped because walkTree never edits them.
    std::vector<std::filesystem::path> items = {root};
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (!e.is_symlink()) items.push_back(e.path());
    }
    for (const auto& p : items) {
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      std::optional<acl_perm_t> access = want;
      // Mirrors fileAllowed: under an rwx grant, plan.txt (0600) expects rw- (6) while run.sh
      // (0700) keeps rwx (7).
      if (want && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0) access = *want & ~ACL_EXECUTE;
      EXPECT_EQ(NamedEntry(p, ACL_TYPE_ACCESS, svc_->uid()), access) << p;
      if (S_ISDIR(st.st_mode)) {
        // The default entry is expected unreduced, since putUser on a default ACL is allowed every
        // bit.
        EXPECT_EQ(NamedEntry(p, ACL_TYPE_DEFAULT, svc_->uid()), want) << p << " (default)";
      }
    }
  }

  std::optional<testing::ServiceUser> svc_;
  core::testing::TempDir tmp_;
  std::string home_, outside_;
};

TEST_F(GrantsTest, TreeGrantsFollowTheMode) {
  const std::string d = MakeShared("Dokumenty");
  const struct {
    const char* what;
    Access op;
    bool write;
    std::optional<acl_perm_t> entries;
    bool read, write_, create;
  } steps[] = {
      {"read-only", Access::kGrant, false, kRX, true, false, false},
      {"read-write", Access::kGrant, true, kRWX, true, true, true},
      {"back to read-only lowers everything", Access::kGrant, false, kRX, true, false, false},
      {"revoked", Access::kRevoke, false, std::nullopt, false, false, false},
  };
  // Each step creates a fresh name, so O_EXCL fails only for want of access, never because an
  // earlier step made the file.
  int made = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // A grant uses Edit::kSet, so the third step replaces rwx with r-x on every item instead of
    // adding to it.
    ASSERT_FALSE(SetServiceAccess(d, s.op, s.write));
    ExpectTreeEntries(d, s.entries);
    EXPECT_EQ(svc_->CanRead(d + "/plan.txt"), s.read);
    EXPECT_EQ(svc_->CanRead(d + "/Zdjęcia/img.jpg"), s.read);
    EXPECT_EQ(svc_->CanList(d + "/Zdjęcia"), s.read);
    EXPECT_EQ(svc_->CanWrite(d + "/plan.txt"), s.write_);
    EXPECT_EQ(svc_->Open(d + fmt::format("/Zdjęcia/nowy{}.txt", made++), O_WRONLY | O_CREAT | O_EXCL) == 0,
              s.create);
    // Links inside the tree are never followed to what they name.
    EXPECT_FALSE(svc_->CanRead(d + "/skrot/tajne.txt"));
    EXPECT_FALSE(svc_->CanRead(outside_ + "/tajne.txt"));
    EXPECT_EQ(NamedEntry(outside_ + "/tajne.txt", ACL_TYPE_ACCESS, svc_->uid()), std::nullopt);
    EXPECT_EQ(NamedEntry(outside_, ACL_TYPE_ACCESS, svc_->uid()), std::nullopt);
  }
}

// Paths made so that a grant (maybe made as root) or a revoke lands on something other
// than the folder named, or spreads past it. Whatever the row, nothing outside the
// folder gains or loses an entry.
TEST_F(GrantsTest, HostilePathsChangeNothingOutside) {
  testing::RefusedDir sys;
  ASSERT_FALSE(sys.path().empty());
  ASSERT_TRUE(MakeDir(sys.path() + "/ofiara", 0700));
  ASSERT_TRUE(MakeFile(sys.path() + "/ofiara/tajne.txt", 0600));
  ASSERT_TRUE(MakeDir(outside_ + "/pod", 0700));
  ASSERT_TRUE(MakeFile(outside_ + "/pod/x.txt", 0600));
  // Granted as it should be; a revoke through a link must not take it away.
  const std::string granted = tmp_.at("inny/nadany");
  ASSERT_TRUE(MakeDir(tmp_.at("inny"), 0700));
  ASSERT_TRUE(MakeDir(granted, 0700));
  // Granted before any link exists; the revoke row reaches it only through home_/do-innego, which
  // is refused, so the check after every row expects kRX still here.
  ASSERT_FALSE(SetServiceAccess(granted, Access::kGrant, false));
  const std::string d = MakeShared("Dokumenty");  // links to outside_ and to a file in it
  ASSERT_TRUE(MakeFile(d + "/twardy.txt", 0600));
  // twardy.txt now has a second name in outside_; a grant skips regular files with st_nlink above
  // 1, so even the kGranted row leaves that name without an entry.
  ASSERT_EQ(::link((d + "/twardy.txt").c_str(), (outside_ + "/twardy.txt").c_str()), 0);
  ASSERT_EQ(::symlink(sys.path().c_str(), (home_ + "/do-systemu").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), (home_ + "/do-obcego").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.at("inny").c_str(), (home_ + "/do-innego").c_str()), 0);

  enum Want { kGranted, kUnsafe, kRefused };
  const struct {
    const char* what;
    std::string folder;
    Access op;
    bool write;
    Want want;
  } rows[] = {
      {"a link in the middle into a system folder", home_ + "/do-systemu/ofiara", Access::kGrant, true, kUnsafe},
      {"a link in the middle to a folder outside", home_ + "/do-obcego/pod", Access::kGrant, false, kUnsafe},
      {"a link as the last element", home_ + "/do-obcego", Access::kGrant, true, kUnsafe},
      {"a system folder named as it is", sys.path() + "/ofiara", Access::kGrant, false, kRefused},
      {"a revoke through a link in the middle", home_ + "/do-innego/nadany", Access::kRevoke, false, kUnsafe},
      {"a hard-linked file and links below the folder", d, Access::kGrant, true, kGranted},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const core::Error err = SetServiceAccess(r.folder, r.op, r.write);
    switch (r.want) {
      case kGranted:
        EXPECT_FALSE(err) << err.text();
        EXPECT_TRUE(svc_->CanWrite(d + "/plan.txt"));
        break;
      case kUnsafe:
        EXPECT_TRUE(err.Is(kUnsafePath)) << err.text();
        break;
      case kRefused:
        // The system folder is reached with no link and fdTarget matches its path, so
        // checkShareable refuses it through the share rules, an error not wrapped in kUnsafePath.
        EXPECT_TRUE(err && !err.Is(kUnsafePath)) << err.text();
        break;
    }
    for (const std::string& p : {sys.path(), sys.path() + "/ofiara", sys.path() + "/ofiara/tajne.txt", outside_,
                                  outside_ + "/pod", outside_ + "/pod/x.txt", outside_ + "/tajne.txt",
                                  outside_ + "/twardy.txt"}) {
      EXPECT_EQ(NamedEntry(p, ACL_TYPE_ACCESS, svc_->uid()), std::nullopt) << p;
      EXPECT_EQ(NamedEntry(p, ACL_TYPE_DEFAULT, svc_->uid()), std::nullopt) << p << " (default)";
    }
    EXPECT_EQ(NamedEntry(granted, ACL_TYPE_ACCESS, svc_->uid()), kRX) << "revoked through a link";
    EXPECT_FALSE(svc_->CanRead(outside_ + "/twardy.txt"));
  }
}

// A grant made for a user (the elevated helper, asked through pkexec) gives each item
// below the folder only what that user has there, and nothing where they have nothing.
TEST_F(GrantsTest, ForAUserEachItemGetsNoMoreThanTheirs) {
  // 0711 lets the asking user pass through both ancestors; checkUserReaches needs X_OK on every
  // directory of the chain before anything is edited.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(home_.c_str(), 0711), 0);
  const uid_t u = testing::kAsker;
  const std::string d = home_ + "/Wspolne";
  ASSERT_TRUE(MakeDir(d, 0775));
  // d is 0775 root:u, so the user has rwx through the group and the folder's own entry comes out
  // kRWX.
  ASSERT_EQ(::chown(d.c_str(), 0, u), 0);  // writable through the user's group
  const struct {
    const char* what;
    std::string path;  // below d; a trailing "/" makes a folder
    mode_t mode;
    uid_t owner;
    gid_t group;
    // Worked cases of bitsFor: Lista (0744, other r--) fails rwx and r-x but passes read, gets
    // ACL_READ, and is not descended because it lacks x; Prywatny (0700) passes nothing, so it
    // gets no entry and its readable file is never reached either.
    std::optional<acl_perm_t> entry;
  } rows[] = {
      {"readable file", "czytelny.txt", 0644, 0, 0, ACL_READ},
      {"group-writable file", "grupowy.txt", 0660, 0, u, ACL_READ | ACL_WRITE},
      {"someone else's 0600 file", "tajny.txt", 0600, 0, 0, std::nullopt},
      {"someone else's 0700 folder", "Prywatny/", 0700, 0, 0, std::nullopt},
      {"in it, a file anyone could read", "Prywatny/jawny.txt", 0644, 0, 0, std::nullopt},
      {"a folder listed but not searched", "Lista/", 0744, 0, 0, ACL_READ},
      {"in it, a file anyone could read", "Lista/jawny.txt", 0644, 0, 0, std::nullopt},
      {"the user's own folder", "Moj/", 0700, u, u, kRWX},
      {"the user's own file", "Moj/moj.txt", 0600, u, u, ACL_READ | ACL_WRITE},
  };
  for (const auto& r : rows) {
    const std::string p = d + "/" + r.path;
    ASSERT_TRUE(p.ends_with("/") ? MakeDir(p, r.mode) : MakeFile(p, r.mode)) << p;
    ASSERT_EQ(::chown(p.c_str(), r.owner, r.group), 0) << p;
  }

  // Passing u makes the helper judge each descriptor as that user, through AccessAs.
  ASSERT_FALSE(SetServiceAccess(d, Access::kGrant, true, u));
  EXPECT_EQ(NamedEntry(d, ACL_TYPE_ACCESS, svc_->uid()), kRWX);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(NamedEntry(d + "/" + r.path, ACL_TYPE_ACCESS, svc_->uid()), r.entry) << r.path;
  }
  EXPECT_FALSE(svc_->CanRead(d + "/tajny.txt"));
  EXPECT_FALSE(svc_->CanRead(d + "/Prywatny/jawny.txt"));
  EXPECT_FALSE(svc_->CanWrite(d + "/czytelny.txt"));
  EXPECT_TRUE(svc_->CanWrite(d + "/Moj/moj.txt"));

  // Refused outright where the user lacks the folder's access: nothing changes, not
  // even --x on an ancestor only the user's group may pass.
  const std::string group = tmp_.at("grupa"), ro = group + "/tylko-odczyt";
  // The user may pass group (0710, group u) but cannot write ro (0755 root), so the write grant
  // fails in checkUserReaches before any edit, and openAncestors never runs to give group --x.
  ASSERT_TRUE(MakeDir(group, 0710));
  ASSERT_EQ(::chown(group.c_str(), 0, u), 0);
  ASSERT_TRUE(MakeDir(ro, 0755));
  ASSERT_TRUE(MakeFile(ro + "/a.txt", 0644));
  EXPECT_TRUE(SetServiceAccess(ro, Access::kGrant, true, u).Is(kUserLacksAccess));
  for (const std::string& p : {group, ro, ro + "/a.txt"}) {
    EXPECT_EQ(NamedEntry(p, ACL_TYPE_ACCESS, svc_->uid()), std::nullopt) << p;
  }
}

TEST_F(GrantsTest, NewItemsInheritTheGrant) {
  const std::string d = MakeShared("Dokumenty");
  ASSERT_FALSE(SetServiceAccess(d, Access::kGrant, false));
  // Made the usual way (0644 / 0755 under umask 022) after the grant.
  ASSERT_TRUE(MakeDir(d + "/Nowy", 0755));
  ASSERT_TRUE(MakeFile(d + "/Nowy/notatka.txt", 0644));
  EXPECT_TRUE(svc_->CanList(d + "/Nowy"));
  EXPECT_TRUE(svc_->CanRead(d + "/Nowy/notatka.txt"));
  EXPECT_FALSE(svc_->CanWrite(d + "/Nowy/notatka.txt"));
}

// home_ and the temporary folder are 0700 and get --x through addSearch; otwarty (0755) is already
// searchable through other, so maySearch leaves it alone.
TEST_F(GrantsTest, AncestorsGetSearchOnly) {
  ASSERT_TRUE(MakeDir(home_ + "/otwarty", 0755));
  const std::string d = home_ + "/otwarty/udostepniony";
  ASSERT_TRUE(MakeDir(d, 0700));
  ASSERT_TRUE(MakeFile(d + "/a.txt", 0600));
  ASSERT_FALSE(svc_->CanRead(d + "/a.txt"));

  ASSERT_FALSE(SetServiceAccess(d, Access::kGrant, false));
  EXPECT_TRUE(svc_->CanRead(d + "/a.txt"));
  EXPECT_EQ(NamedEntry(home_, ACL_TYPE_ACCESS, svc_->uid()), ACL_EXECUTE);
  EXPECT_EQ(NamedEntry(tmp_.path(), ACL_TYPE_ACCESS, svc_->uid()), ACL_EXECUTE);
  EXPECT_FALSE(svc_->CanList(home_));  // passing through, not listing
  EXPECT_EQ(NamedEntry(home_ + "/otwarty", ACL_TYPE_ACCESS, svc_->uid()), std::nullopt) << "already searchable";
  struct stat st {};
  ASSERT_EQ(::stat(home_.c_str(), &st), 0);
  // With a mask, stat shows the mask in the group bits; the new mask is the group entry (---) plus
  // x, hence 0710.
  EXPECT_EQ(st.st_mode & 0777, 0710u) << "only the execute bit joins the group class";

  // Revoking keeps the ancestors' search entries.
  ASSERT_FALSE(SetServiceAccess(d, Access::kRevoke, false));
  EXPECT_FALSE(svc_->CanRead(d + "/a.txt"));
  EXPECT_EQ(NamedEntry(home_, ACL_TYPE_ACCESS, svc_->uid()), ACL_EXECUTE);
}

TEST_F(GrantsTest, RevokeRestoresPlainModes) {
  const std::string d = MakeShared("Dokumenty");
  ASSERT_FALSE(SetServiceAccess(d, Access::kGrant, true));
  // Revoking leaves no named entry, so the mask is deleted and the default ACL removed with
  // acl_delete_def_file.
  ASSERT_FALSE(SetServiceAccess(d, Access::kRevoke, false));
  for (const std::string& p : {d, d + "/plan.txt", d + "/Zdjęcia"}) {
    acl_t a = acl_get_file(p.c_str(), ACL_TYPE_ACCESS);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(acl_entries(a), 3) << p;  // owner, group, other: no mask left behind
    acl_free(a);
    a = acl_get_file(p.c_str(), ACL_TYPE_DEFAULT);
    // Reading a default ACL of plan.txt, which is no directory, can fail, hence the null case; on
    // directories an empty default ACL is expected.
    if (a != nullptr) {
      EXPECT_EQ(acl_entries(a), 0) << p << " (default)";
      acl_free(a);
    }
  }
}

TEST_F(GrantsTest, OwnServiceACE) {
  const std::string d = MakeShared("Dokumenty");
  auto none = OwnServiceACE(d, svc_->uid());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->present);
  ASSERT_FALSE(SetServiceAccess(d, Access::kGrant, true));
  auto rw = OwnServiceACE(d, svc_->uid());
  ASSERT_TRUE(rw.ok());
  EXPECT_TRUE(rw->present);
  EXPECT_EQ(rw->bits, kRWX);
  // OpenPlainChain fails on a missing folder, so no entry is reported as absent there.
  EXPECT_FALSE(OwnServiceACE(home_ + "/brak", svc_->uid()).ok());
  // A link naming it is not the folder's own entry.
  ASSERT_EQ(::symlink(d.c_str(), (home_ + "/skrot-d").c_str()), 0);
  auto linked = OwnServiceACE(home_ + "/skrot-d", svc_->uid());
  EXPECT_TRUE(!linked.ok() && linked.error().Is(kUnsafePath));
}

// The agent reports items it cannot open: made with 0600 after the grant (the mask then
// hides the inherited entry), or moved in from elsewhere with no entry at all.
TEST_F(GrantsTest, ItemGrants) {
  // Captures the Logf lines, which the rows compare with the exact messages.
  testing::LogCapture logs;
  const std::string d = MakeShared("Dokumenty");
  ASSERT_FALSE(SetServiceAccess(d, Access::kGrant, false));

  // Inherits the entry, but its 0600 mode gives the mask ---, which hides it; the item grant
  // recomputes the mask.
  ASSERT_TRUE(MakeFile(d + "/Zdjęcia/pozniej.jpg", 0600));
  ASSERT_TRUE(MakeFile(outside_ + "/przeniesiony.txt", 0600));
  ASSERT_EQ(::rename((outside_ + "/przeniesiony.txt").c_str(), (d + "/przeniesiony.txt").c_str()), 0);
  ASSERT_TRUE(MakeDir(outside_ + "/katalog", 0700));
  ASSERT_TRUE(MakeFile(outside_ + "/katalog/w.txt", 0644));
  ASSERT_EQ(::rename((outside_ + "/katalog").c_str(), (d + "/katalog").c_str()), 0);
  ASSERT_TRUE(MakeFile(d + "/twardy.txt", 0600));
  ASSERT_EQ(::link((d + "/twardy.txt").c_str(), (outside_ + "/twardy.txt").c_str()), 0);
  ASSERT_FALSE(svc_->CanRead(d + "/Zdjęcia/pozniej.jpg"));
  ASSERT_FALSE(svc_->CanRead(d + "/przeniesiony.txt"));

  enum Want { kGranted, kUnsafe, kOtherError };
  const struct {
    const char* what;
    std::string item;
    Want want;
    // Logged bits: the folder's entry is kRX (5); a file without x drops the execute bit to 0x4, a
    // folder keeps 0x5; "//./" is cleaned first, so the log shows the plain path.
    std::string log;
  } rows[] = {
      {"file made 0600 later", d + "/Zdjęcia/pozniej.jpg", kGranted,
       "dostęp usługi dopisany (0x4): " + d + "/Zdjęcia/pozniej.jpg"},
      {"file moved in", d + "//./przeniesiony.txt", kGranted, "dostęp usługi dopisany (0x4): " + d + "/przeniesiony.txt"},
      {"folder moved in", d + "/katalog", kGranted, "dostęp usługi dopisany (0x5): " + d + "/katalog"},
      {"the shared folder itself", d, kUnsafe, ""},
      {"the shared folder with a slash", d + "/", kUnsafe, ""},
      {"relative", "home/Dokumenty/plan.txt", kUnsafe, ""},
      {"outside every shared folder", outside_ + "/tajne.txt", kUnsafe, ""},
      {"climbing out", d + "/../../obcy/tajne.txt", kUnsafe, ""},
      {"through a linked folder", d + "/skrot/tajne.txt", kUnsafe, ""},
      {"the item is a link", d + "/link.txt", kUnsafe, ""},
      {"two hard links", d + "/twardy.txt", kUnsafe,
       "dostęp usługi do " + d + "/twardy.txt: pominięty – plik ma 2 dowiązania twarde"},
      {"missing", d + "/nie-ma.txt", kOtherError, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // home_/inny does not exist and lies above none of the items, so only d is ever chosen;
    // "missing" fails in OpenPlainBelow with an errno error rather than kUnsafePath.
    const core::Error err = GrantReadAccess(r.item, {home_ + "/inny", d});
    switch (r.want) {
      case kGranted:
        EXPECT_FALSE(err) << err.text();
        EXPECT_TRUE(svc_->CanRead(filesrv::CleanSlashPath(r.item)));
        EXPECT_FALSE(svc_->CanWrite(filesrv::CleanSlashPath(r.item)));
        break;
      case kUnsafe:
        EXPECT_TRUE(err.Is(kUnsafePath)) << err.text();
        break;
      case kOtherError:
        EXPECT_TRUE(err && !err.Is(kUnsafePath)) << err.text();
        break;
    }
    if (!r.log.empty()) {
      EXPECT_TRUE(logs.Has(r.log)) << r.log;
    }
  }
  // A folder granted as an item passes its entry on to what is made in it.
  EXPECT_EQ(NamedEntry(d + "/katalog", ACL_TYPE_DEFAULT, svc_->uid()), kRX);
  // Refused items were left alone.
  EXPECT_FALSE(svc_->CanRead(d + "/twardy.txt"));
  EXPECT_EQ(NamedEntry(outside_ + "/tajne.txt", ACL_TYPE_ACCESS, svc_->uid()), std::nullopt);
}

TEST_F(GrantsTest, NestedSharedFoldersUseTheInnermost) {
  const std::string outer = MakeShared("Dane");
  const std::string inner = outer + "/Zdjęcia";
  ASSERT_FALSE(SetServiceAccess(outer, Access::kGrant, true));
  ASSERT_FALSE(SetServiceAccess(inner, Access::kGrant, false));
  ASSERT_TRUE(MakeDir(inner + "/2024", 0700));
  ASSERT_TRUE(MakeFile(inner + "/2024/a.jpg", 0600));
  ASSERT_TRUE(MakeFile(outer + "/b.txt", 0600));

  // Made 0700 below the inner folder's default ACL: the mask hides the inherited entry until an
  // item grant is made.
  ASSERT_FALSE(svc_->CanList(inner + "/2024")) << "made 0700 after the grant";

  // In the order the agent meets them: the folder before what is in it.
  const struct {
    std::string item;
    bool writable;
    acl_perm_t entry;
  } rows[] = {
      {inner + "/2024", false, kRX},
      {inner + "/2024/a.jpg", false, ACL_READ},
      {outer + "/b.txt", true, ACL_READ | ACL_WRITE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.item);
    // Either order of the list.
    ASSERT_FALSE(GrantReadAccess(r.item, {inner, outer}));
    ASSERT_FALSE(GrantReadAccess(r.item, {outer, inner}));
    EXPECT_TRUE(svc_->CanRead(r.item));
    EXPECT_EQ(svc_->CanWrite(r.item), r.writable);
    EXPECT_EQ(NamedEntry(r.item, ACL_TYPE_ACCESS, svc_->uid()), r.entry);
  }
}

TEST_F(GrantsTest, FolderWithInheritedAccessOnlyGivesNoItemGrant) {
  const std::string d = MakeShared("Dokumenty");
  ASSERT_FALSE(SetServiceAccess(d, Access::kGrant, false));
  // Keep the default entry, drop the access entry: what is left comes only by inheritance.
  acl_t a = acl_get_file(d.c_str(), ACL_TYPE_ACCESS);
  ASSERT_NE(a, nullptr);
  acl_entry_t e;
  for (int r = acl_get_entry(a, ACL_FIRST_ENTRY, &e); r == 1; r = acl_get_entry(a, ACL_NEXT_ENTRY, &e)) {
    acl_tag_t tag;
    acl_get_tag_type(e, &tag);
    if (tag == ACL_USER) {
      acl_delete_entry(a, e);
      break;
    }
  }
  // Recomputes the mask over what is left, as editItem does after a removal, before the access ACL
  // is written back.
  ASSERT_EQ(acl_calc_mask(&a), 0);
  ASSERT_EQ(acl_set_file(d.c_str(), ACL_TYPE_ACCESS, a), 0);
  acl_free(a);
  ASSERT_TRUE(NamedEntry(d, ACL_TYPE_DEFAULT, svc_->uid()).has_value());

  ASSERT_TRUE(MakeFile(d + "/pozniej.txt", 0600));
  // aceOf finds no access entry for the account on d, so the item is refused even though the
  // default ACL still carries one.
  EXPECT_TRUE(GrantReadAccess(d + "/pozniej.txt", {d}).Is(kUnsafePath));
  EXPECT_FALSE(svc_->CanRead(d + "/pozniej.txt"));
}

}  // namespace
}  // namespace qmh::ui
