// PDF text through the agent's child process against pdftotext (poppler-utils) on the
// same multi-page PDF, both started and read the same way (the agent's child runner):
// median times and their ratio (goal: at most 1.5).
//
//   bench_pdf_text [QMH-AGENT] [RUNS] [PAGES]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "index/pdf/child.h"
#include "index/pdf/testpdf.h"

#if defined(__SANITIZE_ADDRESS__)
// Set when building with AddressSanitizer, detected through either GCC's macro or Clang's feature
// check.
#define QMH_BENCH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QMH_BENCH_ASAN 1
#endif
#endif

namespace {

namespace pdf = qmh::index::pdf;
using Clock = std::chrono::steady_clock;

constexpr const char* kPdftotext = "/usr/bin/pdftotext";
constexpr double kGoal = 1.5;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the middle element after sorting; for an even count it is the upper of the two middle
// values. The vector must not be empty, which main's runs of at least 1 ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Pages of ordinary-looking prose: 50 lines of words drawn from a small vocabulary.
std::vector<std::vector<std::string>> prose(int pages) {
  static const char* const kWords[] = {"the",     "home",   "computer", "files",  "phone",   "search",
                                       "inside",  "report", "invoice",  "summer", "holiday", "photos",
                                       "budget",  "letter", "meeting",  "notes",  "draft",   "final",
                                       "quarter", "annual", "review",   "plan",   "and",     "of"};
  // A fixed seed and a linear congruential step make the same prose on every run. The higher bits
  // pick the word, because the low bits of such a generator cycle quickly.
  std::uint32_t seed = 12345;
  std::vector<std::vector<std::string>> out(static_cast<std::size_t>(pages));
  for (auto& page : out) {
    for (int l = 0; l < 50; ++l) {
      std::string line;
      // Lines grow word by word until they reach at least 80 characters.
      while (line.size() < 80) {
        seed = seed * 1664525u + 1013904223u;
        if (!line.empty()) line += ' ';
        line += kWords[(seed >> 16) % std::size(kWords)];
      }
      page.push_back(line);
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string agent = argc > 1 ? argv[1] : QMH_BINARY_DIR "/cmd/qmh-agent/qmh-agent";
  // Counts below 1, including unparsable ones that atoi turns into 0, become 1.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 11;
  const int pages = argc > 3 ? std::max(1, std::atoi(argv[3])) : 80;
  if (::access(agent.c_str(), X_OK) != 0 || ::access(kPdftotext, X_OK) != 0) {
    std::fprintf(stderr, "needs %s and %s\n", agent.c_str(), kPdftotext);
    return 2;
  }

  pdf::testing::TempDir dir;
  const std::string file = dir.at("bench.pdf");
  if (!pdf::testing::WriteFile(file, pdf::testing::MakePdf(prose(pages)))) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 2;
  }

  pdf::ChildLimits limits;
#ifdef QMH_BENCH_ASAN
  // In sanitizer builds limits.memory is set to 0. Both runners share these same limits.
  limits.memory = 0;
#endif
  // The PDF is opened once and its descriptor is reused by every agent run, while pdftotext is
  // given the path.
  const qmh::platform::Fd fileFd = pdf::testing::OpenPdf(file);
  auto viaAgent = [&] { return pdf::PdfViaProcess(agent, fileFd.get(), limits); };
  auto viaTool = [&] {
    auto r = pdf::RunChild(kPdftotext, {kPdftotext, "-q", file, "-"}, limits);
    // A failed pdftotext run yields empty text, which the timing loop reports.
    return r.ok() ? std::move(r).value() : std::string();
  };

  // Warm the page cache and check both give the same text.
  const std::string a = viaAgent(), t = viaTool();
  std::printf("PDF: %d pages, %zu bytes of text; same text as pdftotext: %s\n", pages, t.size(),
              a == t ? "yes" : "NO");

  std::vector<double> agentMs, toolMs;
  for (int i = 0; i < runs; ++i) {
    // Alternate the order so neither always runs on a warmer machine.
    for (int k = 0; k < 2; ++k) {
      // An even i+k picks the agent, so run 0 goes agent then tool, run 1 tool then agent, and so
      // on. Each list still gets exactly runs entries.
      const bool agentTurn = (i + k) % 2 == 0;
      const auto start = Clock::now();
      const std::string text = agentTurn ? viaAgent() : viaTool();
      (agentTurn ? agentMs : toolMs).push_back(ms(Clock::now() - start));
      if (text.empty()) std::fprintf(stderr, "run %d: empty text from %s\n", i, agentTurn ? "agent" : "pdftotext");
    }
  }
  const double ma = median(agentMs), mt = median(toolMs);
  std::printf("qmh-agent --pdf-text: median %.1f ms over %d runs\n", ma, runs);
  std::printf("pdftotext:            median %.1f ms over %d runs\n", mt, runs);
  // Compares the ratio of the two medians against the goal. The exit status stays 0 whether or not
  // the goal is met.
  std::printf("ratio %.2f (goal at most %.1f): %s\n", ma / mt, kGoal, ma / mt <= kGoal ? "met" : "NOT met");
  return 0;
}
