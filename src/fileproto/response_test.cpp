#include "fileproto/response.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace qmh::fileproto {
namespace {

filesrv::Entry file(const std::string& name) {
  filesrv::Entry e;
  e.Name = name;
  e.Rel = "d/" + name;
  e.Size = 1;
  e.Cat = "other";
  return e;
}

TEST(EncodeResponse, EmptyMembersLeftOut) {
  Response withRoot;
  withRoot.OK = true;
  withRoot.Entry = filesrv::Entry{"Dom", "", true, 0, {}, "", ""};
  Response readEnd;
  readEnd.OK = true;
  readEnd.Eof = true;
  Response counts;
  counts.OK = true;
  counts.Counts = {{"photo", 2}, {"doc", 0}};

  struct Case {
    Response r;
    const char* want;
  } cases[] = {
      {Response{}, R"({"ok":false})"},
      {Failure("not_found"), R"({"ok":false,"err":"not_found"})"},
      {[] { Response r; r.OK = true; return r; }(), R"({"ok":true})"},
      {readEnd, R"({"ok":true,"eof":true})"},
      {counts, R"({"ok":true,"counts":{"doc":0,"photo":2}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeResponse(c.r), c.want);

  // The root's entry keeps its empty "rel"; an entry is never left out once present.
  auto j = core::ParseJson(EncodeResponse(withRoot));
  ASSERT_TRUE(j.ok());
  ASSERT_TRUE(j->contains("entry"));
  EXPECT_EQ((*j)["entry"]["rel"], "");
  EXPECT_EQ((*j)["entry"]["is_dir"], true);
}

TEST(EncodeListPage, PagesFitAndCoverEverything) {
  std::vector<filesrv::Entry> all;
  for (int i = 0; i < 50; ++i) all.push_back(file("name-" + std::to_string(100 + i) + ".txt"));
  const std::size_t one = core::DumpJson(core::OrderedJson(all[0])).size();

  struct Case {
    int64_t offset, len;
    std::size_t max;
    std::size_t wantFirst, wantCount;
    bool wantMore;
  } cases[] = {
      {0, 0, 0, 0, 50, false},                 // no limit: everything
      {-5, 0, 0, 0, 50, false},                // a negative offset is the start
      {10, 5, 0, 10, 5, true},                 // a page in the middle
      {45, 10, 0, 45, 5, false},               // a page cut by the end
      {50, 0, 0, 50, 0, false},                // offset at the end
      {1000, 3, 0, 50, 0, false},              // beyond the end
      {0, 0, 40 + 3 * (one + 1), 0, 3, true},  // the limit cuts the page
      {48, 0, 40 + 3 * (one + 1), 48, 2, false},
      {0, 0, 10, 0, 0, true},                  // not even one entry fits
  };
  for (const auto& c : cases) {
    std::string json = EncodeListPage(all, c.offset, c.len, c.max);
    SCOPED_TRACE(json);
    if (c.max != 0) {
      EXPECT_LE(json.size(), std::max<std::size_t>(c.max, 25));
    }
    auto j = core::ParseJson(json);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)["ok"], true);
    const auto* entries = core::FindMember(*j, "entries");
    const std::size_t n = entries ? entries->size() : 0;
    EXPECT_EQ(n, c.wantCount);
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ((*entries)[i]["name"], all[c.wantFirst + i].Name);
    EXPECT_EQ(j->contains("more"), c.wantMore);
  }
}

}  // namespace
}  // namespace qmh::fileproto
