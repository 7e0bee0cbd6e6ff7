/*
 * Turns the service's reply bodies into records, and a refused request into a core::Error that
 * carries an APIError. Each public Decode function hands a small lambda to Decode, which parses
 * the body, insists on one JSON object and runs the lambda over an ObjectReader. Links and peers
 * nested in lists go through from_json, which runs the same kind of reader and throws its error
 * text. MakeAPIError builds on DecodeErrorBody and ParseRetryAfter, and AsAPIError and IsCode read
 * its detail back.
 */
#include "cloud/replies.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <stdexcept>

#include "core/json.h"

namespace qmh::cloud {

// Found by the JSON library when a Link or Peer is read as a member or list element.
void from_json(const core::Json& j, Peer& p);
void from_json(const core::Json& j, Link& l);

namespace {

// Nested records, reached through ObjectReader for lists and members; a failure is
// thrown here and turned into the reader's error by the enclosing field().
void ReadObject(const core::Json& j, const char* what) {
  if (!j.is_object()) throw std::runtime_error(fmt::format("{}: not a JSON object", what));
}

// Parse failures and reader errors are both wrapped with the reply's name, so the caller sees
// which reply broke. The read callback is a plain function pointer; the captureless lambdas below
// convert to it.
template <class T>
core::Result<T> Decode(std::string_view body, const char* what,
                       void (*read)(core::ObjectReader&, T&)) {
  auto doc = core::ParseJson(body);
  if (!doc.ok()) return core::Error::Wrap(fmt::format("odpowiedź usługi ({})", what), doc.error());
  if (!doc->is_object()) {
    return core::Error::New(fmt::format("odpowiedź usługi ({}): to nie jest obiekt JSON", what));
  }
  // Members the body leaves out keep their defaults, such as a nil UUID or an empty text.
  T out{};
  core::ObjectReader r(*doc);
  read(r, out);
  if (!r.error().ok()) return core::Error::Wrap(fmt::format("odpowiedź usługi ({})", what), r.error());
  return out;
}

// Built only after a successful decode whose key value came out empty. An absent member and an
// empty one leave the same field, so both end up here.
core::Error Missing(const char* what, const char* member) {
  return core::Error::New(fmt::format("odpowiedź usługi ({}): brak \"{}\"", what, member));
}

// Absent members keep their defaults, so a link without "peer" still decodes, with online false.
void ReadPeer(core::ObjectReader& r, Peer& p) {
  r.field("id", p.id)
      .field("kind", p.kind)
      .field("name", p.name)
      .field("sign_pub", p.signPub)
      .field("dh_pub", p.dhPub)
      .field("dh_sig", p.dhSig)
      .field("online", p.online);
}

void ReadLink(core::ObjectReader& r, Link& l) {
  r.field("link_id", l.linkID).field("state", l.state).field("created_at", l.createdAt).field("peer", l.peer);
}

// Shared by both from_json overloads. from_json has no return value, so the reader's error can
// only leave as an exception carrying its text.
template <class T>
void ReadNested(const core::Json& j, T& out, const char* what, void (*read)(core::ObjectReader&, T&)) {
  ReadObject(j, what);
  core::ObjectReader r(j);
  read(r, out);
  if (!r.error().ok()) throw std::runtime_error(r.error().text());
}

}  // namespace

void from_json(const core::Json& j, Peer& p) { ReadNested(j, p, "peer", ReadPeer); }
void from_json(const core::Json& j, Link& l) { ReadNested(j, l, "link", ReadLink); }

core::Result<TokenReply> DecodeTokenReply(std::string_view body) {
  // The emptiness check runs only on success, so a parse or type error is returned unchanged.
  auto r = Decode<TokenReply>(body, "token", [](core::ObjectReader& o, TokenReply& t) { o.field("token", t.token); });
  if (r.ok() && r->token.empty()) return Missing("token", "token");
  return r;
}

core::Result<ChallengeReply> DecodeChallengeReply(std::string_view body) {
  auto r = Decode<ChallengeReply>(body, "challenge",
                                  [](core::ObjectReader& o, ChallengeReply& c) { o.field("nonce", c.nonce); });
  // Signing a fixed message would prove nothing: an empty nonce is refused.
  if (r.ok() && r->nonce.empty()) return Missing("challenge", "nonce");
  return r;
}

core::Result<DeviceTokenReply> DecodeDeviceTokenReply(std::string_view body) {
  auto r = Decode<DeviceTokenReply>(body, "device token", [](core::ObjectReader& o, DeviceTokenReply& t) {
    o.field("token", t.token).field("expires_at", t.expiresAt);
  });
  if (r.ok() && r->token.empty()) return Missing("device token", "token");
  return r;
}

core::Result<RegistrationReply> DecodeRegistrationReply(std::string_view body) {
  auto r = Decode<RegistrationReply>(body, "registration", [](core::ObjectReader& o, RegistrationReply& x) {
    o.field("device_id", x.deviceID);
  });
  // A nil UUID fails whether the member was absent or sent as all zeros.
  if (r.ok() && r->deviceID.IsNil()) return Missing("registration", "device_id");
  return r;
}

core::Result<PairingReply> DecodePairingReply(std::string_view body) {
  auto r = Decode<PairingReply>(body, "pairing", [](core::ObjectReader& o, PairingReply& p) {
    o.field("pairing_id", p.pairingID).field("expires_at", p.expiresAt);
  });
  if (r.ok() && r->pairingID.IsNil()) return Missing("pairing", "pairing_id");
  return r;
}

core::Result<LinksReply> DecodeLinksReply(std::string_view body) {
  // No emptiness check here: an empty or null list of links is a valid answer.
  return Decode<LinksReply>(body, "links", [](core::ObjectReader& o, LinksReply& l) { o.field("links", l.links); });
}

core::Result<Account> DecodeAccount(std::string_view body) {
  return Decode<Account>(body, "account", [](core::ObjectReader& o, Account& a) {
    o.field("id", a.id)
        .field("email", a.email)
        .field("first_name", a.firstName)
        .field("last_name", a.lastName)
        .field("lang", a.lang);
  });
}

core::Result<TurnCreds> DecodeTurnCreds(std::string_view body) {
  return Decode<TurnCreds>(body, "turn", [](core::ObjectReader& o, TurnCreds& t) {
    o.field("urls", t.urls).field("username", t.username).field("credential", t.credential).field("ttl", t.ttl);
  });
}

core::Result<ErrorBody> DecodeErrorBody(std::string_view body) {
  return Decode<ErrorBody>(body, "error", [](core::ObjectReader& o, ErrorBody& e) {
    o.field("error", e.error).field("message", e.message);
  });
}

// Trace: "  120" skips two blanks and reads 1, 2, 0 to give 120. "-5" stops at '-' with no digits
// and gives 0. The bound is checked after every digit, so n cannot overflow int64: once it passes
// 2147483647 the result is 0.
std::chrono::seconds ParseRetryAfter(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  int64_t n = 0;
  std::size_t digits = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i, ++digits) {
    n = n * 10 + (value[i] - '0');
    if (n > std::numeric_limits<int32_t>::max()) return std::chrono::seconds(0);
  }
  return std::chrono::seconds(digits == 0 ? 0 : n);
}

core::Error MakeAPIError(int status, std::string_view body, std::string_view retryAfter) {
  APIError e;
  e.status = status;
  // Code and message are copied only when the whole body decodes. {"error":7} fails as a type
  // error, so both stay empty and Text() gives "503 : ".
  if (auto eb = DecodeErrorBody(body); eb.ok()) {
    e.code = std::move(eb->error);
    e.message = std::move(eb->message);
  }
  e.retryAfter = ParseRetryAfter(retryAfter);
  // Text is built before e is moved into the error's detail.
  std::string text = e.Text();
  return core::Error::WithDetail(std::move(text), std::move(e));
}

std::string APIError::Text() const { return fmt::format("{} {}: {}", status, code, message); }

const APIError* AsAPIError(const core::Error& err) { return err.As<APIError>(); }

bool IsCode(const core::Error& err, std::string_view code) {
  const APIError* e = AsAPIError(err);
  // The match is exact, so an APIError with no code matches an empty code.
  return e != nullptr && e->code == code;
}

}  // namespace qmh::cloud
