/*
 * Sends the phone's two requests of its own: Register posts the keys in the three-member form of
 * Keys::wire plus a name, and Claim posts the claim key. Both bodies are built and checked before
 * Client::Do is called, so bad input never reaches the network. Each reply is read by IDInto
 * through DecodeID, which keeps one non-nil UUID from a JSON object.
 */
#include "cloud/phone.h"

#include <fmt/format.h>

#include "cloud/keys.h"
#include "core/json.h"
#include "proto/proto.h"

namespace qmh::cloud {

namespace {

// A reply whose only member of use is one UUID; a nil or missing one fails, as a link
// or device nobody can name is of no use to the caller.
core::Result<core::UUID> DecodeID(std::string_view body, const char* what, const char* member) {
  auto doc = core::ParseJson(body);
  if (!doc.ok()) return core::Error::Wrap(fmt::format("odpowiedź usługi ({})", what), doc.error());
  if (!doc->is_object()) {
    return core::Error::New(fmt::format("odpowiedź usługi ({}): to nie jest obiekt JSON", what));
  }
  core::UUID id;
  core::ObjectReader r(*doc);
  // A missing member leaves id at its default, which the nil check below refuses.
  r.field(member, id);
  if (!r.error().ok()) return core::Error::Wrap(fmt::format("odpowiedź usługi ({})", what), r.error());
  if (id.IsNil()) return core::Error::New(fmt::format("odpowiedź usługi ({}): brak \"{}\"", what, member));
  return id;
}

// Do's reply decoder storing one identifier into `out`.
Client::ReplyDecoder IDInto(core::UUID& out, const char* what, const char* member) {
  // The decoder holds out by reference, so the caller's variable must live until the decoder has
  // run.
  return [&out, what, member](std::string_view body) -> core::Error {
    auto id = DecodeID(body, what, member);
    if (!id.ok()) return id.error();
    out = *id;
    return {};
  };
}

}  // namespace

core::Result<core::Json> ClaimRequestBody(std::span<const uint8_t> claimKey) {
  if (claimKey.size() != kClaimKeySize) {
    return core::Error::New(fmt::format("klucz odbioru parowania: {} bajtów zamiast {}", claimKey.size(),
                                        kClaimKeySize));
  }
  core::Json j = core::Json::object();
  j["claim_key"] = proto::B64(claimKey);
  return j;
}

core::Result<core::UUID> PhoneClient::Register(const core::Context& ctx, std::string_view session,
                                               std::string_view name, std::span<const uint8_t> signPriv,
                                               std::span<const uint8_t> dhPub) const {
  // wire signs with these keys, so a mismatched or short key fails here, before any request.
  const Keys keys{core::SecretBytes(signPriv.data(), signPriv.size()), core::Bytes(dhPub.begin(), dhPub.end())};
  auto body = keys.wire();
  if (!body.ok()) return body.error();
  (*body)["name"] = std::string(name);
  core::UUID id;
  if (auto err = c_.Do(ctx, "POST", "/v1/devices/phone", session, &*body, IDInto(id, "rejestracja", "device_id"))) {
    return err;
  }
  return id;
}

core::Result<core::UUID> PhoneClient::Claim(const core::Context& ctx, std::string_view deviceToken,
                                            const core::UUID& pairingID, std::span<const uint8_t> claimKey) const {
  auto body = ClaimRequestBody(claimKey);
  if (!body.ok()) return body.error();
  core::UUID link;
  const std::string path = "/v1/pairings/" + pairingID.String() + "/claim";
  if (auto err = c_.Do(ctx, "POST", path, deviceToken, &*body, IDInto(link, "odbiór parowania", "link_id"))) {
    return err;
  }
  return link;
}

}  // namespace qmh::cloud
