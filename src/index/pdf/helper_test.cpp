/*
 * Tests RunPdfHelper by writing a generated PDF into a temporary directory, opening it as the
 * index does, and comparing the bytes the helper writes to an output file with the expected text.
 * A table covers a real two-page text and a file that was never written. A separate test hands
 * over -1 as the output, so every write fails, and the helper must still answer 0.
 */
#include "index/pdf/helper.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "index/pdf/testpdf.h"
#include "platform/unix_socket.h"

namespace qmh::index::pdf {
namespace {

using testing::TempDir;

struct Case {
  const char* name;
  // An empty list writes no file, so OpenPdf cannot open it and the helper must answer with empty
  // text.
  std::vector<std::vector<std::string>> pages;  // empty: no file at all
  // Each page's text ends in a blank line and a form feed, so pages one and two read back as
  // "one\n\n\ftwo\n\n\f".
  std::string out;
};

class RunPdfHelperCases : public ::testing::TestWithParam<Case> {};

// The raw text and nothing else: no framing, no added line break, and 0 either way.
TEST_P(RunPdfHelperCases, WritesTheTextAsItIs) {
  TempDir dir;
  const std::string pdf = dir.at("in.pdf");
  if (!GetParam().pages.empty()) {
    ASSERT_TRUE(testing::WriteFile(pdf, testing::MakePdf(GetParam().pages)));
  }
  platform::Fd out(::open((dir.at("out")).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  EXPECT_EQ(RunPdfHelper(testing::OpenPdf(pdf).get(), out.get()), 0);
  EXPECT_EQ(testing::ReadFile(dir.at("out")), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(All, RunPdfHelperCases,
                         ::testing::Values(Case{"text", {{"one"}, {"two"}}, "one\n\n\ftwo\n\n\f"},
                                           Case{"missing_file", {}, ""}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(RunPdfHelper, ClosedOutputStillAnswersZero) {
  TempDir dir;
  ASSERT_TRUE(testing::WriteFile(dir.at("in.pdf"), testing::MakePdf({{"words"}})));
  EXPECT_EQ(RunPdfHelper(testing::OpenPdf(dir.at("in.pdf")).get(), -1), 0);
}

}  // namespace
}  // namespace qmh::index::pdf
