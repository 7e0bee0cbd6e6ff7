// Cost of emitting one event to 8 subscribers, with queues being drained (the usual
// case) and with full queues (a stuck tray: every event is dropped).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "agent/agent.h"

namespace {

using namespace qmh;

// Both methods return their input unchanged, so protection adds no work to the agent being
// measured.
class NullProtector final : public platform::Protector {
 public:
  core::Result<core::Bytes> Protect(const core::Bytes& d) override { return d; }
  core::Result<core::Bytes> Unprotect(const core::Bytes& d) override { return d; }
};

std::unique_ptr<agent::Agent> newAgent(const std::string& dir) {
  agent::Options o;
  o.DataDir = dir;
  o.Protector = std::make_shared<NullProtector>();
  o.Lang = "en";
  return std::move(agent::Agent::New(o)).value();
}

void BM_EmitTo8(benchmark::State& state) {
  // With argument 1 every queue is popped after each emit; with 0 nothing is popped, so the queues
  // fill and stay full.
  const bool drain = state.range(0) != 0;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-bench-XXXXXX").string();
  // mkdtemp fills in the XXXXXX inside tmpl's own buffer, which is why tmpl is a mutable copy.
  const std::string dir = ::mkdtemp(tmpl.data());
  auto a = newAgent(dir);
  std::vector<std::pair<agent::Subscription, std::function<void()>>> subs;
  for (int i = 0; i < 8; ++i) subs.push_back(a->Subscribe());
  const auto payload = core::OrderedJson(agent::IndexProgress{true, "/srv/zdjęcia", 1234});
  for (auto _ : state) {
    a->emit(agent::kEvIndex, payload);
    if (drain) {
      // One TryPop per subscriber per emit keeps each queue at most one event deep; DoNotOptimize
      // stops the pops from being optimised away.
      for (auto& s : subs) benchmark::DoNotOptimize(s.first->TryPop());
    }
  }
  // Runs the function paired with each subscription before the data directory is removed.
  for (auto& s : subs) s.second();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EmitTo8)->Arg(1)->Arg(0)->ArgName("drained");

}  // namespace

BENCHMARK_MAIN();
