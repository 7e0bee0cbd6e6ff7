// Cost of the pairing cryptography: the computer-password secret (Argon2id, 64 MiB,
// run once at setup on the computer and once per attempt on the phone) and the
// computer's CPace answer to one phone message.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "proto/pake.h"
#include "proto/secrets.h"

namespace {

using namespace qmh;

void BM_PasswordSecret(benchmark::State& state) {
  const auto device = core::UUID::New();
  for (auto _ : state) {
    auto r = proto::PasswordSecret("correct horse battery staple", device);
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PasswordSecret)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PCRespond(benchmark::State& state) {
  proto::PakeContext c{core::Bytes(32, 0xa1), core::Bytes(32, 0xb2), core::UUID::New(), core::UUID::New()};
  const core::Bytes password(32, 0x5a);
  auto phone = proto::PhonePake::Start(password, c);
  if (!phone.ok()) {
    state.SkipWithError(phone.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = proto::PCRespond(password, phone->A(), c);
    if (!r.ok()) state.SkipWithError(r.error().text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PCRespond)->Unit(benchmark::kMicrosecond);

// The phone's whole side, for comparison: start, then finish with the computer's answer.
void BM_PhoneExchange(benchmark::State& state) {
  proto::PakeContext c{core::Bytes(32, 0xa1), core::Bytes(32, 0xb2), core::UUID::New(), core::UUID::New()};
  const core::Bytes password(32, 0x5a);
  for (auto _ : state) {
    auto phone = proto::PhonePake::Start(password, c);
    auto r = proto::PCRespond(password, phone->A(), c);
    auto s = phone->Finish(r->B, r->confirm);
    if (!s.ok() || !r->pake.PCVerify(s->confirm)) state.SkipWithError("exchange failed");
  }
}
BENCHMARK(BM_PhoneExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
