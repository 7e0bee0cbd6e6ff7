// Session descriptions come from the browser through the signalling channel. Nothing
// may crash, and whatever parses must get an answer that parses again with the same
// shape: every offered section answered in order, the data section where it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rtc/sdp.h"

namespace {

using namespace qmh::rtc;

void Check(bool ok) {
  if (!ok) std::abort();
}

LocalDescription Local() {
  LocalDescription l;
  l.iceUfrag = "fuzz";
  l.icePwd = "fuzzfuzzfuzzfuzzfuzzfuzz";
  l.fingerprint = {"sha-256",
                   "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF"};
  l.setup = DtlsSetup::kActpass;
  l.sessionId = 1;
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)CandidateForAgent(input);
  auto offer = ParseSdp(input);
  if (!offer.ok()) {
    Check(offer.error().text().starts_with("sdp: "));
    return 0;
  }
  Check(!offer->fingerprints.empty() && !offer->mid.empty());
  Check(offer->dataSection < offer->sections.size());
  Check(offer->candidates.size() <= kMaxCandidates);
  for (const std::string& c : offer->candidates) Check(CandidateForAgent(c).ok());

  const LocalDescription local = Local();
  const std::string text = WriteAnswer(*offer, local);
  auto answer = ParseSdp(text);
  if (!answer.ok()) std::abort();
  Check(answer->sections.size() == offer->sections.size());
  Check(answer->dataSection == offer->dataSection);
  Check(answer->mid == offer->mid);
  Check(answer->iceUfrag == local.iceUfrag && answer->icePwd == local.icePwd);
  Check(answer->fingerprints.size() == 1 && answer->fingerprints[0] == local.fingerprint);
  Check(answer->setup == AnswerSetup(offer->setup));
  for (std::size_t i = 0; i < offer->sections.size(); ++i) {
    const MediaSection& o = offer->sections[i];
    const MediaSection& a = answer->sections[i];
    Check(a.media == o.media && a.proto == o.proto && a.mid == o.mid);
    if (i != offer->dataSection) Check(a.port == "0" && a.fmt == o.fmt);
  }
  return 0;
}
