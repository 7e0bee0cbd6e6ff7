/*
 * Tests Rotating's size limit, file mode and recovery from a failed open, and checks that LogLine
 * hands every sink the same whole, prefixed line. Each RotatingTest gets a fresh directory from
 * mkdtemp, which TearDown removes. The Boundaries table starts each case from clean files and
 * destroys the Rotating before reading, so its descriptor is closed. LogLineTest swaps in two
 * collecting sinks and restores standard error afterwards.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace qmh::core {
namespace {

namespace fs = std::filesystem;

// Binary mode, so line feeds come back exactly as written.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

class RotatingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qmh-log-XXXXXX").string();
    // mkdtemp fills in the X's of tmpl in place, so tmpl then holds the made path; the ASSERT
    // stops the test if no directory was made.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "agent.log";
    old_ = dir_ / "agent.log.1";
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, path_, old_;
};

TEST_F(RotatingTest, Boundaries) {
  constexpr long long kMax = 10;
  struct Case {
    const char* name;
    const char* existing;     // file there before start (nullptr: none)
    const char* existingOld;  // older ".1" before start
    std::vector<std::string> writes;
    std::string wantFile;
    const char* wantOld;  // nullptr: no ".1"
  };
  // Traced with kMax 10: in "existing size counts" the file starts at 8 bytes, "9" makes 9, "0"
  // makes exactly 10, which still fits, and "z" would make 11, so the file becomes ".1" and "z"
  // starts a new one. An over-size file is not rotated on the first write because no descriptor is
  // open yet, so no size check is made.
  const Case cases[] = {
      {"fits exactly", nullptr, nullptr, {"12345", "67890"}, "1234567890", nullptr},
      {"full file rotates on next line", nullptr, "older", {"1234567890", "x"}, "x", "1234567890"},
      {"first write goes to an over-size file", "0123456789ABCDEF", nullptr, {"x"},
       "0123456789ABCDEFx", nullptr},
      {"over-size file rotates on the second write", "0123456789ABCDEF", nullptr, {"x", "y"}, "y",
       "0123456789ABCDEFx"},
      {"existing size counts", "12345678", nullptr, {"9", "0", "z"}, "z", "1234567890"},
      {"long line goes whole to a fresh file", nullptr, nullptr, {"ab", "0123456789ABCDEF"},
       "0123456789ABCDEF", "ab"},
      {"line after a long line rotates again", nullptr, nullptr, {"0123456789ABCDEF", "q"}, "q",
       "0123456789ABCDEF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are removed so one case's leftovers never reach the next.
    fs::remove(path_);
    fs::remove(old_);
    if (c.existing) WriteAll(path_, c.existing);
    if (c.existingOld) WriteAll(old_, c.existingOld);
    {
      // The scope ends the Rotating, closing its file, before the contents are read.
      Rotating r(path_.string(), kMax);
      for (const auto& w : c.writes) {
        auto n = r.Write(w);
        ASSERT_TRUE(n.ok()) << n.error().text();
        // Each write must report the whole line as written, rotation or not.
        EXPECT_EQ(*n, w.size());
      }
    }
    EXPECT_EQ(ReadAll(path_), c.wantFile);
    if (c.wantOld) {
      EXPECT_EQ(ReadAll(old_), c.wantOld);
    } else {
      EXPECT_FALSE(fs::exists(old_));
    }
  }
}

TEST_F(RotatingTest, NewFileIsPrivate) {
  Rotating r(path_.string(), 100);
  ASSERT_TRUE(r.Write("line\n").ok());
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Only the permission bits are compared with the 0600 that Write passes to open.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RotatingTest, OpenFailureLosesLineAndRetries) {
  const fs::path sub = dir_ / "later";
  Rotating r((sub / "agent.log").string(), 100);
  // The directory is missing, so open fails and the line is lost; fd stays -1, so the next Write
  // tries to open the file again.
  EXPECT_FALSE(r.Write("lost\n").ok());
  fs::create_directory(sub);
  ASSERT_TRUE(r.Write("kept\n").ok());
  EXPECT_EQ(ReadAll(sub / "agent.log"), "kept\n");
}

class LogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two sinks, to show that each one gets the same line.
    SetLogSinks({[this](std::string_view l) { lines_.emplace_back(l); },
                 [this](std::string_view l) { second_.emplace_back(l); }});
  }
  void TearDown() override { SetLogSinks({StderrSink()}); }
  std::vector<std::string> lines_, second_;
};

TEST_F(LogLineTest, OneWholeLinePerSink) {
  LogLine("hello");
  // A message that already ends in a line feed must not get a second one.
  LogLine("ends with newline\n");
  Logf("{} + {} = {}", 1, 2, 3);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(second_, lines_);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  const char* want[] = {"hello\n", "ends with newline\n", "1 + 2 = 3\n"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::regex_search(lines_[i], prefix)) << lines_[i];
    // 20 skips the prefix: 10 date characters, a space, 8 time characters and a space.
    EXPECT_EQ(lines_[i].substr(20), want[i]);
  }
}

TEST(LogPrefixTest, Shape) {
  const std::string p = LogPrefixNow();
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << p;
}

}  // namespace
}  // namespace qmh::core
