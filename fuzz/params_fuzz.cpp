// Method parameters arrive from any local user: decoding must never crash, whatever
// the JSON, member spelling or types.
#include <cstdint>
#include <string>

#include "agent/params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qmh::agent;
  qmh::core::RawJSON raw{std::string(reinterpret_cast<const char*>(data), size)};
  (void)params<RegisterParams>(raw);
  (void)params<VerifyParams>(raw);
  (void)params<LoginParams>(raw);
  (void)params<ResetConfirmParams>(raw);
  (void)params<SetupComputerParams>(raw);
  (void)params<SetLanguageParams>(raw);
  (void)params<SetFoldersParams>(raw);
  (void)params<SetPermissionsParams>(raw);
  (void)params<RemovePhoneParams>(raw);
  (void)params<SearchParams>(raw);
  (void)params<ListParams>(raw);
  (void)params<TrashDoneParams>(raw);
  return 0;
}
