// What the development service reads of a device's signalling message, and what it
// relays in return. Nothing may crash; a message it forwards ("pake", "signal",
// "link_*") or answers ("pong", "error") must read back on the device's side with the
// same sender, link and payload, whatever the sender put in "id" and "data".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/signal.h"
#include "qmh-cloud/envelope.h"

namespace {

using namespace qmh;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const core::UUID kFrom = *core::UUID::Parse("5e5f61d7-eaac-4874-9630-6012c6824329");
const core::UUID kLink = *core::UUID::Parse("0b8e7c61-1d0c-4c47-9b0e-2f4b8e3c1a55");

// The payload as the device reads it: absent, or the same JSON value. The device takes
// a null payload for an absent one.
void samePayload(const core::RawJSON& got, const std::optional<core::Json>& sent) {
  if (!sent || sent->is_null()) {
    check(got.text.empty());
    return;
  }
  auto j = core::ParseJson(got.text);
  check(j.ok() && *j == *sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > clouddev::kMaxWSMessage) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto in = clouddev::ParseInbound(text);
  if (!in) return 0;
  check(!(in->to && in->toBad) && !(in->link && in->linkBad));

  auto pake = cloud::DecodeMsg(clouddev::PakeMsg(kFrom, kLink, in->data));
  check(pake.ok() && pake->t == "pake" && pake->from == kFrom && pake->link == kLink);
  samePayload(pake->data, in->data);

  auto sig = cloud::DecodeMsg(clouddev::SignalMsg(kFrom, "127.0.0.1", in->data));
  check(sig.ok() && sig->t == "signal" && sig->from == kFrom && sig->ip == "127.0.0.1");
  samePayload(sig->data, in->data);

  auto link = cloud::DecodeMsg(clouddev::LinkMsg("link_pending", kFrom, kLink, in->data));
  check(link.ok() && link->t == "link_pending" && link->from == kFrom && link->link == kLink);
  samePayload(link->data, in->data);

  // Answers echo "id" as it came when it is a string or a number; devices send strings,
  // and then the answer reads as its kind.
  if (!in->id || in->id->is_string()) {
    auto pong = cloud::DecodeMsg(clouddev::PongMsg(in->id));
    check(pong.ok() && pong->t == "pong");
    auto err = cloud::DecodeMsg(clouddev::ErrorMsg("bad_request", in->id));
    check(err.ok() && err->t == "error");
  } else {
    (void)clouddev::PongMsg(in->id);
    (void)clouddev::ErrorMsg("bad_request", in->id);
  }
  return 0;
}
