#include "index/pdf/inprocess.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "core/queue.h"
#include "index/pdf/testpdf.h"

namespace qmh::index::pdf {
namespace {

using namespace std::chrono_literals;

// Pushes into a queue when destroyed: tells when a worker has let go of its work.
struct OnRelease {
  std::shared_ptr<core::BoundedQueue<int>> q;
  ~OnRelease() { q->TryPush(1); }
};

template <class T>
std::optional<T> popWithin(core::BoundedQueue<T>& q, std::chrono::seconds d) {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), d);
  auto v = q.Pop(ctx);
  cancel();
  return v;
}

TEST(RunWithLimit, AnswersTheWorkersText) {
  EXPECT_EQ(RunWithLimit([](const core::Context&) { return std::string("done"); }, 10s), "done");
}

TEST(RunWithLimit, ThrowingWorkAnswersEmptyAtOnce) {
  auto start = core::Clock::now();
  EXPECT_EQ(RunWithLimit([](const core::Context&) -> std::string { throw std::runtime_error("boom"); }, 20s), "");
  EXPECT_LT(core::Clock::now() - start, 10s);  // not after the whole limit
}

// A worker too slow for the limit: the caller gets empty, the worker is told to stop,
// and its late answer lands in memory it still owns (AddressSanitizer checks the rest).
TEST(RunWithLimit, SlowWorkAnswersEmptyAndEndsOnItsOwn) {
  auto sawStop = std::make_shared<core::BoundedQueue<bool>>(1);
  auto released = std::make_shared<core::BoundedQueue<int>>(1);
  auto guard = std::make_shared<OnRelease>();
  guard->q = released;
  TextWork work = [sawStop, guard](const core::Context& ctx) {
    sawStop->TryPush(ctx.WaitFor(20s));
    return std::string(100000, 'x');
  };
  guard.reset();
  EXPECT_EQ(RunWithLimit(work, 50ms), "");
  work = nullptr;  // only the worker's copy is left

  EXPECT_EQ(popWithin(*sawStop, 10s), std::optional<bool>(true));
  EXPECT_TRUE(popWithin(*released, 10s).has_value());
}

TEST(PdfInProcess, ReadsAFileAndAnswersEmptyForFailures) {
  testing::TempDir dir;
  ASSERT_TRUE(testing::WriteFile(dir.at("a.pdf"), testing::MakePdf({{"hello there"}})));
  EXPECT_EQ(PdfInProcess(testing::OpenPdf(dir.at("a.pdf")).get()), "hello there\n\n\f");
  EXPECT_EQ(PdfInProcess(testing::OpenPdf(dir.at("missing.pdf")).get()), "");
  EXPECT_EQ(PdfInProcess(testing::OpenPdf(std::string(QMH_SOURCE_DIR) + "/tests/fixtures/pdf/locked.pdf").get()), "");
  ASSERT_TRUE(testing::WriteFile(dir.at("bad.pdf"), "%PDF-1.7\nnothing here"));
  EXPECT_EQ(PdfInProcess(testing::OpenPdf(dir.at("bad.pdf")).get()), "");
}

TEST(PdfInProcess, KeepsAtMostTheTextLimit) {
  testing::TempDir dir;
  // About 670 kB of text: 200 pages of 50 lines.
  std::vector<std::vector<std::string>> pages(200, std::vector<std::string>(50, std::string(66, 'w')));
  ASSERT_TRUE(testing::WriteFile(dir.at("big.pdf"), testing::MakePdf(pages)));
  const std::string text = PdfInProcess(testing::OpenPdf(dir.at("big.pdf")).get());
  EXPECT_EQ(text.size(), kMaxTextBytes);
  EXPECT_EQ(text.substr(0, 67), std::string(66, 'w') + "\n");
}

}  // namespace
}  // namespace qmh::index::pdf
