/*
 * Runs readTail over a table of files in a temporary directory, one file per case named by its
 * index, covering a missing file, empty and short files, an exact fit, and tails cut mid-line or
 * mid-character.
 */
#include "agent/logtail.h"

#include <gtest/gtest.h>

#include "agent/testing.h"

namespace qmh::agent {
namespace {

TEST(LogTail, Table) {
  testing::TempDir d;
  struct Case {
    const char* name;
    std::string content;  // nothing written when "-"
    std::size_t n;
    std::string want;
  };
  const Case cases[] = {
      {"no file", "-", 16384, ""},
      {"empty file", "", 16384, ""},
      {"shorter than the limit", "a\nb\n", 16384, "a\nb\n"},
      {"exactly the limit", "0123456789", 10, "0123456789"},
      {"longer: the last bytes, first line cut", "line one\nline two\n", 12, "ne\nline two\n"},
      {"a cut inside a character is kept as it falls", "\xc5\xbc\xc5\xbc", 3, "\xbc\xc5\xbc"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string name = "log" + std::to_string(i++);
    // The "-" content marks the missing-file case, so no file is written for it.
    if (c.content != "-") d.write(name, c.content);
    EXPECT_EQ(readTail(d.file(name), c.n), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qmh::agent
