/*
 * Turns a ServiceState into indented JSON text and back. EncodeState writes a version, the clock
 * advance and one array per collection, with sessions and device tokens produced alongside the
 * accounts and devices that own them. DecodeState checks the version and clock advance, then reads
 * accounts, sessions, devices, device tokens and links in that order. A shared Known record
 * gathers account ids and device kinds so each later array can reject references to entries not
 * yet read. Each element is read through a Record that keeps only its first problem, and the first
 * problem found ends the whole decode.
 */
#include "state.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "checks.h"
#include "cloud/keys.h"
#include "core/json.h"
#include "core/time.h"
#include "duration.h"
#include "proto/proto.h"

namespace qmh::clouddev {

namespace {

using core::Json;

constexpr std::size_t kTokenKeySize = 32;  // SHA-256
// Decoding checks only that the hash text starts with this prefix; the rest is kept unchanged.
constexpr std::string_view kHashPrefix = "$argon2id$";

// Writes the raw 32-byte key as Base64 text; TokenKey reverses this and insists on exactly 32
// bytes.
std::string KeyText(std::string_view tokenKey) {
  return proto::B64({reinterpret_cast<const uint8_t*>(tokenKey.data()), tokenKey.size()});
}

// The members of one record, each required. After the first problem every read answers
// an empty value and the problem, naming the record and member, is kept.
class Record {
 public:
  // obj_ is held by reference, so the Json must outlive the Record. A non-object fails at once,
  // after which every Get returns null and every read returns an empty value.
  Record(const Json& obj, std::string where) : obj_(obj), where_(std::move(where)) {
    if (!obj_.is_object()) Fail("", "not an object");
  }

  std::string Text(const char* key) {
    const Json* m = Get(key);
    if (m == nullptr) return {};
    if (!m->is_string()) {
      Fail(key, "not a string");
      return {};
    }
    return m->get<std::string>();
  }
  // Returns false both when the member is missing and when it is not a boolean, so callers must
  // check error() rather than the value.
  bool Bool(const char* key) {
    const Json* m = Get(key);
    if (m == nullptr) return false;
    if (!m->is_boolean()) Fail(key, "not a boolean");
    return m->is_boolean() && m->get<bool>();
  }
  // The early return stops an empty string left by a failed Text from reaching CanonicalID.
  core::UUID ID(const char* key) {
    const std::string t = Text(key);
    if (!err_.ok()) return {};
    auto id = CanonicalID(t);
    if (!id) Fail(key, "not a UUID");
    return id.value_or(core::UUID());
  }
  SysTime Time(const char* key) {
    const std::string t = Text(key);
    if (!err_.ok()) return {};
    auto parsed = core::Time::Parse(t);
    if (!parsed.ok()) {
      Fail(key, parsed.error().text());
      return {};
    }
    return parsed->ToSystem();
  }
  // A token key: Base64url of a SHA-256 in the file, its raw bytes in memory.
  std::string TokenKey(const char* key) {
    const std::string t = Text(key);
    if (!err_.ok()) return {};
    auto b = proto::UnB64(t);
    // Text that decodes but yields, say, 31 or 33 bytes is rejected the same way as text that is
    // not Base64.
    if (!b.ok() || b->size() != kTokenKeySize) {
      Fail(key, "not Base64url of 32 bytes");
      return {};
    }
    return std::string(b->begin(), b->end());
  }

  // Only the first failure is kept. With where_ "accounts[2]" and key "email" the message is
  // "accounts[2].email: missing"; an empty key gives "accounts[2]: not an object".
  void Fail(std::string_view key, std::string_view why) {
    if (!err_.ok()) return;
    err_ = core::Error::New(key.empty() ? fmt::format("{}: {}", where_, why)
                                        : fmt::format("{}.{}: {}", where_, key, why));
  }
  const core::Error& error() const { return err_; }

 private:
  // Missing members fail here, so the typed readers need not check presence themselves.
  const Json* Get(const char* key) {
    if (!err_.ok()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end()) {
      Fail(key, "missing");
      return nullptr;
    }
    return &*it;
  }

  const Json& obj_;
  std::string where_;
  core::Error err_;
};

// sessions is a second output because the root stores them under their own key; it is replaced,
// not appended to.
Json EncodeAccounts(const AccountsState& s, Json& sessions) {
  Json out = Json::array();
  for (const SavedAccount& a : s.accounts) {
    out.push_back(Json{{"id", a.info.id.String()},
                       {"email", a.info.email},
                       {"first_name", a.info.firstName},
                       {"last_name", a.info.lastName},
                       {"lang", a.info.lang},
                       {"password_hash", a.hash},
                       {"confirmed", a.verified}});
  }
  sessions = Json::array();
  for (const SavedSession& sess : s.sessions) {
    sessions.push_back(Json{{"token_sha256", KeyText(sess.tokenKey)},
                            {"account", sess.account.String()},
                            {"expires_at", Rfc3339(sess.expires)}});
  }
  return out;
}

Json EncodeDevices(const DevicesState& s, Json& tokens) {
  Json out = Json::array();
  for (const Device& d : s.devices) {
    // signKey is not written; DecodeDevices derives it again from sign_pub, dh_pub and dh_sig.
    out.push_back(Json{{"id", d.id.String()},
                       {"account", d.account.String()},
                       {"kind", d.kind},
                       {"name", d.name},
                       {"sign_pub", d.signPub},
                       {"dh_pub", d.dhPub},
                       {"dh_sig", d.dhSig},
                       {"created_at", Rfc3339(d.created)}});
  }
  tokens = Json::array();
  for (const SavedToken& t : s.tokens) {
    tokens.push_back(Json{{"token_sha256", KeyText(t.tokenKey)},
                          {"device", t.device.String()},
                          {"expires_at", Rfc3339(t.expires)}});
  }
  return out;
}

Json EncodeLinks(const std::vector<LinkInfo>& links) {
  Json out = Json::array();
  for (const LinkInfo& l : links) {
    // DecodeLinks accepts only these two state strings.
    out.push_back(Json{{"id", l.id.String()},
                       {"pc", l.pc.String()},
                       {"phone", l.phone.String()},
                       {"pairing_id", l.pairing.String()},
                       {"state", l.active ? "active" : "pending"},
                       {"created_at", Rfc3339(l.created)}});
  }
  return out;
}

// What the later records may refer to.
struct Known {
  // Filled by DecodeAccounts; sessions and devices must name one of these.
  std::set<core::UUID> accounts;
  // Kind per device id, so links can check that pc and phone each name a device of the right kind.
  std::map<core::UUID, std::string> deviceKinds;
};

// Reads every element of the array `key` of `root` with `read`; the first problem.
template <class Fn>
core::Error EachOf(const Json& root, const char* key, Fn read) {
  // Stops at the first bad element. Earlier elements have already been passed to read, so the
  // output may hold a partial list when an error is returned.
  auto it = root.find(key);
  if (it == root.end()) return core::Error::New(fmt::format("{}: missing", key));
  if (!it->is_array()) return core::Error::New(fmt::format("{}: not an array", key));
  for (std::size_t i = 0; i < it->size(); ++i) {
    Record r((*it)[i], fmt::format("{}[{}]", key, i));
    read(r);
    if (!r.error().ok()) return r.error();
  }
  return {};
}

core::Error DecodeAccounts(const Json& root, AccountsState& out, Known& known) {
  // Duplicate e-mails are judged by EmailKey, not by the raw text.
  std::set<std::string> emails;
  if (auto err = EachOf(root, "accounts", [&](Record& r) {
        SavedAccount a;
        a.info.id = r.ID("id");
        a.info.email = r.Text("email");
        a.info.firstName = r.Text("first_name");
        a.info.lastName = r.Text("last_name");
        a.info.lang = r.Text("lang");
        a.hash = r.Text("password_hash");
        a.verified = r.Bool("confirmed");
        // A failed read leaves empty values, so the content checks below run only when every
        // member was read.
        if (!r.error().ok()) return;
        if (!ValidEmail(a.info.email)) return r.Fail("email", "not an e-mail address");
        if (a.hash.rfind(kHashPrefix, 0) != 0) return r.Fail("password_hash", "not an Argon2id hash");
        if (!known.accounts.insert(a.info.id).second) return r.Fail("id", "listed twice");
        if (!emails.insert(EmailKey(a.info.email)).second) return r.Fail("email", "listed twice");
        out.accounts.push_back(std::move(a));
      })) {
    return err;
  }
  // Sessions are read only after all accounts, so a session may name an account listed anywhere in
  // the array.
  return EachOf(root, "sessions", [&](Record& r) {
    SavedSession s;
    s.tokenKey = r.TokenKey("token_sha256");
    s.account = r.ID("account");
    s.expires = r.Time("expires_at");
    if (!r.error().ok()) return;
    if (known.accounts.count(s.account) == 0) return r.Fail("account", "no such account");
    out.sessions.push_back(std::move(s));
  });
}

core::Error DecodeDevices(const Json& root, DevicesState& out, Known& known) {
  if (auto err = EachOf(root, "devices", [&](Record& r) {
        Device d;
        d.id = r.ID("id");
        d.account = r.ID("account");
        d.kind = r.Text("kind");
        d.name = r.Text("name");
        d.signPub = r.Text("sign_pub");
        d.dhPub = r.Text("dh_pub");
        d.dhSig = r.Text("dh_sig");
        d.created = r.Time("created_at");
        if (!r.error().ok()) return;
        // Devices may name only accounts already decoded, which is why DecodeState runs
        // DecodeAccounts first.
        if (known.accounts.count(d.account) == 0) return r.Fail("account", "no such account");
        if (d.kind != "pc" && d.kind != "phone") return r.Fail("kind", "neither \"pc\" nor \"phone\"");
        // Any key failure is reported under sign_pub, even if dh_pub or dh_sig caused it.
        auto keys = cloud::VerifyWireKeys(d.signPub, d.dhPub, d.dhSig);
        if (!keys.ok()) return r.Fail("sign_pub", keys.error().text());
        d.signKey = std::move(keys->signPub);
        // Duplicate ids are detected only after the keys verify, so a device with bad keys reports
        // the key problem first.
        if (!known.deviceKinds.emplace(d.id, d.kind).second) return r.Fail("id", "listed twice");
        out.devices.push_back(std::move(d));
      })) {
    return err;
  }
  return EachOf(root, "device_tokens", [&](Record& r) {
    SavedToken t;
    t.tokenKey = r.TokenKey("token_sha256");
    t.device = r.ID("device");
    t.expires = r.Time("expires_at");
    if (!r.error().ok()) return;
    // A token may name a device of either kind.
    if (known.deviceKinds.count(t.device) == 0) return r.Fail("device", "no such device");
    out.tokens.push_back(std::move(t));
  });
}

core::Error DecodeLinks(const Json& root, std::vector<LinkInfo>& out, const Known& known) {
  std::set<core::UUID> ids;
  // An unknown id gives an empty kind, which matches neither "pc" nor "phone", so one comparison
  // covers both an absent device and one of the wrong kind.
  auto kindOf = [&](const core::UUID& id) {
    auto it = known.deviceKinds.find(id);
    return it == known.deviceKinds.end() ? std::string() : it->second;
  };
  return EachOf(root, "links", [&](Record& r) {
    LinkInfo l;
    l.id = r.ID("id");
    l.pc = r.ID("pc");
    l.phone = r.ID("phone");
    l.pairing = r.ID("pairing_id");
    const std::string state = r.Text("state");
    l.created = r.Time("created_at");
    if (!r.error().ok()) return;
    if (kindOf(l.pc) != "pc") return r.Fail("pc", "no such computer");
    if (kindOf(l.phone) != "phone") return r.Fail("phone", "no such phone");
    if (state != "pending" && state != "active") return r.Fail("state", "neither \"pending\" nor \"active\"");
    // Any value other than "active" here is "pending", since the line above rejected everything
    // else.
    l.active = state == "active";
    if (!ids.insert(l.id).second) return r.Fail("id", "listed twice");
    out.push_back(std::move(l));
  });
}

}  // namespace

std::string EncodeState(const ServiceState& s) {
  // Sessions and tokens come back through out-parameters filled alongside their owners.
  Json sessions, tokens;
  Json accounts = EncodeAccounts(s.accounts, sessions);
  Json devices = EncodeDevices(s.devices, tokens);
  Json root = Json::object();
  // DecodeState rejects any document whose version differs from this.
  root["version"] = kStateVersion;
  root["clock_advance"] = FormatDuration(s.clockAdvance);
  root["accounts"] = std::move(accounts);
  root["sessions"] = std::move(sessions);
  root["devices"] = std::move(devices);
  root["device_tokens"] = std::move(tokens);
  root["links"] = EncodeLinks(s.links);
  return core::DumpJsonIndented(root);
}

core::Result<ServiceState> DecodeState(std::string_view text) {
  auto root = core::ParseJson(text);
  if (!root.ok()) return core::Error::Wrap("not JSON", root.error());
  if (!root->is_object()) return core::Error::New("not a JSON object");
  auto version = root->find("version");
  // A missing, non-integer or different version is rejected before any other member is read.
  if (version == root->end() || !version->is_number_integer() || version->get<int64_t>() != kStateVersion) {
    return core::Error::New(fmt::format("version: not {}", kStateVersion));
  }
  ServiceState s;
  auto advance = root->find("clock_advance");
  if (advance == root->end() || !advance->is_string()) return core::Error::New("clock_advance: missing");
  auto d = ParseDuration(advance->get<std::string>());
  if (!d.ok()) return core::Error::Wrap("clock_advance", d.error());
  // Negative advances and those above kMaxClockAdvance are rejected even when ParseDuration
  // accepts them.
  if (d->count() < 0 || *d > kMaxClockAdvance) return core::Error::New("clock_advance: out of range");
  s.clockAdvance = *d;

  Known known;
  // The order is required: devices check accounts in known, and links check device kinds that
  // DecodeDevices adds.
  if (auto err = DecodeAccounts(*root, s.accounts, known)) return err;
  if (auto err = DecodeDevices(*root, s.devices, known)) return err;
  if (auto err = DecodeLinks(*root, s.links, known)) return err;
  return s;
}

}  // namespace qmh::clouddev
