/*
 * Checks the exact JSON text for entries and folder info: the key order, which keys vanish when
 * empty, and how times are rendered.
 */
#include "filesrv/entry.h"

#include <gtest/gtest.h>

namespace qmh::filesrv {
namespace {

TEST(EntryJson, KeysAndOmissions) {
  struct Case {
    const char* name;
    Entry e;
    const char* want;
  };
  // The file case keeps cat but drops the empty folder, the dir case drops both, and the index
  // case keeps both; a 3600-second offset prints as +01:00 and 500000000 ns as .5.
  const Case cases[] = {
      {"file", Entry{"a.jpg", "d/a.jpg", false, 12, core::Time::FromUnix(1700000000, 500000000, 3600), "photo", ""},
       R"({"name":"a.jpg","rel":"d/a.jpg","is_dir":false,"size":12,"mtime":"2023-11-14T23:13:20.5+01:00","cat":"photo"})"},
      {"dir", Entry{"d", "d", true, 0, core::Time::FromUnix(0, 0, 0), "", ""},
       R"({"name":"d","rel":"d","is_dir":true,"size":0,"mtime":"1970-01-01T00:00:00Z"})"},
      {"from index", Entry{"b", "b", false, 1, core::Time::FromUnix(0, 0, 0), "other", "F"},
       R"({"name":"b","rel":"b","is_dir":false,"size":1,"mtime":"1970-01-01T00:00:00Z","cat":"other","folder":"F"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::DumpJson(core::OrderedJson(c.e)), c.want) << c.name;
}

TEST(FolderInfoJson, Keys) {
  EXPECT_EQ(core::DumpJson(core::OrderedJson(FolderInfo{"id1", "Zdjęcia", true})),
            R"({"id":"id1","name":"Zdjęcia","read_only":true})");
}

}  // namespace
}  // namespace qmh::filesrv
