/*
 * Tests LookupUser against the user database, and AccessAs against items root creates with set
 * owners, modes and named ACL entries, checking each answer against the kernel's verdict for the
 * user. The AccessAs tests skip unless run as root, since the helper drops to the user's ids and
 * the items must be chowned.
 */
#include "ui/asuser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/testing.h"
#include "ui/grants_testing.h"

namespace qmh::ui {
namespace {

using testing::AddNamedEntry;
using testing::kAsker;
using testing::kSpareGroup;
using testing::MakeDir;
using testing::MakeFile;

TEST(LookupUser, GroupsIncludeThePrimary) {
  auto u = LookupUser(kAsker);
  ASSERT_TRUE(u.ok()) << u.error().text();
  EXPECT_EQ(u->uid, kAsker);
  EXPECT_NE(std::find(u->groups.begin(), u->groups.end(), u->gid), u->groups.end());
  // A uid near the top of the 32-bit range, which the user database is not expected to know, must
  // give an error rather than empty credentials.
  EXPECT_FALSE(LookupUser(3999999999u).ok());
}

class AccessAsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (setresuid, chown)";
    ASSERT_FALSE(tmp_.path().empty());
  }
  core::testing::TempDir tmp_;  // 0700 root: the answers are about the inode alone
};

// The kernel's own answer as the user, on items made by root.
TEST_F(AccessAsTest, AnswersAsTheUser) {
  // The spare group is supplementary only, so rows that grant through it show the child's group
  // list was set, not just its gid.
  const UserCreds who{kAsker, kAsker, {kAsker, kSpareGroup}};
  auto as = AccessAs::Start(who);
  ASSERT_TRUE(as.ok()) << as.error().text();
  enum Kind { kDir, kFile };
  const struct {
    const char* what;
    Kind kind;
    mode_t mode;
    uid_t owner;
    gid_t group;
    std::optional<std::pair<acl_tag_t, id_t>> entry;  // rwx for it
    int ask;
    bool want;
  } rows[] = {
      {"root's 0700 folder", kDir, 0700, 0, 0, {}, R_OK | X_OK, false},
      {"0755 folder read", kDir, 0755, 0, 0, {}, R_OK | X_OK, true},
      {"0755 folder write", kDir, 0755, 0, 0, {}, W_OK, false},
      {"0744 folder not searchable", kDir, 0744, 0, 0, {}, R_OK | X_OK, false},
      {"the user's own 0700 folder", kDir, 0700, kAsker, 0, {}, R_OK | W_OK | X_OK, true},
      {"through the primary group", kDir, 0770, 0, kAsker, {}, R_OK | W_OK | X_OK, true},
      {"through a supplementary group", kDir, 0750, 0, kSpareGroup, {}, R_OK | X_OK, true},
      {"supplementary group, no write", kDir, 0750, 0, kSpareGroup, {}, W_OK, false},
      {"a named-user entry", kDir, 0700, 0, 0, std::pair{ACL_USER, id_t{kAsker}}, R_OK | W_OK | X_OK, true},
      {"a named-group entry", kDir, 0700, 0, 0, std::pair{ACL_GROUP, id_t{kSpareGroup}}, R_OK | X_OK, true},
      {"an entry for someone else", kDir, 0700, 0, 0, std::pair{ACL_USER, id_t{kAsker - 1}}, R_OK, false},
      {"root's 0600 file", kFile, 0600, 0, 0, {}, R_OK, false},
      {"0644 file", kFile, 0644, 0, 0, {}, R_OK, true},
      {"0644 file write", kFile, 0644, 0, 0, {}, W_OK, false},
  };
  // Each row gets its own item, named by its index, so no row's mode, owner or ACL carries over
  // into another.
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string p = tmp_.at(std::to_string(n++));
    ASSERT_TRUE(r.kind == kDir ? MakeDir(p, r.mode) : MakeFile(p, r.mode));
    ASSERT_EQ(::chown(p.c_str(), r.owner, r.group), 0);
    if (r.entry) {
      ASSERT_TRUE(AddNamedEntry(p, r.entry->first, r.entry->second, ACL_READ | ACL_WRITE | ACL_EXECUTE));
    }
    // Both kinds of descriptor the grants hold.
    for (int flags : {O_PATH, r.kind == kDir ? O_RDONLY | O_DIRECTORY : O_RDONLY}) {
      platform::Fd fd(::open(p.c_str(), flags | O_CLOEXEC));
      ASSERT_TRUE(fd);
      auto may = as->May(fd.get(), r.ask);
      ASSERT_TRUE(may.ok()) << may.error().text();
      EXPECT_EQ(*may, r.want) << "flags " << flags;
    }
  }
}

// The answer is for the inode held, whatever the name means by the time it is asked.
TEST_F(AccessAsTest, JudgesTheDescriptorNotTheName) {
  auto as = AccessAs::Start(UserCreds{kAsker, kAsker, {kAsker}});
  ASSERT_TRUE(as.ok()) << as.error().text();
  const std::string p = tmp_.at("folder");
  ASSERT_TRUE(MakeDir(p, 0700));
  platform::Fd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // The descriptor still refers to the 0700 inode now under "moved", while the old name becomes a
  // 0777 folder the user could enter; a false answer shows the name was never consulted.
  ASSERT_EQ(::rename(p.c_str(), tmp_.at("moved").c_str()), 0);
  ASSERT_TRUE(MakeDir(p, 0777));
  auto may = as->May(fd.get(), R_OK | X_OK);
  ASSERT_TRUE(may.ok()) << may.error().text();
  EXPECT_FALSE(*may);
}

TEST_F(AccessAsTest, ABadDescriptorIsNoAnswer) {
  auto as = AccessAs::Start(UserCreds{kAsker, kAsker, {kAsker}});
  ASSERT_TRUE(as.ok()) << as.error().text();
  // sendmsg refuses to carry -1, so May returns an error before anything reaches the child, and
  // the socket stays in step for the next question.
  EXPECT_FALSE(as->May(-1, R_OK).ok());
  // Still answering afterwards.
  platform::Fd fd(::open("/", O_PATH | O_CLOEXEC));
  auto may = as->May(fd.get(), X_OK);
  ASSERT_TRUE(may.ok()) << may.error().text();
  // The root folder is searchable by everyone, so X_OK is granted.
  EXPECT_TRUE(*may);
}

}  // namespace
}  // namespace qmh::ui
