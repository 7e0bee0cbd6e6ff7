// Feeds arbitrary bytes to every decoder of the cloud service's replies, as the client
// meets them (whole bodies and bodies cut at the reply limit), and to the error path
// with the Retry-After header. Nothing may crash; a decoded record obeys its rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/client.h"
#include "cloud/replies.h"

namespace {

using namespace qmh::cloud;

void Check(bool ok) {
  if (!ok) std::abort();
}

void DecodeAll(std::string_view body) {
  if (auto r = DecodeTokenReply(body); r.ok()) Check(!r->token.empty());
  if (auto r = DecodeChallengeReply(body); r.ok()) Check(!r->nonce.empty());
  if (auto r = DecodeDeviceTokenReply(body); r.ok()) Check(!r->token.empty());
  if (auto r = DecodeRegistrationReply(body); r.ok()) Check(!r->deviceID.IsNil());
  if (auto r = DecodePairingReply(body); r.ok()) Check(!r->pairingID.IsNil());
  if (auto r = DecodeLinksReply(body); r.ok()) {
    for (const Link& l : r->links) {
      // Relayed phone keys are checked before use; the check must hold up to anything.
      (void)VerifyWireKeys(l.peer.signPub, l.peer.dhPub, l.peer.dhSig);
    }
  }
  (void)DecodeAccount(body);
  (void)DecodeTurnCreds(body);
  auto eb = DecodeErrorBody(body);
  // The first line of the input stands in for the Retry-After header.
  const std::size_t nl = body.find('\n');
  const std::string_view retryAfter = nl == std::string_view::npos ? std::string_view() : body.substr(0, nl);
  for (int status : {300, 401, 503}) {
    qmh::core::Error err = MakeAPIError(status, body, retryAfter);
    const APIError* e = AsAPIError(err);
    Check(e != nullptr && e->status == status && e->retryAfter.count() >= 0);
    Check(err.text() == e->Text());
    if (eb.ok()) {
      Check(e->code == eb->error && e->message == eb->message);
    } else {
      Check(e->code.empty() && e->message.empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  DecodeAll(input);
  if (input.size() > kMaxReplyBody) DecodeAll(input.substr(0, kMaxReplyBody));
  return 0;
}
