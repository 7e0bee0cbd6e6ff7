// "qmh-agent --pdf-text < FILE", the agent's PDF text child, as a program: what it
// prints, what it leaves behind (nothing), and the agent's runner reading it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "index/pdf/child.h"
#include "index/pdf/inprocess.h"
#include "index/pdf/testpdf.h"
#include "process.h"

// AddressSanitizer reserves far more address space than the child's limit allows.
#if defined(__SANITIZE_ADDRESS__)
#define QMH_PDF_E2E_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QMH_PDF_E2E_ASAN 1
#endif
#endif

namespace qmh::e2e {
namespace {

namespace pdf = index::pdf;

const std::string kAgent = std::string(QMH_BINARY_DIR) + "/cmd/qmh-agent/qmh-agent";

std::string fixture(const std::string& name) {
  return std::string(QMH_SOURCE_DIR) + "/tests/fixtures/pdf/" + name;
}

const std::string kFixtureText =
    "First page: alpha bravo\ncaf\u00e9 cr\u00e8me br\u00fbl\u00e9e\n\n\f"
    "Second page: charlie delta\n\n\f";

pdf::ChildLimits agentLimits() {
  pdf::ChildLimits limits;
#ifdef QMH_PDF_E2E_ASAN
  limits.memory = 0;
#endif
  return limits;
}

class PdfTextProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.path() + "/home");
    std::filesystem::create_directories(out_.path());
    const std::string h = home_.path() + "/home";
    // Everything the agent could write to points into the empty home.
    env_ = {{"HOME", h},
            {"XDG_CONFIG_HOME", h + "/config"},
            {"XDG_STATE_HOME", h + "/state"},
            {"XDG_CACHE_HOME", h + "/cache"},
            {"XDG_DATA_HOME", h + "/data"},
            {"XDG_RUNTIME_DIR", h + "/run"},
            {"STATE_DIRECTORY", h + "/statedir"},
            {"RUNTIME_DIRECTORY", h + "/runtimedir"},
            {"QMH_SETTINGS", h + "/settings"},
            {"QMH_PIPE", h + "/agent.sock"},
            {"NOTIFY_SOCKET", ""}};
  }
  bool homeEmpty() const { return std::filesystem::is_empty(home_.path() + "/home"); }

  pdf::testing::TempDir home_, out_;
  std::map<std::string, std::string> env_;
};

struct Case {
  const char* name;
  std::vector<std::string> args;  // after the program
  std::string input;              // standard input
  int status;
  std::string out;
  std::string errPart;  // empty: stderr must be empty
};

class PdfTextProgramCases : public PdfTextProgram, public ::testing::WithParamInterface<Case> {};

TEST_P(PdfTextProgramCases, PrintsTheTextAndCreatesNothing) {
  // The shell only puts the file on standard input, as the runner hands over the PDF.
  std::vector<std::string> argv{"/bin/sh", "-c", "f=$1; shift; exec \"$@\" < \"$f\"", "sh", GetParam().input, kAgent};
  for (const auto& a : GetParam().args) argv.push_back(a);
  Ran r = RunToEnd(argv, env_, out_.path());
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  EXPECT_EQ(r.out, GetParam().out);
  if (GetParam().errPart.empty()) {
    EXPECT_EQ(r.err, "");
  } else {
    EXPECT_NE(r.err.find(GetParam().errPart), std::string::npos) << r.err;
  }
  EXPECT_TRUE(homeEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    All, PdfTextProgramCases,
    ::testing::Values(
        // The text as read, ending in the last page's form feed: no line break added.
        Case{"text", {"--pdf-text"}, fixture("two_pages.pdf"), 0, kFixtureText, ""},
        // Poppler's complaints about the password stay off stderr.
        Case{"locked", {"--pdf-text"}, fixture("locked.pdf"), 0, "", ""},
        Case{"no_file", {"--pdf-text"}, "/dev/null", 0, "", ""},
        Case{"not_a_pdf", {"--pdf-text"}, fixture("text.ps"), 0, "", ""},
        // The child takes no path: with one the flag is an unknown option of the agent.
        Case{"with_a_path", {"--pdf-text", fixture("two_pages.pdf")}, "/dev/null", 2, "", "Usage of qmh-agent"},
        Case{"two_paths", {"--pdf-text", "a.pdf", "b.pdf"}, "/dev/null", 2, "", "Usage of qmh-agent"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(PdfTextProgram, RunnerReadsTheAgentsChild) {
  EXPECT_EQ(pdf::PdfViaProcess(kAgent, pdf::testing::OpenPdf(fixture("two_pages.pdf")).get(), agentLimits()),
            kFixtureText);
  EXPECT_EQ(pdf::PdfViaProcess(kAgent, pdf::testing::OpenPdf(fixture("locked.pdf")).get(), agentLimits()), "");

  // More text than a pipe holds at once.
  std::vector<std::vector<std::string>> pages(60, std::vector<std::string>(50, "a line of text on a long page"));
  const std::string big = out_.path() + "/big.pdf";
  ASSERT_TRUE(pdf::testing::WriteFile(big, pdf::testing::MakePdf(pages)));
  const platform::Fd bigFd = pdf::testing::OpenPdf(big);
  const std::string direct = pdf::PdfInProcess(bigFd.get());
  ASSERT_GT(direct.size(), 64u * 1024);
  EXPECT_EQ(pdf::PdfViaProcess(kAgent, bigFd.get(), agentLimits()), direct);
}

}  // namespace
}  // namespace qmh::e2e
