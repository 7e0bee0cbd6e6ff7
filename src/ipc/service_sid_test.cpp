/*
 * Checks ServiceSID against shared JSON vectors read from the source tree. It also checks that
 * letter case never changes the result, including non-ASCII letters and characters outside the
 * basic plane. Different names must give different SIDs, and malformed UTF-8 must be refused.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "ipc/client.h"

namespace qmh::ipc {
namespace {

TEST(ServiceSIDTest, SharedVectors) {
  // QMH_SOURCE_DIR comes from the build. The file holds a "cases" array of objects with "name" and
  // "sid" strings.
  const std::string path = std::string(QMH_SOURCE_DIR) + "/tests/vectors/service_sid.json";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "no vectors at " << path;
  std::stringstream text;
  text << in.rdbuf();
  auto doc = core::ParseJson(text.str());
  ASSERT_TRUE(doc.ok()) << doc.error().text();
  const auto& cases = doc->at("cases");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto name = c.at("name").get<std::string>();
    SCOPED_TRACE(name);
    auto sid = ServiceSID(name);
    ASSERT_TRUE(sid.ok()) << sid.error().text();
    EXPECT_EQ(*sid, c.at("sid").get<std::string>());
  }
}

// All four spellings upper-case to the same UTF-16 text, so they hash to one SID.
TEST(ServiceSIDTest, AnySpellingGivesTheSameAccount) {
  const std::string want = "S-1-5-80-826658486-1041224698-235365263-1390488411-2838615235";
  for (const char* name : {"QuillmereHomeService", "quillmerehomeservice", "QUILLMEREHOMESERVICE",
                           "qUILLMEREhOMEsERVICE"}) {
    SCOPED_TRACE(name);
    auto sid = ServiceSID(name);
    ASSERT_TRUE(sid.ok()) << sid.error().text();
    EXPECT_EQ(*sid, want);
  }
}

TEST(ServiceSIDTest, NonAsciiNames) {
  struct Case {
    std::string a;
    std::string b;
  };
  // Letters outside ASCII are upper-cased too; characters beyond the basic plane
  // (two UTF-16 units) hash like any other.
  const std::vector<Case> same = {
      {"usługa-żółw", "USŁUGA-ŻÓŁW"},
      {"\xF0\x9F\x99\x82svc", "\xF0\x9F\x99\x82SVC"},
  };
  for (const auto& c : same) {
    SCOPED_TRACE(c.b);
    auto a = ServiceSID(c.a);
    auto b = ServiceSID(c.b);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
    // rfind from position 0 only tests for a prefix at the very start.
    EXPECT_EQ(a->rfind("S-1-5-80-", 0), 0u);
  }
  EXPECT_NE(*ServiceSID("a"), *ServiceSID("b"));
  // The byte 0xff never occurs in valid UTF-8, so decoding stops there with an error.
  EXPECT_FALSE(ServiceSID("bad\xff").ok());
}

}  // namespace
}  // namespace qmh::ipc
