// How quickly qmh-cloud is ready after it is started, and how quickly SIGTERM ends it.
// The goal is well under a second for each; tests only check it starts within their
// generous limit.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "cloud_service.h"

namespace qmh::e2e {
namespace {

void BM_StartUntilAccepting(benchmark::State& state) {
  for (auto _ : state) {
    auto svc = CloudService::Start({"-test-api"});
    state.PauseTiming();
    if (!svc.ok()) {
      state.SkipWithError(svc.error().text().c_str());
      break;
    }
    if ((*svc)->Stop() != std::optional<int>(0)) {
      state.SkipWithError("qmh-cloud did not stop cleanly");
      break;
    }
    svc->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartUntilAccepting)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_StopOnSigterm(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto svc = CloudService::Start({"-test-api"});
    if (!svc.ok()) {
      state.SkipWithError(svc.error().text().c_str());
      break;
    }
    state.ResumeTiming();
    const auto status = (*svc)->Stop();
    state.PauseTiming();
    svc->reset();
    state.ResumeTiming();
    if (status != std::optional<int>(0)) {
      state.SkipWithError("qmh-cloud did not stop cleanly");
      break;
    }
  }
}
BENCHMARK(BM_StopOnSigterm)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
}  // namespace qmh::e2e

BENCHMARK_MAIN();
