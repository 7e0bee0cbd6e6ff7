/*
 * Reads and writes the signalling envelope and its pake and link_pending payloads. Each decoder
 * runs an ObjectReader over small wrapper types whose from_json throws on the wrong JSON type. The
 * wrapper values are moved into the record only after the reader reports no error, so a failed
 * decode returns no partly filled record. Msg.data stays raw JSON text until DecodePendingData or
 * DecodePakeMsg parses it on its own.
 */
#include "cloud/signal.h"

#include <stdexcept>

namespace qmh::cloud {

namespace {

// A whole number; a fraction or a text is a type error, as for any other member.
struct WholeNumber {
  int64_t v = 0;
};
void from_json(const core::Json& j, WholeNumber& n) {
  if (!j.is_number_integer()) throw std::runtime_error("not a whole number");
  // is_number_integer also holds for unsigned values. A value above INT64_MAX, such as
  // 18446744073709551615, would not fit get<int64_t>, so it is refused here.
  if (j.is_number_unsigned() && j.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    throw std::runtime_error("number out of range");
  }
  n.v = j.get<int64_t>();
}

// A UUID member that may be absent; present, it must be a UUID.
struct OptUUID {
  std::optional<core::UUID> v;
};
// When the member is absent, v stays empty (a missing "online" decodes as nullopt). Text that is
// not a UUID fails in get<core::UUID>.
void from_json(const core::Json& j, OptUUID& u) { u.v = j.get<core::UUID>(); }

struct OptBool {
  std::optional<bool> v;
};
void from_json(const core::Json& j, OptBool& b) {
  if (!j.is_boolean()) throw std::runtime_error("not a boolean");
  b.v = j.get<bool>();
}

// A text member; numbers and the like are type errors (nlohmann would also take them
// as errors, but say so plainly).
struct Text {
  std::string v;
};
void from_json(const core::Json& j, Text& t) {
  if (!j.is_string()) throw std::runtime_error("not a string");
  t.v = j.get<std::string>();
}

}  // namespace

// Declared in qmh::cloud next to PeerPresence, so the reader finds it for the vector<PeerPresence>
// of "peers".
void from_json(const core::Json& j, PeerPresence& p);
void from_json(const core::Json& j, PeerPresence& p) {
  if (!j.is_object()) throw std::runtime_error("peer: not a JSON object");
  core::ObjectReader r(j);
  OptBool online;
  r.field("id", p.id).field("online", online);
  if (!r.error().ok()) throw std::runtime_error(r.error().text());
  // An absent "online" inside a peer entry reads as offline.
  p.online = online.v.value_or(false);
}

core::Result<Msg> DecodeMsg(std::string_view text) {
  auto doc = core::ParseJson(text);
  // A parse error is returned as is, without the "komunikat" prefix that reader errors get.
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return core::Error::New("komunikat: to nie jest obiekt JSON");
  Msg m;
  Text t, id, ip, code;
  OptUUID from, to, link;
  OptBool online;
  core::ObjectReader r(*doc);
  r.field("t", t)
      .field("id", id)
      .field("from", from)
      .field("to", to)
      .field("link", link)
      .field("data", m.data)
      .field("online", online)
      .field("ip", ip)
      .field("code", code)
      .field("peers", m.peers);
  if (!r.error().ok()) return core::Error::Wrap("komunikat", r.error());
  m.t = std::move(t.v);
  m.id = std::move(id.v);
  m.from = from.v;
  m.to = to.v;
  m.link = link.v;
  m.online = online.v;
  m.ip = std::move(ip.v);
  m.code = std::move(code.v);
  return m;
}

std::string EncodeMsg(const Msg& m) {
  core::ObjectWriter w;
  w.field("t", m.t);
  // id, ip and code are left out when empty, while t is always written: a bare ping encodes as
  // {"t":"ping"}.
  w.field("id", m.id, true);
  if (m.from) w.field("from", *m.from);
  if (m.to) w.field("to", *m.to);
  if (m.link) w.field("link", *m.link);
  w.raw("data", m.data);
  if (m.online) w.field("online", *m.online);
  w.field("ip", m.ip, true);
  w.field("code", m.code, true);
  if (!m.peers.empty()) {
    core::Json peers = core::Json::array();
    // Each entry is rebuilt with just its id and online flag.
    for (const auto& p : m.peers) peers.push_back(core::Json{{"id", p.id}, {"online", p.online}});
    w.field("peers", peers);
  }
  return core::DumpJson(w.take());
}

namespace {

// The payload as a JSON object; `null` reads as an empty one.
core::Result<core::Json> payload(const core::RawJSON& data, const char* what) {
  // Absent data fails, while the text "null" reads as an empty object and leaves the record with
  // its defaults, step 0 included.
  if (data.empty()) return core::Error::New(std::string(what) + ": brak danych");
  auto doc = core::ParseJson(data.text);
  if (!doc.ok()) return core::Error::Wrap(what, doc.error());
  if (doc->is_null()) return core::Json::object();
  if (!doc->is_object()) return core::Error::New(std::string(what) + ": to nie jest obiekt JSON");
  return std::move(doc).value();
}

}  // namespace

core::Result<PendingData> DecodePendingData(const core::RawJSON& data) {
  auto doc = payload(data, "link_pending");
  if (!doc.ok()) return doc.error();
  PendingData p;
  Text name, signPub, dhPub, dhSig;
  core::ObjectReader r(*doc);
  r.field("pairing_id", p.pairingID)
      .field("name", name)
      .field("sign_pub", signPub)
      .field("dh_pub", dhPub)
      .field("dh_sig", dhSig);
  if (!r.error().ok()) return core::Error::Wrap("link_pending", r.error());
  p.name = std::move(name.v);
  p.signPub = std::move(signPub.v);
  p.dhPub = std::move(dhPub.v);
  p.dhSig = std::move(dhSig.v);
  return p;
}

core::Result<PakeMsg> DecodePakeMsg(const core::RawJSON& data) {
  auto doc = payload(data, "pake");
  if (!doc.ok()) return doc.error();
  PakeMsg p;
  WholeNumber step, retry;
  Text a, b, c, err;
  OptBool ok;
  core::ObjectReader r(*doc);
  r.field("step", step).field("a", a).field("b", b).field("c", c).field("err", err).field("retry_after", retry).field(
      "ok", ok);
  if (!r.error().ok()) return core::Error::Wrap("pake", r.error());
  p.step = step.v;
  p.a = std::move(a.v);
  p.b = std::move(b.v);
  p.c = std::move(c.v);
  p.err = std::move(err.v);
  p.retryAfter = retry.v;
  // An absent "ok" counts as false.
  p.ok = ok.v.value_or(false);
  return p;
}

core::RawJSON EncodePakeMsg(const PakeMsg& p) {
  core::ObjectWriter w;
  // step is written even when 0. Members after it appear in this order and only when non-empty or
  // non-zero, e.g. {"step":2,"err":"locked","retry_after":899}.
  w.field("step", p.step);
  w.field("a", p.a, true);
  w.field("b", p.b, true);
  w.field("c", p.c, true);
  w.field("err", p.err, true);
  w.field("retry_after", p.retryAfter, true);
  w.field("ok", p.ok, true);
  return core::RawJSON{core::DumpJson(w.take())};
}

}  // namespace qmh::cloud
