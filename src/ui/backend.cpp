/*
 * Bridges the tray's pages to the agent over an IPC client: Run keeps dialing and subscribing,
 * turns agent events into page emits and background tasks, and swaps the shared client under a
 * mutex so Call always uses the current link. Page methods are registered by name in bind, most
 * passing a typed argument record straight to one agent method; folder and permission changes
 * first adjust the service's file access through the grant hooks, retrying once through elevation
 * when the agent answers folder_access.
 */
#include "ui/backend.h"

#include <set>
#include <utility>

#include "agent/suggested.h"
#include "core/log.h"
#include "ui/qrpicture.h"

namespace qmh::ui {

using core::Error;
using core::Json;
using core::RawJSON;
using core::Result;
using namespace std::chrono_literals;

namespace {

// The last element of a path: trailing "/" dropped, then what follows the last
// remaining one ("/" itself stays "/"). A backslash is an ordinary character here.
std::string LastElement(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // Only slashes were there, so the original is returned: "/" and "//" come back unchanged.
  if (p.empty()) return std::string(path);
  auto slash = p.rfind('/');
  // Example: "/home/a/docs/" trims to "/home/a/docs" and gives "docs"; a path with no slash comes
  // back whole.
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}


// What the grants part answers when there is no service account to grant to: nothing
// to do, and nothing worth a log line.
constexpr std::string_view kNotInstalled = "usługa nie jest zainstalowana";

bool NotInstalled(const Error& err) {
  // The cause chain is walked so the marker is found however many layers wrap it; matching is by
  // exact text.
  for (Error e = err; e; e = e.cause()) {
    if (e.text() == kNotInstalled) return true;
  }
  return false;
}

Json ParseOrNull(const RawJSON& r) {
  // An empty result and unparseable text both become JSON null, so callers never see a parse
  // error.
  if (r.empty()) return nullptr;
  auto j = core::ParseJson(r.text);
  return j.ok() ? std::move(*j) : Json(nullptr);
}

const Json* Member(const Json& obj, std::string_view key) {
  const Json* m = core::FindMember(obj, key);
  // A member set to null counts as absent, which lets Params and the readers fall back to the
  // default.
  return m != nullptr && !m->is_null() ? m : nullptr;
}

std::string StringMember(const Json& obj, std::string_view key) {
  const Json* m = Member(obj, key);
  return m != nullptr && m->is_string() ? m->get<std::string>() : std::string();
}

// The parts of the agent's status that grants depend on.
struct StatusView {
  std::vector<Backend::FolderIn> folders;
  bool del = false, rename = false, upload = false;
  // Any one of the three permissions means the service needs write access to the shared folders.
  bool write() const { return del || rename || upload; }
};

// Any decoding failure gives the empty view, as when the computer shares nothing.
StatusView DecodeStatus(const Result<RawJSON>& r) {
  if (!r.ok()) return {};
  auto j = core::ParseJson(r->text);
  if (!j.ok() || !j->is_object()) return {};
  StatusView v;
  try {
    // An absent or null folders member leaves the list empty; get_ref throws for a non-array,
    // which the catch below turns into the empty view.
    if (const Json* fs = Member(*j, "folders")) {
      for (const Json& f : fs->get_ref<const Json::array_t&>()) {
        Backend::FolderIn in;
        core::ObjectReader rd(f);
        rd.field("path", in.path).field("read_only", in.readOnly);
        // One bad folder discards the whole view, not just that entry.
        if (rd.error()) return {};
        v.folders.push_back(std::move(in));
      }
    }
    core::ObjectReader rd(*j);
    rd.field("allow_delete", v.del).field("allow_rename", v.rename).field("allow_upload", v.upload);
    if (rd.error()) return {};
  } catch (const std::exception&) {
    return {};
  }
  return v;
}

// The members of one page argument record, sent to the agent in this order and with
// these types; absent members go as their zero value.
enum class Kind { kString, kBool, kInt };
struct Field {
  const char* key;
  Kind kind;
};

Result<RawJSON> Params(const Json& arg, const std::vector<Field>& fields) {
  // A null argument is allowed and yields every field at its zero value; for example, Search with
  // null sends q as "" and limit as 0.
  if (!arg.is_null() && !arg.is_object()) return CodeError(kCodeBadArgs);
  Json out = Json::object();
  for (const Field& f : fields) {
    const Json* m = arg.is_object() ? Member(arg, f.key) : nullptr;
    switch (f.kind) {
      case Kind::kString:
        if (m != nullptr && !m->is_string()) return CodeError(kCodeBadArgs);
        out[f.key] = m != nullptr ? *m : Json("");
        break;
      case Kind::kBool:
        if (m != nullptr && !m->is_boolean()) return CodeError(kCodeBadArgs);
        out[f.key] = m != nullptr ? *m : Json(false);
        break;
      case Kind::kInt:
        // Only integer numbers pass: 3.0 or a numeric string is rejected, not coerced.
        if (m != nullptr && !m->is_number_integer()) return CodeError(kCodeBadArgs);
        out[f.key] = m != nullptr ? *m : Json(0);
        break;
    }
  }
  return RawJSON{core::DumpJson(out)};
}

Result<std::vector<Backend::FolderIn>> FoldersArg(const Json& arg) {
  if (!arg.is_null() && !arg.is_object()) return CodeError(kCodeBadArgs);
  std::vector<Backend::FolderIn> out;
  const Json* fs = arg.is_object() ? Member(arg, "folders") : nullptr;
  // No folders member means an empty list, which SetFolders sends on and for which it withdraws
  // access to every folder now shared.
  if (fs == nullptr) return out;
  if (!fs->is_array()) return CodeError(kCodeBadArgs);
  for (const Json& f : *fs) {
    if (!f.is_object()) return CodeError(kCodeBadArgs);
    Backend::FolderIn in;
    core::ObjectReader rd(f);
    rd.field("path", in.path).field("read_only", in.readOnly);
    if (rd.error()) return CodeError(kCodeBadArgs);
    out.push_back(std::move(in));
  }
  return out;
}

RawJSON FoldersParams(const std::vector<Backend::FolderIn>& folders) {
  Json list = Json::array();
  for (const auto& f : folders) list.push_back(Json{{"path", f.path}, {"read_only", f.readOnly}});
  return RawJSON{core::DumpJson(Json{{"folders", std::move(list)}})};
}

}  // namespace

Error CodeError(std::string code) { return Error::New(std::move(code)); }

// sleep defaults to waiting on the stop context, so a cancel ends a back-off early; a supplied
// sleep replaces it.
Backend::Backend(Options o) : o_(std::move(o)), life_(core::Context::Background()) {
  auto [life, end] = core::Context::WithCancel(core::Context::Background());
  life_ = life;
  endLife_ = end;
  if (!o_.sleep) {
    o_.sleep = [](const core::Context& stop, core::Clock::duration d) { return stop.WaitFor(d); };
  }
  bind();
}

Backend::~Backend() {
  // Cancelling life_ first aborts calls in flight, so the background tasks waited on next can
  // finish; the client is closed last.
  endLife_();
  tasks_.Wait();
  SetCli(nullptr);
}

bool Backend::wait(const core::Context& stop, core::Clock::duration d) {
  return o_.sleep(stop, d) || stop.done();
}

std::shared_ptr<ipc::Client> Backend::current() {
  std::lock_guard lk(mu_);
  return cli_;
}

void Backend::SetCli(std::shared_ptr<ipc::Client> c) {
  std::shared_ptr<ipc::Client> prev;
  {
    std::lock_guard lk(mu_);
    prev = std::exchange(cli_, c);
  }
  // The previous client is closed outside the lock, and not when the same client is set again.
  if (prev && prev != c) prev->Close();
}

void Backend::Run(const core::Context& stop) {
  auto emitLink = [this](bool up) {
    if (o_.emit) o_.emit("qmh:link", Json{{"connected", up}});
  };
  // Each pass dials, subscribes and pumps until the link drops; a failed dial backs off 1s, a
  // refused subscribe 2s or 60s, and a lost link 500ms.
  while (!stop.done()) {
    auto dialed = ipc::Client::Dial(stop, o_.pipe, o_.serviceUid);
    if (!dialed.ok()) {
      SetCli(nullptr);
      emitLink(false);
      if (wait(stop, 1s)) break;
      continue;
    }
    std::shared_ptr<ipc::Client> c = std::move(dialed).value();
    SetCli(c);
    if (Error err = c->Call(stop, "subscribe", RawJSON{}); err) {
      c->Close();
      // Another desktop user set this computer up: the agent will keep refusing us, so
      // ask rarely.
      const ipc::Error* ae = ipc::FindError(err);
      if (wait(stop, ae != nullptr && ae->code == "other_user" ? 60s : 2s)) break;
      continue;
    }
    emitLink(true);
    if (o_.emit) o_.emit("qmh:state", nullptr);
    // The trash sweep starts once per successful subscribe, as a background task.
    if (o_.sweep.sweepTrash) tasks_.Go(o_.sweep.sweepTrash);
    pump(stop, *c);
    SetCli(nullptr);
    emitLink(false);
    if (wait(stop, 500ms)) break;
  }
  SetCli(nullptr);
}

void Backend::pump(const core::Context& stop, ipc::Client& c) {
  auto [ctx, cancel] = core::Context::WithCancel(stop);
  // The client's done signal cancels ctx, so Pop returns when the link closes as well as on stop.
  auto reg = c.Done().OnDone(cancel);
  while (auto ev = c.Events().Pop(ctx)) {
    if (ctx.done()) return;
    handleEvent(*ev);
  }
}

void Backend::handleEvent(const ipc::Event& ev) {
  Json data = ParseOrNull(ev.data);
  if (ev.event == "need_access") {
    std::string path = data.is_object() ? StringMember(data, "path") : std::string();
    // The grant runs as a task so the event loop is not held; SharedPaths inside it makes a
    // further status call on the current client.
    if (path.empty() || !o_.grants.grantReadAccess) return;
    tasks_.Go([this, path] {
      if (Error err = o_.grants.grantReadAccess(path, SharedPaths()); err) {
        core::Logf("dostęp usługi do {}: {}", path, err);
      }
    });
    return;
  }
  // A trashed event with a path starts recycling in the background, then still reaches the pages
  // below, as every event except need_access does.
  if (ev.event == "trashed" && data.is_object() && o_.sweep.recycle) {
    TrashItem item;
    core::ObjectReader rd(data);
    rd.field("path", item.path).field("root", item.root).field("origin", item.origin);
    if (!rd.error() && !item.path.empty()) {
      tasks_.Go([this, item = std::move(item), raw = ev.data] { o_.sweep.recycle(item, raw); });
    }
  }
  if (o_.emit) o_.emit("qmh:" + ev.event, data);
}

Result<RawJSON> Backend::Call(std::string_view method, const RawJSON& params) {
  std::shared_ptr<ipc::Client> c = current();
  if (!c) return CodeError(kCodeNetwork);
  // Each call is bounded both by callLimit and by life_, so destroying the backend cancels it.
  auto [ctx, cancel] = core::Context::WithTimeout(life_, o_.callLimit);
  RawJSON result;
  Error err = c->Call(ctx, method, params, &result);
  cancel();
  if (err) {
    // An agent error reaches the page as its own code; only transport failures are logged and
    // become the network code.
    if (const ipc::Error* ae = ipc::FindError(err)) return CodeError(ae->code);
    core::Logf("backend {}: {}", method, err);
    return CodeError(kCodeNetwork);
  }
  // A call with no result reads as null, so callers can always parse it.
  if (result.empty()) result.text = "null";
  return result;
}

std::vector<std::string> Backend::SharedPaths() {
  std::vector<std::string> out;
  // Any status failure gives an empty list rather than an error.
  for (auto& f : DecodeStatus(Call("status")).folders) out.push_back(std::move(f.path));
  return out;
}

// Paths are compared exactly: Linux file systems tell letter case apart, so two
// spellings are two folders.
Result<Json> Backend::SetFolders(const std::vector<FolderIn>& folders) {
  // Access is granted before the agent is told, and withdrawn only after it has accepted, so the
  // service does not lose access to a folder the agent still shares.
  StatusView cur = DecodeStatus(Call("status"));
  std::set<std::string, std::less<>> current, requested;
  for (const auto& f : cur.folders) current.insert(f.path);
  const bool write = cur.write();

  std::vector<FolderIn> missing;
  for (const auto& f : folders) {
    requested.insert(f.path);
    // Already shared folders are not granted again; a new one that fails goes to the elevation
    // list, read-only unless a write permission is on.
    if (current.count(f.path) != 0 || !o_.grants.setServiceAccess) continue;
    Error err = o_.grants.setServiceAccess(f.path, true, write);
    if (err && !NotInstalled(err)) {
      core::Logf("dostęp do {}: {}", f.path, err);
      missing.push_back({f.path, !write});
    }
  }

  const RawJSON params = FoldersParams(folders);
  Result<RawJSON> r = Call("set_folders", params);
  // Elevation is tried only when the agent refused with folder_access and a local grant had
  // failed; once it succeeds, set_folders is sent once more.
  if (!r.ok() && r.error().text() == "folder_access" && !missing.empty()) {
    Error err = o_.grants.elevateGrant ? o_.grants.elevateGrant(missing) : CodeError("folder_access");
    if (err) {
      core::Logf("zgoda administratora: {}", err);
      return r.error();
    }
    r = Call("set_folders", params);
  }
  if (!r.ok()) return r.error();

  // Folders shared before and no longer requested lose the service's access; failures here are
  // only logged.
  for (const auto& f : cur.folders) {
    if (requested.count(f.path) != 0 || !o_.grants.setServiceAccess) continue;
    Error err = o_.grants.setServiceAccess(f.path, false, false);
    if (err && !NotInstalled(err)) core::Logf("zabranie dostępu do {}: {}", f.path, err);
  }
  return ParseOrNull(*r);
}

Result<Json> Backend::SetPermissions(bool del, bool rename, bool upload) {
  StatusView cur = DecodeStatus(Call("status"));
  const bool write = del || rename || upload;
  // Service access changes only when the need to write flips; for example, turning on upload while
  // all three were off moves every folder to write access.
  if (write != cur.write() && o_.grants.setServiceAccess) {
    std::vector<FolderIn> failed;
    for (const auto& f : cur.folders) {
      Error err = o_.grants.setServiceAccess(f.path, true, write);
      if (err && !NotInstalled(err)) {
        core::Logf("uprawnienia {}: {}", f.path, err);
        failed.push_back({f.path, !write});
      }
    }
    // Elevation is asked for only when adding write access; a failure to drop it is just logged,
    // and the agent is told either way.
    if (!failed.empty() && write && o_.grants.elevateGrant) {
      if (Error err = o_.grants.elevateGrant(failed); err) core::Logf("zgoda administratora: {}", err);
    }
  }
  Json params{{"delete", del}, {"rename", rename}, {"upload", upload}};
  Result<RawJSON> r = Call("set_permissions", RawJSON{core::DumpJson(params)});
  if (!r.ok()) return r.error();
  return Json(nullptr);
}

Result<Json> Backend::NewPairing() {
  Result<RawJSON> r = Call("new_pairing");
  if (!r.ok()) return r.error();
  Json agent = ParseOrNull(*r);
  if (!agent.is_object()) return agent;
  const Json* qr = Member(agent, "qr");
  // Without a usable qr string, or when the picture fails, the agent's record is returned as it
  // is.
  if (qr == nullptr || !qr->is_string() || qr->get_ref<const std::string&>().empty()) return agent;
  Result<std::string> image = QRDataURL(qr->get<std::string>());
  if (!image.ok()) return agent;
  const Json* expires = core::FindMember(agent, "expires_at");
  Json out = Json::object();
  out["qr"] = *qr;
  out["expires_at"] = expires != nullptr ? *expires : Json(nullptr);
  out["image"] = std::move(*image);
  return out;
}

Json Backend::PickFolder() {
  // No picker, a failure and an empty path all give null.
  if (!o_.pick) return nullptr;
  Result<std::string> p = o_.pick();
  if (!p.ok() || p->empty()) return nullptr;
  return Json{{"path", *p}, {"name", LastElement(*p)}};
}

Json Backend::AppInfo() const {
  return Json{{"developer", "Velmora"},
              {"website", "https://velmora.example"},
              {"email", "kontakt@velmora.example"},
              {"version", o_.version}};
}

void Backend::bind() {
  // Methods that pass the page's record to one agent method: `answer` says whether
  // the page gets the agent's result or nothing.
  auto pipe = [this](const char* name, const char* method, std::initializer_list<Field> fields, bool answer) {
    // The field list is copied into the closure, since the initializer list ends with this call;
    // an empty list sends no params at all.
    std::vector<Field> fs(fields);
    bool none = fs.empty();
    methods_[name] = [this, method, fs, none, answer](const Json& arg) -> Result<Json> {
      RawJSON params;
      if (!none) {
        Result<RawJSON> p = Params(arg, fs);
        if (!p.ok()) return p.error();
        params = std::move(*p);
      }
      Result<RawJSON> r = Call(method, params);
      if (!r.ok()) return r.error();
      // With answer false, the agent's result is discarded and the page sees null on success.
      return answer ? ParseOrNull(*r) : Json(nullptr);
    };
  };
  const Kind S = Kind::kString, B = Kind::kBool, I = Kind::kInt;
  pipe("Status", "status", {}, true);
  pipe("Register", "register", {{"first", S}, {"last", S}, {"email", S}, {"password", S}, {"password2", S}}, false);
  pipe("Verify", "verify", {{"code", S}, {"password", S}}, false);
  pipe("Resend", "resend", {}, false);
  pipe("CancelRegistration", "cancel_registration", {}, false);
  pipe("Login", "login", {{"email", S}, {"password", S}}, false);
  pipe("ResetRequest", "reset_request", {{"email", S}}, false);
  pipe("ResetConfirm", "reset_confirm", {{"email", S}, {"code", S}, {"password", S}, {"password2", S}}, false);
  pipe("SetupComputer", "setup_computer", {{"name", S}, {"password", S}}, false);
  pipe("Rename", "rename", {{"name", S}}, false);
  pipe("CancelPairing", "cancel_pairing", {}, false);
  pipe("RemovePhone", "remove_phone", {{"id", S}, {"blocked", B}}, false);
  pipe("SetLanguage", "set_language", {{"lang", S}}, false);
  pipe("Search", "search", {{"q", S}, {"limit", I}}, true);
  pipe("List", "list", {{"cat", S}, {"folder", S}, {"offset", I}, {"limit", I}}, true);
  pipe("Counts", "counts", {}, true);

  methods_["SetFolders"] = [this](const Json& arg) -> Result<Json> {
    auto folders = FoldersArg(arg);
    if (!folders.ok()) return folders.error();
    return SetFolders(*folders);
  };
  methods_["SetPermissions"] = [this](const Json& arg) -> Result<Json> {
    auto p = Params(arg, {{"delete", B}, {"rename", B}, {"upload", B}});
    if (!p.ok()) return p.error();
    // Params already checked and defaulted the three booleans, so each get<bool> finds a bool.
    Json j = *core::ParseJson(p->text);
    return SetPermissions(j["delete"].get<bool>(), j["rename"].get<bool>(), j["upload"].get<bool>());
  };
  methods_["NewPairing"] = [this](const Json&) { return NewPairing(); };
  methods_["PickFolder"] = [this](const Json&) -> Result<Json> { return PickFolder(); };
  methods_["AppInfo"] = [this](const Json&) -> Result<Json> { return AppInfo(); };
  methods_["SuggestedFolders"] = [](const Json&) -> Result<Json> {
    Json list = Json::array();
    for (const agent::Suggested& s : agent::suggestedFolders()) {
      list.push_back(Json{{"key", s.key}, {"icon", s.icon}, {"name", s.name}, {"path", s.path}, {"exists", s.exists}});
    }
    return list;
  };
}

bool Backend::Has(std::string_view name) const { return methods_.find(name) != methods_.end(); }

std::vector<std::string> Backend::Methods() const {
  std::vector<std::string> out;
  for (const auto& [name, fn] : methods_) out.push_back(name);
  return out;
}

Result<Json> Backend::Invoke(std::string_view name, const Json& arg) {
  auto it = methods_.find(name);
  if (it == methods_.end()) return CodeError(kCodeBadArgs);
  return it->second(arg);
}

}  // namespace qmh::ui
