/*
 * Tests LoadStateFile and SaveStateFile on real files in a temporary directory: a missing file, a
 * save over an older file, files that cannot be loaded, and saves that cannot finish. Small gives
 * a minimal state with one account and a moved clock. ModeOf and Names check permission bits and
 * that no stray file remains.
 */
#include "statefile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/testing.h"
#include "testutil.h"

namespace qmh::clouddev {
namespace {

using namespace std::chrono_literals;

ServiceState Small() {
  ServiceState s;
  const core::UUID id = core::UUID::New();
  s.accounts.accounts = {{{id, "ala@example.com", "Ala", "Kot", "pl"}, "$argon2id$v=19$m=64,t=1,p=1$x$y", true}};
  s.clockAdvance = 5min;
  return s;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits, so the result compares directly with 0600.
  return st.st_mode & 07777;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(StateFile, MissingFileIsAFirstStart) {
  core::testing::TempDir dir;
  auto got = LoadStateFile(dir.at("state.json"));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_FALSE(got->has_value());
}

// Saved over an older, world-readable file: the new text, owner-only, nothing left over.
TEST(StateFile, SaveReplacesAtomicallyAndPrivately) {
  core::testing::TempDir dir;
  const std::string path = dir.write("state.json", "old");
  // The older file is made readable by everyone, so the later check shows the save sets 0600
  // rather than keeping the old mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const ServiceState saved = Small();
  ASSERT_TRUE(SaveStateFile(path, saved).ok());
  EXPECT_EQ(ModeOf(path), 0600u);
  // Only state.json remains, so no temporary file was left beside it.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});
  auto got = LoadStateFile(path);
  ASSERT_TRUE(got.ok()) << got.error().text();
  ASSERT_TRUE(got->has_value());
  // The two states are compared by their encoded text, which the round-trip test ties to every
  // field.
  EXPECT_EQ(EncodeState(**got), EncodeState(saved));
}

TEST(StateFile, RefusesWhatItCannotUse) {
  core::testing::TempDir dir;
  ASSERT_EQ(::mkdir(dir.at("folder").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string path;
  };
  // An empty file is refused rather than taken as a first start, and so is a directory that cannot
  // be read as a file.
  const Case cases[] = {
      {"corrupt", dir.write("corrupt.json", "{\"version\":1,\"accounts\":[")},
      {"empty", dir.write("empty.json", "")},
      {"a folder", dir.at("folder")},
  };
  for (const Case& c : cases) {
    auto got = LoadStateFile(c.path);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().text().find(c.path), std::string::npos) << c.name << ": the file is named: "
                                                                  << got.error().text();
  }
}

// A save that cannot finish leaves no temporary file behind and what was there alone.
TEST(StateFile, FailedSaveLeavesNothingBehind) {
  core::testing::TempDir dir;
  // taken is a directory holding one file. Saving over it must fail and leave keep in place.
  ASSERT_EQ(::mkdir(dir.at("taken").c_str(), 0700), 0);
  dir.write("taken/keep", "x");
  struct Case {
    const char* name;
    std::string path;
  };
  const Case cases[] = {
      {"folder missing", dir.at("no-such-folder/state.json")},
      {"a folder in the way", dir.at("taken")},
  };
  for (const Case& c : cases) {
    auto err = SaveStateFile(c.path, Small());
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_NE(err.text().find(c.path), std::string::npos) << c.name << ": " << err.text();
    // After each failure both directories hold exactly what they held before: no temporary file is
    // left from the attempted write.
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"}) << c.name;
    EXPECT_EQ(Names(dir.at("taken")), std::vector<std::string>{"keep"}) << c.name;
  }
}

}  // namespace
}  // namespace qmh::clouddev
