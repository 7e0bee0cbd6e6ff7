// Feeds arbitrary bytes to the development cloud service where outside input enters it:
// as the body of the roads that read one before any password work, as a signalling
// message, and as the duration and address texts of its options and test roads.
// Nothing may crash; every answer is a JSON object, with "error" when it refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.h"
#include "qmh-cloud/duration.h"
#include "qmh-cloud/envelope.h"
#include "qmh-cloud/options.h"
#include "qmh-cloud/service.h"

namespace {

using namespace qmh;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckReply(const clouddev::HttpReply& r) {
  Check(r.status >= 200 && r.status < 600);
  auto j = core::ParseJson(r.body);
  Check(j.ok() && j->is_object());
  if (r.status >= 300) Check(j->contains("error") && j->contains("message"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  clouddev::ServiceOptions opts;
  opts.testAPI = true;
  opts.mail = [](const clouddev::Mailed&) {};
  clouddev::Service svc(std::move(opts));
  for (const char* target : {"/v1/auth/challenge", "/v1/auth/token", "/v1/account/resend",
                             "/v1/account/password-reset/request", "/test/fail", "/test/token-ttl", "/test/mail",
                             "/test/ws/drop"}) {
    clouddev::HttpRequest req;
    req.method = "POST";
    req.target = target;
    req.body = std::string(text);
    req.peerIP = "127.0.0.1";
    req.peerLoopback = true;
    CheckReply(svc.Handle(req));
  }
  // The input as a target and as a bearer token.
  clouddev::HttpRequest odd;
  odd.method = "GET";
  odd.target = std::string(text);
  odd.authorization = "Bearer " + std::string(text);
  CheckReply(svc.Handle(odd));

  if (auto in = clouddev::ParseInbound(text)) Check(!in->toBad || !in->to);

  if (auto d = clouddev::ParseDuration(text); d.ok()) {
    auto back = clouddev::ParseDuration(clouddev::FormatDuration(*d));
    Check(back.ok() && *back == *d);
  }
  if (auto l = clouddev::ParseListen(text); l.ok()) Check(!l->host.empty());
  return 0;
}
