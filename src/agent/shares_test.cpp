/*
 * Table tests of the Linux share rules: the refused locations with their reasons, the lexical
 * cleaning of folder paths, and the on-disk checks against a temporary tree of folders, a file,
 * symlinks and restricted modes, run without privileges.
 */
#include "agent/shares.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent.h"
#include "agent/testing.h"

namespace qmh::agent {
namespace {

using testing::TempDir;

TEST(Shares, ForbiddenLocations) {
  // This data folder lies under /var, so the system-directory reason is named before "dane
  // programu".
  const std::string data = "/var/lib/quillmere-home";
  // A data folder outside the system directories, so the program-data rule is what refuses it;
  // /srv/qmh/data2 shows that a shared prefix alone is not below it.
  const std::string devData = "/srv/qmh/data";
  struct Case {
    std::string path, dataDir, want;
  };
  const Case cases[] = {
      {"/", data, "cały dysk systemowy"},
      {"/bin", data, "/bin"},
      {"/boot/grub", data, "/boot"},
      {"/dev/shm", data, "/dev"},
      {"/etc", data, "/etc"},
      {"/etc/ssh", data, "/etc"},
      {"/lib", data, "/lib"},
      {"/lib32", data, "/lib32"},
      {"/lib64/x", data, "/lib64"},
      {"/libx32", data, "/libx32"},
      {"/opt/app", data, "/opt"},
      {"/proc/self", data, "/proc"},
      {"/run", data, "/run"},
      {"/run/user/1000", data, "/run"},
      {"/run/media/anna/USB", data, ""},
      {"/run/media", data, ""},
      {"/run/mediax", data, "/run"},
      {"/sbin", data, "/sbin"},
      {"/sys/class", data, "/sys"},
      {"/usr", data, "/usr"},
      {"/usr/share/doc", data, "/usr"},
      {"/var", data, "/var"},
      {"/var/lib/quillmere-home", data, "/var"},  // the system folder is named first
      {devData, devData, "dane programu"},
      {devData + "/logs", devData, "dane programu"},
      {"/srv/qmh/data2", devData, ""},
      {"/srv/qmh", devData, ""},
      {"/home/anna/.config", data, "AppData"},
      {"/home/anna/.local/share/app", data, "AppData"},
      {"/mnt/disk/.cache", data, "AppData"},
      {"/home/anna/.Config", data, ""},  // names are case-sensitive here
      {"/home/anna/config", data, ""},
      {"/home/anna/.configs", data, ""},
      {"/home", data, "profil użytkownika"},
      {"/home/anna", data, "profil użytkownika"},
      {"/home/anna/Dokumenty", data, ""},
      {"/root", data, "profil użytkownika"},
      {"/root/Documents", data, ""},
      {"/homework", data, ""},
      {"/usr2", data, ""},
      {"/etcetera", data, ""},
      {"/mnt/data", data, ""},
      {"/media/usb", data, ""},
      {"/srv/share", data, ""},
      {"/tmp/photos", data, ""},
  };
  // Each failure names its path, so a broken row is easy to find.
  for (const auto& c : cases) EXPECT_EQ(forbiddenShare(c.path, c.dataDir), c.want) << c.path;
}

TEST(Shares, CleanPaths) {
  struct Case {
    std::string in, want;  // want empty: kInvalidFolder
  };
  // "/../srv" shows ".." at the root staying at the root, and "/" stays valid as the whole disk is
  // refused later by forbiddenShare, not here.
  const Case cases[] = {
      {"/srv/photos", "/srv/photos"},
      {"/srv/photos/", "/srv/photos"},
      {"/srv//photos", "/srv/photos"},
      {"/srv/./photos/../music", "/srv/music"},
      {"/../srv", "/srv"},
      {"/", "/"},
      {"//server/share", ""},
      {"///srv", ""},
      {"srv/photos", ""},
      {"./photos", ""},
      {"~/photos", ""},
      {"", ""},
      {"C:\\Users", ""},
      {std::string("/srv/photos\0/etc", 16), ""},
      {"/srv/a\\b", "/srv/a\\b"},  // a backslash is an ordinary character here
  };
  for (const auto& c : cases) {
    auto got = cleanSharePath(c.in);
    if (c.want.empty()) {
      // An empty want means rejection, so no row can expect an empty cleaned path; the error must
      // be exactly kInvalidFolder.
      EXPECT_TRUE(!got.ok() && got.error() == kInvalidFolder) << c.in;
    } else {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

TEST(Shares, FolderOnDisk) {
  TempDir d;
  // Lets the unprivileged check below enter the temporary folder itself.
  ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
  std::filesystem::create_directories(d.file("open/sub"));
  std::filesystem::create_directories(d.file("empty"));
  std::filesystem::create_directories(d.file("locked/inner"));
  std::filesystem::create_directories(d.file("noread"));
  d.write("file.txt", "x");
  std::filesystem::create_directory_symlink(d.file("open"), d.file("link"));
  // A symlink to a missing target, which stat reports as missing.
  std::filesystem::create_directory_symlink(d.file("gone"), d.file("dangling"));
  // Owner-only rights: another user cannot search locked, so stat on locked/inner fails with
  // EACCES and gives kFolderAccess.
  ASSERT_EQ(::chmod(d.file("locked").c_str(), 0700), 0);
  // Search but no read rights for anyone: stat succeeds, opendir fails, so canList gives
  // kFolderAccess.
  ASSERT_EQ(::chmod(d.file("noread").c_str(), 0311), 0);

  struct Case {
    std::string rel;
    const core::Error* want;  // nullptr: fine
  };
  const Case cases[] = {
      {"open", nullptr},
      {"open/sub", nullptr},
      {"empty", nullptr},
      {"link", nullptr},
      {"missing", &kInvalidFolder},
      {"file.txt", &kInvalidFolder},
      {"dangling", &kInvalidFolder},
      {"locked/inner", &kFolderAccess},  // cannot even be looked at
      {"noread", &kFolderAccess},        // seen, but not listed
  };
  for (const auto& c : cases) {
    const std::string path = d.file(c.rel);
    // Root ignores mode bits, so the locked cases are only meaningful when the check runs
    // unprivileged; the lambda reports whether the result matched.
    const bool same = testing::RunUnprivileged([&] {
      core::Error got = checkFolderOnDisk(path);
      return c.want == nullptr ? got.ok() : got == *c.want;
    });
    EXPECT_TRUE(same) << c.rel << ": want " << (c.want ? c.want->text() : "ok");
  }
  // Gives back the rights taken above, so the folders can be entered and removed again.
  ASSERT_EQ(::chmod(d.file("locked").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(d.file("noread").c_str(), 0755), 0);
}

}  // namespace
}  // namespace qmh::agent
