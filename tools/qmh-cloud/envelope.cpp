/*
 * Reads and writes the signalling messages. ParseInbound accepts any JSON object with a string "t"
 * and takes id, to, link and data without judging them, marking a UUID member that is present but
 * unusable so callers can tell it from an absent one. Each builder starts its object with "t" and
 * adds members in a fixed order. The tests compare exact text, so the output keeps insertion
 * order.
 */
#include "envelope.h"

namespace qmh::clouddev {

namespace {

// A UUID member: absent (nullopt, not bad), valid, or present but unusable (bad).
void ReadID(const core::Json& obj, std::string_view key, std::optional<core::UUID>& out, bool& bad) {
  const core::Json* m = core::FindMember(obj, key);
  // A null member counts as absent, not bad: {"to":null} sets neither `to` nor toBad.
  if (m == nullptr || m->is_null()) return;
  if (m->is_string()) {
    // A string that does not parse as a UUID, and any non-string such as "link":5, both fall
    // through to bad.
    if (auto u = core::UUID::Parse(m->get<std::string>()); u.ok()) {
      out = *u;
      return;
    }
  }
  bad = true;
}

core::Json Start(std::string_view t) {
  core::Json j = core::Json::object();
  j["t"] = std::string(t);
  return j;
}

void AddID(core::Json& j, const std::optional<core::Json>& id) {
  // Only a string or number id is echoed, so an object id leaves the answer without "id".
  if (id && (id->is_string() || id->is_number())) j["id"] = *id;
}

}  // namespace

std::optional<Inbound> ParseInbound(std::string_view text) {
  auto doc = core::ParseJson(text);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  const core::Json* t = core::FindMember(*doc, "t");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  Inbound in;
  in.t = t->get<std::string>();
  // The id is kept whatever its JSON type; AddID decides later whether it can be echoed.
  if (const core::Json* id = core::FindMember(*doc, "id"); id != nullptr && !id->is_null()) in.id = *id;
  ReadID(*doc, "to", in.to, in.toBad);
  ReadID(*doc, "link", in.link, in.linkBad);
  // data is kept as given, whatever its JSON type.
  if (const core::Json* d = core::FindMember(*doc, "data"); d != nullptr) in.data = *d;
  return in;
}

std::string HelloMsg(const std::vector<PeerState>& peers) {
  core::Json j = Start("hello");
  core::Json list = core::Json::array();
  for (const auto& p : peers) {
    core::Json e = core::Json::object();
    e["id"] = p.id.String();
    e["online"] = p.online;
    list.push_back(std::move(e));
  }
  j["peers"] = std::move(list);
  return core::DumpJson(j);
}

std::string PresenceMsg(const core::UUID& from, bool online) {
  core::Json j = Start("presence");
  j["from"] = from.String();
  j["online"] = online;
  return core::DumpJson(j);
}

std::string PongMsg(const std::optional<core::Json>& id) {
  core::Json j = Start("pong");
  AddID(j, id);
  return core::DumpJson(j);
}

std::string ErrorMsg(std::string_view code, const std::optional<core::Json>& id) {
  core::Json j = Start("error");
  AddID(j, id);
  j["code"] = std::string(code);
  return core::DumpJson(j);
}

std::string PakeMsg(const core::UUID& from, const core::UUID& link, const std::optional<core::Json>& data) {
  core::Json j = Start("pake");
  j["from"] = from.String();
  j["link"] = link.String();
  if (data) j["data"] = *data;
  return core::DumpJson(j);
}

std::string SignalMsg(const core::UUID& from, std::string_view ip, const std::optional<core::Json>& data) {
  core::Json j = Start("signal");
  j["from"] = from.String();
  j["ip"] = std::string(ip);
  if (data) j["data"] = *data;
  return core::DumpJson(j);
}

std::string LinkMsg(std::string_view t, const core::UUID& from, const core::UUID& link,
                    const std::optional<core::Json>& data) {
  core::Json j = Start(t);
  j["from"] = from.String();
  j["link"] = link.String();
  if (data) j["data"] = *data;
  return core::DumpJson(j);
}

}  // namespace qmh::clouddev
