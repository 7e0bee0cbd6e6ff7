/*
 * Serves the service's HTTP API and the logic behind its signalling WebSocket. Handle splits the
 * target and hides /test/ routes unless the test API is on and the peer is on loopback. It then
 * applies injected faults, answers plain requests to /v1/ws with an error, and otherwise
 * dispatches through a static route table. Each handler reads a JSON Body and calls the accounts,
 * devices or links store, returning a Result<Json> that becomes a 200 reply or, through
 * ErrorReply, an error reply. WebSocket admission, attach, detach and inbound messages go through
 * the hub, which answers pings and relays pake and signal messages between linked devices. The
 * clock is the given one plus an atomic skew that TestClock advances and Snapshot and Restore
 * carry.
 */
#include "service.h"

#include <fmt/format.h>

#include "body.h"
#include "core/log.h"
#include "duration.h"
#include "failure.h"

namespace qmh::clouddev {

// The per-request view passed to every route handler. It holds the request by reference, so it is
// valid only while the handler runs; params hold the matched segments in pattern order.
struct Service::Call {
  const HttpRequest& req;
  std::vector<std::string> params;  // the path segments that matched "{}"

  // Parses the request body again on each call, so each handler calls it once and keeps the
  // result.
  core::Result<Body> body() const { return Body::Parse(req.body); }
};

namespace {

using core::Json;

// The `{}` reply body of handlers that have nothing to return.
Json Empty() { return Json::object(); }

HttpReply JsonReply(int status, const Json& j) { return HttpReply{status, core::DumpJson(j), {}}; }

// Splits at the first '?'. "/v1/ws?v=1" gives "/v1/ws" and "v=1"; a target with no '?' gives the
// whole target and an empty query.
std::pair<std::string_view, std::string_view> SplitTarget(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {target, {}};
  return {target.substr(0, q), target.substr(q + 1)};
}

// Splits on every '/' and keeps empty segments. "/v1/links/" gives "", "v1", "links", "": the `<=`
// bound lets a trailing slash yield the last empty segment, and the break ends the loop at the
// final piece. An empty path gives one empty segment.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Matches `path` against `pattern`, collecting the "{}" segments.
bool Match(std::string_view pattern, std::string_view path, std::vector<std::string>& params) {
  const auto want = Segments(pattern);
  const auto got = Segments(path);
  // Segment counts must agree, so "/v1/links/" (four segments) does not match "/v1/links" (three).
  if (want.size() != got.size()) return false;
  std::vector<std::string> found;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "{}") {
      // A "{}" never matches an empty segment, so "/v1/links//approve" is refused rather than
      // passing an empty id to a handler.
      if (got[i].empty()) return false;
      found.emplace_back(got[i]);
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  // The caller's params are written only on a full match, so a failed try leaves them untouched.
  params = std::move(found);
  return true;
}

// The token of "Bearer TOKEN" (scheme in any letter case); empty otherwise.
std::string_view BearerToken(std::string_view header) {
  constexpr std::string_view kScheme = "bearer ";
  // Using `<=` means a header that is only "Bearer " with nothing after it yields an empty token.
  if (header.size() <= kScheme.size()) return {};
  // Compares after ASCII lowercasing, so "Bearer x", "BEARER x" and "bearer x" all pass; any other
  // scheme gives empty.
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return {};
  }
  std::string_view t = header.substr(kScheme.size());
  while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  // Only spaces are trimmed: "Bearer   abc " gives "abc". An empty result is still passed on to
  // the store lookups.
  return t;
}

// Matches whole &-separated pairs exactly, with no decoding: "a=b&v=1" has "v=1", but "v=10" or
// "v=1&" followed by "v=2" is judged pair by pair. substr(0, npos) takes the rest when no '&' is
// left.
bool QueryHas(std::string_view query, std::string_view pair) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    if (query.substr(0, amp) == pair) return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// Builds the body {"error": code, "message": message} with the failure's status and copies its
// retry delay onto the reply.
HttpReply FailureReply(const Failure& f) {
  Json j = Json::object();
  j["error"] = f.code;
  j["message"] = f.message;
  HttpReply r = JsonReply(f.status, j);
  r.retryAfter = f.retryAfter;
  return r;
}

}  // namespace

// A Failure inside the error keeps its own status and code. Any other error is logged and answered
// as a 500 "internal", so its text never reaches the caller.
HttpReply ErrorReply(const core::Error& err) {
  if (const Failure* f = AsFailure(err)) return FailureReply(*f);
  core::Logf("błąd usługi: {}", err);
  return FailureReply(Failure{500, "internal", "błąd wewnętrzny usługi", {}});
}

namespace {

// Fills in the defaults; the service's clock is the given one plus the test skew.
ServiceOptions WithDefaults(ServiceOptions o, const std::shared_ptr<std::atomic<int64_t>>& skew) {
  NowFn base = o.now ? std::move(o.now) : SystemNow();
  o.now = [base = std::move(base), skew] {
    return base() + std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(skew->load()));
  };
  if (!o.mail) o.mail = [](const Mailed& m) { core::Logf("mail {} code {}", m.email, m.code); };
  return o;
}

}  // namespace

// The stores are built from opts_ after WithDefaults has run, so they all read the same skewed
// clock. links_ is built on devices_.
Service::Service(ServiceOptions opts)
    : opts_(WithDefaults(std::move(opts), skew_)),
      accounts_(AccountsOptions{opts_.now, opts_.cost, opts_.mail}),
      devices_(DevicesOptions{opts_.now, opts_.tokenTTL}),
      links_(devices_, opts_.now) {
  // TURN is optional; without it the Turn route answers 503 turn_unavailable.
  if (opts_.turn) turn_.emplace(opts_.turn->urls, opts_.turn->secret);
}

// Captures every store plus the current skew, the same parts Restore puts back.
ServiceState Service::Snapshot() {
  ServiceState s;
  s.accounts = accounts_.Export();
  s.devices = devices_.Export();
  s.links = links_.Export();
  s.clockAdvance = std::chrono::nanoseconds(skew_->load());
  return s;
}

void Service::Restore(const ServiceState& s) {
  // The clock first: the stores judge expiry by it.
  skew_->store(s.clockAdvance.count());
  accounts_.Import(s.accounts);
  devices_.Import(s.devices);
  links_.Import(s.links);
}

// Built once on first use; static local initialisation is thread-safe in C++. Dispatch takes the
// first entry whose pattern and method both match, so "/v1/devices/pc" is listed before the PATCH
// pattern "/v1/devices/{}".
const std::vector<Service::Route>& Service::Routes() {
  static const std::vector<Route> routes = {
      {"POST", "/v1/account/register", &Service::Register},
      {"POST", "/v1/account/verify", &Service::Verify},
      {"POST", "/v1/account/resend", &Service::Resend},
      {"POST", "/v1/account/login", &Service::Login},
      {"POST", "/v1/account/password-reset/request", &Service::ResetRequest},
      {"POST", "/v1/account/password-reset/confirm", &Service::ResetConfirm},
      {"GET", "/v1/account", &Service::GetAccount},
      {"POST", "/v1/devices/pc", &Service::RegisterPC},
      {"POST", "/v1/devices/phone", &Service::RegisterPhone},
      {"PATCH", "/v1/devices/{}", &Service::RenameDevice},
      {"POST", "/v1/auth/challenge", &Service::AuthChallenge},
      {"POST", "/v1/auth/token", &Service::AuthToken},
      {"POST", "/v1/pairings", &Service::CreatePairing},
      {"POST", "/v1/pairings/{}/claim", &Service::ClaimPairing},
      {"POST", "/v1/links/{}/challenge", &Service::LinkChallenge},
      {"POST", "/v1/links/{}/approve", &Service::ApproveLink},
      {"DELETE", "/v1/links/{}", &Service::DeleteLink},
      {"GET", "/v1/links", &Service::ListLinks},
      {"GET", "/v1/turn", &Service::Turn},
      {"POST", "/test/mail", &Service::TestMail},
      {"POST", "/test/fail", &Service::TestFail},
      {"POST", "/test/ws/drop", &Service::TestDrop},
      {"POST", "/test/ws/silence", &Service::TestSilence},
      {"POST", "/test/ws/send", &Service::TestSend},
      {"POST", "/test/token-ttl", &Service::TestTokenTTL},
      {"POST", "/test/clock", &Service::TestClock},
  };
  return routes;
}

HttpReply Service::Handle(const HttpRequest& req) {
  const auto [path, query] = SplitTarget(req.target);
  // substr on a path shorter than six characters just returns the shorter string, so this never
  // throws.
  const bool testRoad = path.substr(0, 6) == "/test/";
  // A test route that is off, or called from a non-loopback peer, answers the same 404 as an
  // unknown path.
  if (testRoad && (!opts_.testAPI || !req.peerLoopback)) return ErrorReply(NotFound("nieznana ścieżka"));
  if (!testRoad) {
    // Injected faults apply to every non-test path before routing, so even an unknown path can be
    // made to fail. Test routes are never subject to them, so /test/fail itself always works.
    if (auto f = faults_.Take(req.method, path)) return FailureReply(*f);
  }
  // A request to /v1/ws that reaches Handle gets 405 for any method but GET and 426 for GET.
  if (path == "/v1/ws") {
    if (req.method != "GET") return ErrorReply(Fail(405, "method_not_allowed", "dozwolona metoda: GET"));
    return ErrorReply(Fail(426, "upgrade_required", "ta ścieżka przyjmuje tylko WebSocket"));
  }
  return Dispatch(req, path);
}

// A path that matches a pattern under another method sets pathKnown, which turns the final 404
// into 405. For example, GET /v1/links/abc matches only the DELETE pattern and gets 405. A
// handler's Json becomes a 200 reply, and its error goes through ErrorReply.
HttpReply Service::Dispatch(const HttpRequest& req, std::string_view path) {
  bool pathKnown = false;
  for (const Route& r : Routes()) {
    std::vector<std::string> params;
    if (!Match(r.pattern, path, params)) continue;
    pathKnown = true;
    if (req.method != r.method) continue;
    const Call call{req, std::move(params)};
    auto out = (this->*r.handler)(call);
    if (!out.ok()) return ErrorReply(out.error());
    return JsonReply(200, *out);
  }
  if (pathKnown) return ErrorReply(Fail(405, "method_not_allowed", "metoda niedozwolona dla tej ścieżki"));
  return ErrorReply(NotFound("nieznana ścieżka"));
}

// Ignores the query, so "/v1/ws?v=1" counts as the WebSocket target.
bool Service::IsWSTarget(std::string_view target) { return SplitTarget(target).first == "/v1/ws"; }

// The checks run in order: an injected fault (taken before anything else is checked), then the
// method, then the exact query pair "v=1", then the bearer token looked up as a device token. The
// result is either the admitted device or the reply that refuses the upgrade.
std::variant<Device, HttpReply> Service::AdmitWS(const HttpRequest& req) {
  const auto [path, query] = SplitTarget(req.target);
  if (auto f = faults_.Take(req.method, path)) return FailureReply(*f);
  if (req.method != "GET") return ErrorReply(Fail(405, "method_not_allowed", "dozwolona metoda: GET"));
  if (!QueryHas(query, "v=1")) return ErrorReply(Fail(400, "unsupported_version", "obsługiwana wersja: v=1"));
  auto d = devices_.ByToken(BearerToken(req.authorization));
  if (!d.ok()) return ErrorReply(d.error());
  return std::move(*d);
}

// Hands the hub the ids of the device's account, which the hub uses for its peer and presence
// messages. The returned connection number is what Detach and OnMessage later pass back.
uint64_t Service::Attach(const Device& device, std::string ip, std::shared_ptr<Peer> peer) {
  std::vector<core::UUID> peers;
  for (const Device& d : devices_.OfAccount(device.account)) peers.push_back(d.id);
  return hub_.Attach(device.id, device.account, std::move(ip), std::move(peer), peers);
}

void Service::Detach(const core::UUID& device, uint64_t conn) { hub_.Detach(device, conn); }

// Closes with kCloseGoingAway; the stop test sees this as close code 1001.
void Service::CloseAll() { hub_.CloseAll(kCloseGoingAway, "service stopping"); }

void Service::ForgetConnections() { hub_.Clear(); }

void Service::OnMessage(const core::UUID& device, uint64_t conn, std::string_view text) {
  // Text over kMaxWSMessage, or text from a connection the hub does not accept, is dropped with no
  // answer. Unparsable text and unknown types are also ignored.
  if (text.size() > kMaxWSMessage || !hub_.Accepts(device, conn)) return;
  auto in = ParseInbound(text);
  if (!in) return;
  if (in->t == "ping") {
    // The pong echoes the ping's id, so a client can pair replies with requests.
    hub_.Send(device, PongMsg(in->id));
  } else if (in->t == "pake" || in->t == "signal") {
    Relay(device, *in);
  }
}

// Every refusal goes back to the sender as an error message carrying the inbound id. It is
// bad_message for a missing or malformed target or link, not_linked when the links store finds no
// link, too_big, or offline.
void Service::Relay(const core::UUID& from, const Inbound& in) {
  auto answer = [&](std::string_view code) { hub_.Send(from, ErrorMsg(code, in.id)); };
  if (!in.to || in.toBad || in.linkBad) return answer("bad_message");
  const bool signal = in.t == "signal";
  const auto link = links_.Between(from, *in.to, in.link, signal);
  if (!link) return answer("not_linked");
  // A signal gains the sender's IP as the hub recorded it (empty if none); a pake message gains
  // the link found between the two devices.
  const std::string out = signal ? SignalMsg(from, hub_.IP(from).value_or(""), in.data)
                                 : PakeMsg(from, *link, in.data);
  // The receiver's client closes on anything longer, so it is not sent at all.
  if (out.size() > kMaxWSMessage) return answer("too_big");
  // Send returns false when the target has no open connection, which the sender learns as offline.
  if (!hub_.Send(*in.to, out)) answer("offline");
}

// Accounts are authenticated by session tokens and devices by device tokens, each read from the
// same Authorization header.
core::Result<AccountInfo> Service::SessionOf(const Call& c) const {
  return accounts_.BySession(BearerToken(c.req.authorization));
}

core::Result<Device> Service::DeviceOf(const Call& c) const {
  return devices_.ByToken(BearerToken(c.req.authorization));
}

// Describes a link from self's side. The peer's name and keys appear only if that device still
// exists, online comes from the hub, and state is "active" or "pending".
core::Json Service::LinkJson(const LinkInfo& l, const core::UUID& self) const {
  const core::UUID peerID = l.Peer(self);
  Json peer = Json::object();
  peer["id"] = peerID.String();
  if (auto d = devices_.Get(peerID)) {
    peer["kind"] = d->kind;
    peer["name"] = d->name;
    peer["sign_pub"] = d->signPub;
    peer["dh_pub"] = d->dhPub;
    peer["dh_sig"] = d->dhSig;
  }
  peer["online"] = hub_.Online(peerID);
  Json j = Json::object();
  j["link_id"] = l.id.String();
  j["state"] = l.active ? "active" : "pending";
  j["created_at"] = Rfc3339(l.created);
  j["peer"] = std::move(peer);
  return j;
}

// Accounts.

core::Result<Json> Service::Register(const Call& c) {
  // Every field is read before any error is returned, so the error reported is the first bad one
  // in the order first, last, email, password, lang.
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto first = b->Text("first_name");
  auto last = b->Text("last_name");
  auto email = b->Text("email");
  auto password = b->Text("password");
  auto lang = b->Text("lang");
  for (const auto* r : {&first, &last, &email, &password, &lang}) {
    if (!r->ok()) return r->error();
  }
  if (auto err = accounts_.Register(*first, *last, *email, *password, *lang)) return err;
  return Empty();
}

core::Result<Json> Service::Verify(const Call& c) {
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto email = b->Text("email");
  auto code = b->Text("code");
  auto password = b->Text("password");
  for (const auto* r : {&email, &code, &password}) {
    if (!r->ok()) return r->error();
  }
  auto token = accounts_.Verify(*email, *code, *password);
  if (!token.ok()) return token.error();
  Json j = Json::object();
  j["token"] = *token;
  return j;
}

core::Result<Json> Service::Resend(const Call& c) {
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto email = b->Text("email");
  if (!email.ok()) return email.error();
  // lang is optional and defaults to the empty string.
  auto lang = b->TextOr("lang", "");
  if (!lang.ok()) return lang.error();
  if (auto err = accounts_.Resend(*email, *lang)) return err;
  return Empty();
}

core::Result<Json> Service::Login(const Call& c) {
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto email = b->Text("email");
  auto password = b->Text("password");
  for (const auto* r : {&email, &password}) {
    if (!r->ok()) return r->error();
  }
  auto token = accounts_.Login(*email, *password);
  if (!token.ok()) return token.error();
  Json j = Json::object();
  j["token"] = *token;
  return j;
}

core::Result<Json> Service::ResetRequest(const Call& c) {
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto email = b->Text("email");
  if (!email.ok()) return email.error();
  if (auto err = accounts_.ResetRequest(*email)) return err;
  return Empty();
}

core::Result<Json> Service::ResetConfirm(const Call& c) {
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto email = b->Text("email");
  auto code = b->Text("code");
  auto password = b->Text("new_password");
  for (const auto* r : {&email, &code, &password}) {
    if (!r->ok()) return r->error();
  }
  if (auto err = accounts_.ResetConfirm(*email, *code, *password)) return err;
  return Empty();
}

core::Result<Json> Service::GetAccount(const Call& c) {
  // Needs a session token; a device token does not pass here.
  auto a = SessionOf(c);
  if (!a.ok()) return a.error();
  Json j = Json::object();
  j["id"] = a->id.String();
  j["email"] = a->email;
  j["first_name"] = a->firstName;
  j["last_name"] = a->lastName;
  j["lang"] = a->lang;
  return j;
}

// Devices and tokens.

core::Result<Json> Service::RegisterPC(const Call& c) { return RegisterDevice(c, "pc"); }
core::Result<Json> Service::RegisterPhone(const Call& c) { return RegisterDevice(c, "phone"); }

// Needs a session token. kind comes from the route ("pc" or "phone"), and the reply carries the
// new device_id.
core::Result<Json> Service::RegisterDevice(const Call& c, std::string_view kind) {
  auto a = SessionOf(c);
  if (!a.ok()) return a.error();
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto signPub = b->Text("sign_pub");
  auto dhPub = b->Text("dh_pub");
  auto dhSig = b->Text("dh_sig");
  auto name = b->Text("name");
  for (const auto* r : {&signPub, &dhPub, &dhSig, &name}) {
    if (!r->ok()) return r->error();
  }
  auto id = devices_.Register(a->id, kind, *name, *signPub, *dhPub, *dhSig);
  if (!id.ok()) return id.error();
  Json j = Json::object();
  j["device_id"] = id->String();
  return j;
}

core::Result<Json> Service::RenameDevice(const Call& c) {
  auto d = DeviceOf(c);
  if (!d.ok()) return d.error();
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto name = b->Text("name");
  if (!name.ok()) return name.error();
  // params[0] is the target id from the path; the devices store decides whether the calling device
  // may rename it.
  if (auto err = devices_.Rename(*d, c.params[0], *name)) return err;
  return Empty();
}

// Needs no token: it is the first half of device login, and AuthToken then takes the nonce with a
// signature over it.
core::Result<Json> Service::AuthChallenge(const Call& c) {
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto id = b->Text("device_id");
  if (!id.ok()) return id.error();
  auto nonce = devices_.Challenge(*id);
  if (!nonce.ok()) return nonce.error();
  Json j = Json::object();
  j["nonce"] = *nonce;
  return j;
}

core::Result<Json> Service::AuthToken(const Call& c) {
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto id = b->Text("device_id");
  auto nonce = b->Text("nonce");
  auto sig = b->Text("sig");
  for (const auto* r : {&id, &nonce, &sig}) {
    if (!r->ok()) return r->error();
  }
  auto t = devices_.Token(*id, *nonce, *sig);
  if (!t.ok()) return t.error();
  Json j = Json::object();
  j["token"] = t->token;
  // The expiry is written in RFC 3339 form from the store's token record.
  j["expires_at"] = Rfc3339(t->expires);
  return j;
}

// Pairings and links.

core::Result<Json> Service::CreatePairing(const Call& c) {
  auto d = DeviceOf(c);
  if (!d.ok()) return d.error();
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto hash = b->Text("secret_hash");
  if (!hash.ok()) return hash.error();
  // The PC stores only a hash of the claim secret; ClaimPairing later presents the key itself.
  auto p = links_.CreatePairing(*d, *hash);
  if (!p.ok()) return p.error();
  Json j = Json::object();
  j["pairing_id"] = p->id.String();
  j["expires_at"] = Rfc3339(p->expires);
  return j;
}

core::Result<Json> Service::ClaimPairing(const Call& c) {
  auto d = DeviceOf(c);
  if (!d.ok()) return d.error();
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto key = b->Text("claim_key");
  if (!key.ok()) return key.error();
  auto claimed = links_.Claim(*d, c.params[0], *key);
  if (!claimed.ok()) return claimed.error();
  const LinkInfo& l = claimed->link;
  // The PC is told only when the store sets notify. Its link_pending message carries the claiming
  // device's name and keys, and the claimer gets the link id.
  if (claimed->notify) {
    Json data = Json::object();
    data["pairing_id"] = l.pairing.String();
    data["name"] = d->name;
    data["sign_pub"] = d->signPub;
    data["dh_pub"] = d->dhPub;
    data["dh_sig"] = d->dhSig;
    hub_.Send(l.pc, LinkMsg("link_pending", d->id, l.id, data));
  }
  Json j = Json::object();
  j["link_id"] = l.id.String();
  return j;
}

core::Result<Json> Service::LinkChallenge(const Call& c) {
  auto d = DeviceOf(c);
  if (!d.ok()) return d.error();
  auto nonce = links_.Challenge(*d, c.params[0]);
  if (!nonce.ok()) return nonce.error();
  Json j = Json::object();
  j["nonce"] = *nonce;
  return j;
}

core::Result<Json> Service::ApproveLink(const Call& c) {
  auto d = DeviceOf(c);
  if (!d.ok()) return d.error();
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto nonce = b->Text("nonce");
  auto sig = b->Text("sig");
  for (const auto* r : {&nonce, &sig}) {
    if (!r->ok()) return r->error();
  }
  auto l = links_.Approve(*d, c.params[0], *nonce, *sig);
  if (!l.ok()) return l.error();
  // Announces the approval to the link's phone as coming from its PC.
  hub_.Send(l->phone, LinkMsg("link_active", l->pc, l->id));
  return Empty();
}

core::Result<Json> Service::DeleteLink(const Call& c) {
  auto d = DeviceOf(c);
  if (!d.ok()) return d.error();
  auto l = links_.Delete(*d, c.params[0]);
  if (!l.ok()) return l.error();
  // Tells the caller's peer on the link that the link is gone. A repeated delete fails in the
  // store with not_found and sends nothing.
  hub_.Send(l->Peer(d->id), LinkMsg("link_revoked", d->id, l->id));
  return Empty();
}

core::Result<Json> Service::ListLinks(const Call& c) {
  auto d = DeviceOf(c);
  if (!d.ok()) return d.error();
  Json list = Json::array();
  // Each link is described from the calling device's side.
  for (const LinkInfo& l : links_.Of(d->id)) list.push_back(LinkJson(l, d->id));
  Json j = Json::object();
  j["links"] = std::move(list);
  return j;
}

core::Result<Json> Service::Turn(const Call& c) {
  auto d = DeviceOf(c);
  if (!d.ok()) return d.error();
  if (!turn_) return Fail(503, "turn_unavailable", "usługa nie ma serwera TURN");
  // The grant is issued for the calling device at the service's skewed time.
  const TurnGrant g = turn_->Grant(d->id, opts_.now());
  Json j = Json::object();
  j["urls"] = g.urls;
  j["username"] = g.username;
  j["credential"] = g.credential;
  j["ttl"] = g.ttl;
  return j;
}

// Test control.

core::Result<Json> Service::TestMail(const Call& c) {
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto email = b->Text("email");
  if (!email.ok()) return email.error();
  auto m = accounts_.LastMail(*email);
  if (!m) return NotFound("na ten adres nie wysłano kodu");
  Json j = Json::object();
  j["email"] = m->email;
  j["code"] = m->code;
  j["purpose"] = m->purpose;
  j["sent_at"] = Rfc3339(m->sentAt);
  return j;
}

core::Result<Json> Service::TestFail(const Call& c) {
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto path = b->Text("path");
  auto count = b->Int("count");
  auto status = b->Int("status");
  auto method = b->TextOr("method", "");
  auto retry = b->IntOr("retry_after", 0);
  auto code = b->TextOr("error", "injected");
  auto message = b->TextOr("message", "injected failure");
  // Text fields are checked before numbers, so a bad "path" is reported before a bad "count".
  for (const auto* r : {&path, &method, &code, &message}) {
    if (!r->ok()) return r->error();
  }
  for (const auto* r : {&count, &status, &retry}) {
    if (!r->ok()) return r->error();
  }
  // The bounds are checked before the casts to int, so the casts cannot overflow; count 0 is
  // accepted.
  if (*status < 300 || *status > 599) return BadRequest("\"status\" musi być od 300 do 599");
  if (*count < 0 || *count > 1'000'000) return BadRequest("\"count\" musi być od 0 do 1000000");
  if (*retry < 0 || *retry > 86'400) return BadRequest("\"retry_after\" musi być od 0 do 86400");
  faults_.Add(FaultRule{*method, *path, static_cast<int>(*count),
                        Failure{static_cast<int>(*status), *code, *message, std::chrono::seconds(*retry)}});
  return Empty();
}

core::Result<core::UUID> Service::deviceOfBody(const Call& c) {
  auto b = c.body();
  if (!b.ok()) return b.error();
  return deviceOfBody(*b);
}

// device_id must pass CanonicalID, or the request gets a 400 naming the field.
core::Result<core::UUID> Service::deviceOfBody(const Body& b) {
  auto id = b.Text("device_id");
  if (!id.ok()) return id.error();
  auto u = CanonicalID(*id);
  if (!u) return BadRequest("\"device_id\": to nie jest UUID");
  return *u;
}

core::Result<Json> Service::TestDrop(const Call& c) {
  auto u = deviceOfBody(c);
  if (!u.ok()) return u.error();
  // The hub reports false when the device has no connection, which becomes 404.
  if (!hub_.Drop(*u)) return NotFound("urządzenie nie ma połączenia");
  return Empty();
}

core::Result<Json> Service::TestSilence(const Call& c) {
  auto u = deviceOfBody(c);
  if (!u.ok()) return u.error();
  // After this the device's connection gets no replies; the drop and silence test sees its ping go
  // unanswered.
  if (!hub_.Silence(*u)) return NotFound("urządzenie nie ma połączenia");
  return Empty();
}

core::Result<Json> Service::TestSend(const Call& c) {
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto u = deviceOfBody(*b);
  if (!u.ok()) return u.error();
  auto msg = b->Value("message");
  if (!msg.ok()) return msg.error();
  // A string goes out as its content: that is how a test hands over text that is no
  // JSON, or JSON the service could never write.
  std::string text = msg->is_string() ? msg->get<std::string>() : core::DumpJson(*msg);
  if (!hub_.Send(*u, std::move(text))) return NotFound("urządzenie nie ma połączenia");
  return Empty();
}

// Accepts a ParseDuration string. A negative ttl is refused, while zero is allowed. With
// expire_existing, tokens already issued are expired too, and the reply echoes the ttl in
// FormatDuration form.
core::Result<Json> Service::TestTokenTTL(const Call& c) {
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto text = b->Text("ttl");
  if (!text.ok()) return text.error();
  auto expire = b->BoolOr("expire_existing", false);
  if (!expire.ok()) return expire.error();
  auto ttl = ParseDuration(*text);
  if (!ttl.ok()) return BadRequest("\"ttl\": " + ttl.error().text());
  if (ttl->count() < 0) return BadRequest("\"ttl\" nie może być ujemny");
  devices_.SetTokenTTL(*ttl);
  if (*expire) devices_.ExpireTokens();
  Json j = Json::object();
  j["ttl"] = FormatDuration(*ttl);
  return j;
}

core::Result<Json> Service::TestClock(const Call& c) {
  auto b = c.body();
  if (!b.ok()) return b.error();
  auto text = b->Text("advance");
  if (!text.ok()) return text.error();
  auto d = ParseDuration(*text);
  if (!d.ok()) return BadRequest("\"advance\": " + d.error().text());
  // The clock moves only forward, so expiries already judged stay judged.
  if (d->count() < 0) return BadRequest("\"advance\": czas nie cofa się");
  // The second check compares the skew against the limit minus the advance, so skew plus advance
  // is never computed and cannot overflow. With the limit L and a skew of L − 1s, advancing 2s is
  // refused and advancing 1s reaches exactly L.
  if (*d > kMaxClockAdvance ||
      skew_->load() > std::chrono::nanoseconds(kMaxClockAdvance).count() - d->count()) {
    return BadRequest("\"advance\": za daleko");
  }
  skew_->fetch_add(d->count());
  Json j = Json::object();
  // Replies with the new service time as every store now sees it.
  j["now"] = Rfc3339(opts_.now());
  return j;
}

}  // namespace qmh::clouddev
