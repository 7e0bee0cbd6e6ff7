/*
 * A client for the cloud service's HTTP and WebSocket API. New parses the base once and builds a
 * TLS context when the base needs one, keeping either the result or the reason it failed. Each
 * endpoint method builds a JSON body and calls Do, which makes one round trip, turns a status of
 * 300 or more into an API error and passes a success body to a decoder that fills a local result.
 * DeviceToken and ApproveLink first fetch a challenge nonce and sign it in a second request.
 * DialWS opens the service's WebSocket with the same base and TLS context.
 */
#include "cloud/client.h"

#include <fmt/format.h>

#include "cloud/replies.h"
#include "cloud/transport.h"
#include "cloud/url.h"
#include "proto/proto.h"

namespace qmh::cloud {

const core::Error kTimeout = core::Error::New("przekroczono czas oczekiwania na usługę");
const core::Error kConnClosed = core::Error::New("połączenie WebSocket zamknięte");

// Built by New and not changed afterwards. When err is set, every request returns it without
// touching the network.
struct Client::State {
  std::string base;
  Options opts;
  BaseURL url;
  std::shared_ptr<ssl_ctx_st> tls;
  core::Error err;  // why the base cannot be used
};

namespace {

using core::Json;

// A body whose values are all texts, in the order given.
Json Body(std::initializer_list<std::pair<const char*, std::string_view>> members) {
  // Every value is stored as a JSON string; an empty view becomes "" rather than being left out.
  Json j = Json::object();
  for (const auto& [k, v] : members) j[k] = std::string(v);
  return j;
}

// Do with a reply decoded by `decode` into `out`.
template <class T>
Client::ReplyDecoder Into(T& out, core::Result<T> (*decode)(std::string_view)) {
  // The decoder holds `out` by reference, so `out` must live until Do returns. Each caller keeps
  // it local and reads it only when Do reports no error. On a decode failure `out` is left
  // untouched.
  return [&out, decode](std::string_view body) -> core::Error {
    auto r = decode(body);
    if (!r.ok()) return r.error();
    out = std::move(*r);
    return {};
  };
}

}  // namespace

Client Client::New(std::string_view base, Options opts) {
  auto s = std::make_shared<State>();
  // The trimmed text is what base() and WSURL() return.
  s->base = TrimBase(base);
  s->opts = opts;
  // New itself never fails. A parse or TLS failure is stored and surfaces on the first request.
  if (auto u = ParseBase(s->base); !u.ok()) {
    s->err = u.error();
  } else {
    s->url = std::move(*u);
    // Only TLS bases get a context; a plain base leaves tls null and passes null to RoundTrip.
    if (s->url.tls) {
      if (auto t = detail::NewTLSContext(); t.ok()) {
        s->tls = std::move(*t);
      } else {
        s->err = t.error();
      }
    }
  }
  return Client(std::move(s));
}

const std::string& Client::base() const { return s_->base; }

std::string Client::WSURL() const { return WSURLFor(s_->base); }

core::Error Client::Do(const core::Context& ctx, std::string_view method, std::string_view path,
                       std::string_view token, const Json* request, const ReplyDecoder& reply) const {
  if (!s_->err.ok()) return s_->err;
  // The endpoint path is appended to the base's path prefix; for example a prefix "/api" and
  // "/v1/turn" give "/api/v1/turn".
  detail::HTTPRequest req{method, s_->url.prefix + std::string(path), token, std::nullopt};
  // Without a request there is no body, as for GET, DELETE and the link challenge.
  if (request != nullptr) req.body = core::DumpJson(*request);
  // Each round trip is bounded by opts.timeout, and the reply is capped at kMaxReplyBody.
  auto rep = detail::RoundTrip(ctx, s_->url, s_->tls.get(), req, s_->opts.timeout, kMaxReplyBody);
  if (!rep.ok()) return rep.error();
  // Redirects count as failures too. The API error carries the status, the body and any
  // retry-after value.
  if (rep->status >= 300) return MakeAPIError(rep->status, rep->body, rep->retryAfter);
  // A null decoder means success ignores the body.
  if (reply) return reply(rep->body);
  return {};
}

core::Error Client::Register(const core::Context& ctx, std::string_view firstName, std::string_view lastName,
                             std::string_view email, std::string_view password, std::string_view lang) const {
  const Json body = Body({{"first_name", firstName},
                          {"last_name", lastName},
                          {"email", email},
                          {"password", password},
                          {"lang", lang}});
  // An empty token sends no authorization, as for every account call made before a session exists.
  return Do(ctx, "POST", "/v1/account/register", "", &body, nullptr);
}

core::Result<std::string> Client::Verify(const core::Context& ctx, std::string_view email, std::string_view code,
                                         std::string_view password) const {
  const Json body = Body({{"email", email}, {"code", code}, {"password", password}});
  TokenReply out;
  // The error converts to true when set, so the token is returned only after a successful decode.
  if (auto err = Do(ctx, "POST", "/v1/account/verify", "", &body, Into(out, DecodeTokenReply))) return err;
  return std::move(out.token);
}

core::Result<std::string> Client::Login(const core::Context& ctx, std::string_view email,
                                        std::string_view password) const {
  const Json body = Body({{"email", email}, {"password", password}});
  TokenReply out;
  if (auto err = Do(ctx, "POST", "/v1/account/login", "", &body, Into(out, DecodeTokenReply))) return err;
  return std::move(out.token);
}

core::Error Client::Resend(const core::Context& ctx, std::string_view email, std::string_view lang) const {
  const Json body = Body({{"email", email}, {"lang", lang}});
  return Do(ctx, "POST", "/v1/account/resend", "", &body, nullptr);
}

core::Error Client::ResetRequest(const core::Context& ctx, std::string_view email) const {
  const Json body = Body({{"email", email}});
  return Do(ctx, "POST", "/v1/account/password-reset/request", "", &body, nullptr);
}

core::Error Client::ResetConfirm(const core::Context& ctx, std::string_view email, std::string_view code,
                                 std::string_view newPassword) const {
  const Json body = Body({{"email", email}, {"code", code}, {"new_password", newPassword}});
  return Do(ctx, "POST", "/v1/account/password-reset/confirm", "", &body, nullptr);
}

core::Result<cloud::Account> Client::Account(const core::Context& ctx, std::string_view session) const {
  cloud::Account out;
  if (auto err = Do(ctx, "GET", "/v1/account", session, nullptr, Into(out, DecodeAccount))) return err;
  return out;
}

core::Result<core::UUID> Client::RegisterPC(const core::Context& ctx, std::string_view session,
                                            std::string_view name, std::span<const uint8_t> signPriv,
                                            std::span<const uint8_t> dhPub) const {
  // The signing key is copied into SecretBytes. wire() builds the key part of the body and can
  // fail before any request; the name is added to its result.
  const Keys keys{core::SecretBytes(signPriv.data(), signPriv.size()), core::Bytes(dhPub.begin(), dhPub.end())};
  auto body = keys.wire();
  if (!body.ok()) return body.error();
  (*body)["name"] = std::string(name);
  RegistrationReply out;
  if (auto err = Do(ctx, "POST", "/v1/devices/pc", session, &*body, Into(out, DecodeRegistrationReply))) return err;
  return out.deviceID;
}

core::Error Client::RenameDevice(const core::Context& ctx, std::string_view deviceToken, std::string_view name,
                                 const core::UUID& deviceID) const {
  const Json body = Body({{"name", name}});
  return Do(ctx, "PATCH", "/v1/devices/" + deviceID.String(), deviceToken, &body, nullptr);
}

core::Result<DeviceTokenReply> Client::DeviceToken(const core::Context& ctx, std::span<const uint8_t> signPriv,
                                                   const core::UUID& deviceID) const {
  const std::string id = deviceID.String();
  const Json challenge = Body({{"device_id", id}});
  ChallengeReply nonce;
  // If the challenge fails, no token request is made.
  if (auto err = Do(ctx, "POST", "/v1/auth/challenge", "", &challenge, Into(nonce, DecodeChallengeReply))) {
    return err;
  }
  auto body = TokenRequestBody(signPriv, deviceID, nonce.nonce);
  if (!body.ok()) return body.error();
  DeviceTokenReply out;
  if (auto err = Do(ctx, "POST", "/v1/auth/token", "", &*body, Into(out, DecodeDeviceTokenReply))) return err;
  return out;
}

core::Result<PairingReply> Client::CreatePairing(const core::Context& ctx, std::string_view deviceToken,
                                                 std::span<const uint8_t> secretHash) const {
  // The size is checked before any network use; a 31-byte hash gives an error naming 31.
  if (secretHash.size() != 32) {
    return core::Error::New(fmt::format("skrót sekretu parowania: {} bajtów zamiast 32", secretHash.size()));
  }
  const Json body = Body({{"secret_hash", proto::B64(secretHash)}});
  PairingReply out;
  if (auto err = Do(ctx, "POST", "/v1/pairings", deviceToken, &body, Into(out, DecodePairingReply))) return err;
  return out;
}

core::Error Client::ApproveLink(const core::Context& ctx, std::string_view deviceToken,
                                std::span<const uint8_t> phoneSignPub, const core::UUID& linkID,
                                const core::UUID& pairingID, std::span<const uint8_t> signPriv) const {
  // The challenge and the approval share the link's path, and the challenge is sent with the token
  // but no body.
  const std::string base = "/v1/links/" + linkID.String();
  ChallengeReply nonce;
  if (auto err = Do(ctx, "POST", base + "/challenge", deviceToken, nullptr, Into(nonce, DecodeChallengeReply))) {
    return err;
  }
  auto body = ApproveRequestBody(signPriv, linkID, pairingID, phoneSignPub, nonce.nonce);
  if (!body.ok()) return body.error();
  return Do(ctx, "POST", base + "/approve", deviceToken, &*body, nullptr);
}

core::Error Client::DeleteLink(const core::Context& ctx, std::string_view deviceToken,
                               const core::UUID& linkID) const {
  return Do(ctx, "DELETE", "/v1/links/" + linkID.String(), deviceToken, nullptr, nullptr);
}

core::Result<std::vector<Link>> Client::Links(const core::Context& ctx, std::string_view deviceToken) const {
  LinksReply out;
  if (auto err = Do(ctx, "GET", "/v1/links", deviceToken, nullptr, Into(out, DecodeLinksReply))) return err;
  return std::move(out.links);
}

core::Result<TurnCreds> Client::Turn(const core::Context& ctx, std::string_view deviceToken) const {
  TurnCreds out;
  if (auto err = Do(ctx, "GET", "/v1/turn", deviceToken, nullptr, Into(out, DecodeTurnCreds))) return err;
  return out;
}

core::Result<std::unique_ptr<WSConn>> Client::DialWS(const core::Context& ctx, std::string_view deviceToken) const {
  if (!s_->err.ok()) return s_->err;
  // Do is not used here, so the setup error is checked directly first.
  return detail::DialWebSocket(ctx, s_->url, s_->tls.get(), s_->url.prefix + "/v1/ws?v=1", deviceToken);
}

}  // namespace qmh::cloud
