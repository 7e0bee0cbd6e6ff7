// Feeds arbitrary bytes to what the agent does with a signalling message before any of
// its state is touched: the envelope, the "link_pending" payload with the phone's keys
// and their signature, and the "pake" payload down to the CPace answer to a phone's
// first message. Nothing may crash; what decodes must survive being written and read
// again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/keys.h"
#include "cloud/signal.h"
#include "proto/pake.h"
#include "proto/proto.h"

namespace {

using namespace qmh;

void Check(bool ok) {
  if (!ok) std::abort();
}

const core::UUID kID = *core::UUID::Parse("5e5f61d7-eaac-4874-9630-6012c6824329");

void Pake(const cloud::Msg& m) {
  auto p = cloud::DecodePakeMsg(m.data);
  if (!p.ok()) return;
  auto again = cloud::DecodePakeMsg(cloud::EncodePakeMsg(*p));
  Check(again.ok() && again->step == p->step && again->a == p->a && again->c == p->c &&
        again->retryAfter == p->retryAfter && again->err == p->err);
  if (p->step == cloud::kPakeStart) {
    auto a = proto::UnB64(p->a);
    if (!a.ok()) return;
    const core::Bytes password(32, 0x5a), key(32, 0x11);
    proto::PakeContext c{key, key, kID, kID};
    auto r = proto::PCRespond(password, *a, c);
    if (r.ok()) Check(a->size() == 48 && r->B.size() == 32 && r->confirm.size() == 32);
  } else if (p->step == cloud::kPakeConfirm) {
    (void)proto::UnB64(p->c);
  }
}

void LinkPending(const cloud::Msg& m) {
  auto d = cloud::DecodePendingData(m.data);
  if (!d.ok()) return;
  auto keys = cloud::VerifyWireKeys(d->signPub, d->dhPub, d->dhSig);
  if (keys.ok()) Check(keys->signPub.size() == 32 && keys->dhPub.size() == 32);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = cloud::DecodeMsg(text);
  if (!m.ok()) return 0;
  auto again = cloud::DecodeMsg(cloud::EncodeMsg(*m));
  Check(again.ok() && again->t == m->t && again->from == m->from && again->to == m->to && again->link == m->link &&
        again->online == m->online && again->peers.size() == m->peers.size());
  if (m->t == "pake") Pake(*m);
  if (m->t == "link_pending") LinkPending(*m);
  return 0;
}
