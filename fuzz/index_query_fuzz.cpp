// Query text from the tray or a phone reaches Search and List unchanged: whatever it
// holds, Search must answer without an error escaping, and List may only ever narrow
// the rows by the categories and folder it was given, never run other SQL.
//
// Input: byte 0 picks the limit, byte 1 the offset; the rest is the query (also the
// categories text), and after the first line feed the folder ID.
#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "index/list.h"
#include "index/query.h"
#include "index/testing.h"

namespace {

using namespace qmh::index;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr const char* kFolders[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222"};

// A small index, made once per process.
struct Fixture {
  testing::TempIndex t;
  Fixture() {
    check(t.idx != nullptr);
    const char* rels[] = {
        "Zdjęcia/Wakacje2023/morze.jpg", "Dokumenty/dokumentacja projektu.pdf", "Muzyka/Utwór 1.mp3",
        "and.txt", "near/or.txt", "a\"b.txt", "Filmy/Wesele.MP4", "raport-2024.xlsx", "notatki.md", "bez",
        "Praca/umowa_najmu.docx", "x/y/z/ŻÓŁĆ.png",
    };
    std::vector<testing::Row> rows;
    const int64_t mtime = 1700000000;
    for (int i = 0; i < static_cast<int>(std::size(rels)); ++i) {
      rows.push_back({kFolders[i % 2], rels[i], 100 * i, mtime - i});
    }
    auto ids = testing::insert(t.idx->db(), rows);
    check(ids.ok());
    check(!testing::putText(t.idx->db(), (*ids)[1], "Umowa najmu, dokumentacja: Zażółć gęślą jaźń"));
    check(!testing::putText(t.idx->db(), (*ids)[8], "notatki z zebrania OR AND NEAR \"x\" * ^"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Fixture fx;
  if (size < 2) return 0;
  const int64_t limit = static_cast<int8_t>(data[0]) * 5;  // -640..635: in and out of range
  const int64_t offset = static_cast<int8_t>(data[1]);
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string_view folder;
  if (auto nl = rest.find('\n'); nl != std::string_view::npos) {
    folder = rest.substr(nl + 1);
    rest = rest.substr(0, nl);
  }
  Index& idx = *fx.t.idx;
  const auto page = static_cast<std::size_t>(pageLimit(limit));

  const auto found = idx.Search(rest, limit);
  check(found.size() <= page);
  std::set<std::pair<std::string, std::string>> keys;
  for (const auto& f : found) check(keys.emplace(f.Folder, f.Rel).second);

  auto listed = idx.List(rest, folder, offset, limit);
  std::set<std::string> cats;
  std::size_t elements = 0;
  for (std::size_t i = 0; !rest.empty();) {
    const std::size_t j = rest.find(',', i);
    cats.insert(std::string(qmh::core::TrimSpace(rest.substr(i, j == std::string_view::npos ? j : j - i))));
    ++elements;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (elements < 30000) check(listed.ok());  // below SQLite's limit on parameters
  if (listed.ok()) {
    check(listed->size() <= page);
    for (std::size_t i = 0; i < listed->size(); ++i) {
      const File& f = (*listed)[i];
      if (!rest.empty()) check(cats.count(f.Cat) == 1);
      if (!folder.empty()) check(f.Folder == folder);
      if (i > 0) check(!(*listed)[i - 1].MTime.Before(f.MTime));
    }
  }
  return 0;
}
