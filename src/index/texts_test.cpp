// Document texts in the index: which files wait for their text, how a text is stored,
// and the text thread following the shared folders.
#include "index/texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <mutex>

#include "index/documents.h"
#include "index/index.h"
#include "index/pdf/testpdf.h"
#include "index/scan_testing.h"

namespace qmh::index {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kA = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";

std::vector<std::string> relsOf(const std::vector<TextJob>& jobs) {
  std::vector<std::string> out;
  for (const auto& j : jobs) out.push_back(j.rel);
  std::sort(out.begin(), out.end());
  return out;
}

// The name of the file open on `fd`.
std::string fdName(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).filename().string();
}

// The whole file open on `fd`, from its start.
std::string fdBytes(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

std::vector<std::string> namesOf(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Rel);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PendingTexts, DocumentsWithoutACurrentText) {
  testing::TempIndex t;
  ASSERT_TRUE(t.idx) << t.error.text();
  Db& db = t.idx->db();
  auto ids = testing::insert(db, {{kA, "a.txt", 1, 100},
                                  {kA, "b.pdf", 1, 100},
                                  {kA, "c.docx", 1, 100},
                                  {kA, "d.jpg", 1, 100},
                                  {kA, "e.xlsx", 1, 100},
                                  {kA, "f.pptx", 1, 200},
                                  {kA, "g.doc", 1, 100},
                                  {kA, "h.zip", 1, 100}});
  ASSERT_TRUE(ids.ok());
  // a.txt current, b.pdf stale, c.docx current with an empty text.
  ASSERT_FALSE(testing::putText(db, (*ids)[0], "tekst", 100));
  ASSERT_FALSE(testing::putText(db, (*ids)[1], "stary", 99));
  std::mutex wmu;
  storeText(db, wmu, (*ids)[2], 100, "");
  storeText(db, wmu, (*ids)[5], 100, "slajd");  // the file changed since (200)

  auto jobs = pendingTexts(db, 20);
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ(relsOf(*jobs), (std::vector<std::string>{"b.pdf", "e.xlsx", "f.pptx", "g.doc"}));
  const auto pdf = std::find_if(jobs->begin(), jobs->end(), [](const TextJob& j) { return j.rel == "b.pdf"; });
  ASSERT_NE(pdf, jobs->end());
  EXPECT_EQ(pdf->folder, kA);
  EXPECT_EQ(pdf->ext, "pdf");
  EXPECT_EQ(pdf->mtime, 100);
  EXPECT_EQ(pendingTexts(db, 2)->size(), 2u);
}

TEST(StoreText, ReplacesTheWordsAndRecordsTheTime) {
  testing::TempIndex t;
  ASSERT_TRUE(t.idx) << t.error.text();
  Db& db = t.idx->db();
  auto ids = testing::insert(db, {{kA, "raport.docx", 1, 100}});
  ASSERT_TRUE(ids.ok());
  std::mutex wmu;
  struct Step {
    std::string text;
    std::vector<std::string> found, gone;
  };
  const Step steps[] = {
      {"zielony ogrod", {"zielony", "ogrod"}, {}},
      {"czerwony dach", {"czerwony"}, {"zielony", "ogrod"}},
      {" \t\n", {}, {"czerwony", "dach"}},  // a blank text stores no words
  };
  for (const auto& s : steps) {
    storeText(db, wmu, (*ids)[0], 100, s.text);
    for (const auto& w : s.found) EXPECT_EQ(namesOf(t.idx->Search(w, 10)).size(), 1u) << w;
    for (const auto& w : s.gone) EXPECT_TRUE(t.idx->Search(w, 10).empty()) << w;
    EXPECT_TRUE(pendingTexts(db, 20)->empty());  // recorded as current, words or not
  }
  // Deleting the file's row takes its text along.
  auto c = db.Acquire();
  ASSERT_TRUE(c.ok());
  storeText(db, wmu, (*ids)[0], 100, "niebieski");
  ASSERT_FALSE(c->Run("DELETE FROM files"));
  EXPECT_TRUE(t.idx->Search("niebieski", 10).empty());
}

class TextThread : public ::testing::Test {
 protected:
  void open() {
    IndexOptions o;
    o.debounce = 20ms;
    o.throttle = 0ms;
    o.background = false;
    o.textPause = 0ms;
    o.extract = [this](const core::Context&, int fd, std::string_view ext, int64_t) {
      calls_.add(fdName(fd));
      if (ext == "doc") return std::string();
      return fdBytes(fd);  // the file's bytes are its "text"
    };
    auto r = Index::Open(dir_.at("index.db"), {}, o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    idx_ = std::move(r).value();
  }
  void TearDown() override {
    if (idx_) {
      EXPECT_FALSE(idx_->Close());
    }
  }
  void write(const std::string& rel, const std::string& body, int64_t mtime) {
    const std::string path = root_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << body;
    const timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
  bool waitFound(const std::string& word, const std::vector<std::string>& rels) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (namesOf(idx_->Search(word, 10)) == rels) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  int callsFor(const std::string& name) {
    const auto all = calls_.all();
    return static_cast<int>(std::count(all.begin(), all.end(), name));
  }

  testing::TempDir dir_;
  std::string root_ = dir_.at("shared");
  std::unique_ptr<Index> idx_;
  testing::Notes<std::string> calls_;
};

TEST_F(TextThread, ExtractsDocumentsOnceAndAgainWhenTheyChange) {
  write("umowa.txt", "kapibara", 1000);
  write("dom/plan.docx", "kapibara mrowkojad", 1000);
  write("stary.doc", "kapibara", 1000);
  write("zdjecie.jpg", "kapibara", 1000);
  open();
  idx_->Sync({{kA, root_}});
  ASSERT_TRUE(waitFound("kapibara", {"dom/plan.docx", "umowa.txt"}));
  // The .doc was asked once and recorded empty; a photo is no document.
  ASSERT_TRUE(calls_.waitFor([](const auto& all) { return std::count(all.begin(), all.end(), "stary.doc") == 1; }));
  EXPECT_EQ(callsFor("zdjecie.jpg"), 0);

  write("dom/plan.docx", "pancernik", 2000);
  ASSERT_TRUE(waitFound("pancernik", {"dom/plan.docx"}));
  EXPECT_TRUE(waitFound("mrowkojad", {}));
  EXPECT_EQ(callsFor("plan.docx"), 2);
  EXPECT_EQ(callsFor("umowa.txt"), 1);
  EXPECT_EQ(callsFor("stary.doc"), 1);
}

TEST_F(TextThread, NothingIsTakenUpBeforeTheFoldersAreKnown) {
  open();
  auto c = idx_->db().Acquire();
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(testing::insert(*c, {kA, "a.txt", 1, 100}).ok());
  EXPECT_EQ(idx_->TextBatch(20), 0);
  EXPECT_EQ(pendingTexts(idx_->db(), 20)->size(), 1u);  // still waiting, not recorded empty
}

TEST_F(TextThread, FoldsTheTextLikeNames) {
  write("list.txt", "Żółw ŁÓDŹ Straße", 1000);
  open();
  idx_->Sync({{kA, root_}});
  EXPECT_TRUE(waitFound("zolw lodz", {"list.txt"}));
  EXPECT_TRUE(waitFound("strasse", {"list.txt"}));
}

// A folder inside a share swapped for a link to another place: the document found
// there earlier now names a file outside, and its words must not become searchable,
// whichever extractor reads it (plain text, PDF in this process, PDF in the child).
struct SwapCase {
  const char* name;
  const char* file;
  std::string bytes;
  bool child;  // PDFs through the child process
};

class SwappedFolder : public ::testing::TestWithParam<SwapCase> {};

TEST_P(SwappedFolder, LendsNoWordsFromOutside) {
  const SwapCase& c = GetParam();
  testing::TempDir dir;
  const std::string root = dir.at("shared"), outside = dir.at("outside");
  fs::create_directories(root + "/d");
  fs::create_directories(outside);
  // The same document inside the share shows that this extractor reads it.
  std::ofstream(root + "/" + c.file, std::ios::binary) << c.bytes;
  std::ofstream(outside + "/" + c.file, std::ios::binary) << c.bytes;
  ::chmod((outside + "/" + c.file).c_str(), 0600);

  IndexOptions o;
  o.throttle = 0ms;
  o.background = false;
  o.textPause = 0ms;
  o.watch = [](const core::Context& stop, const std::string&, const ChangeFn&, const OverflowFn&) {
    stop.Wait();
    return stop.err();
  };
  o.extract = DocumentTexts(c.child ? PDF_HELPER_FIXTURE : "");
  auto opened = Index::Open(dir.at("index.db"), {}, o);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  auto& idx = **opened;
  idx.Sync({{kA, root}});
  const auto found = [&](const std::vector<std::string>& want) {
    const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
    while (std::chrono::steady_clock::now() < deadline) {
      if (namesOf(idx.Search("tajemnica", 10)) == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  ASSERT_TRUE(found({c.file}));

  // The swap, after the scan saw d/FILE as a plain file of the share.
  fs::remove(root + "/d");
  fs::create_directory_symlink(outside, root + "/d");
  const std::string rel = std::string("d/") + c.file;
  ASSERT_TRUE(testing::insert(idx.db(), {{kA, rel, static_cast<int64_t>(c.bytes.size()), 1000}}).ok());
  const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
  while (!pendingTexts(idx.db(), 20)->empty() && std::chrono::steady_clock::now() < deadline) idx.TextBatch(20);
  EXPECT_TRUE(pendingTexts(idx.db(), 20)->empty());
  EXPECT_EQ(namesOf(idx.Search("tajemnica", 10)), std::vector<std::string>{c.file});
  EXPECT_FALSE(idx.Close());
}

INSTANTIATE_TEST_SUITE_P(
    All, SwappedFolder,
    ::testing::Values(SwapCase{"plain_text", "notatka.txt", "tajemnica w pliku", false},
                      SwapCase{"pdf", "notatka.pdf", pdf::testing::MakePdf({{"tajemnica w pliku"}}), false},
                      SwapCase{"pdf_in_the_child", "notatka.pdf", pdf::testing::MakePdf({{"tajemnica w pliku"}}), true}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qmh::index
