/*
 * Builds the agent from its saved state, unseals the stored secrets and opens the file index, then
 * serves status snapshots and passes events to subscribers. Agent::New loads the state; if a
 * secret cannot be unsealed, it renames the state file aside and starts again from login. mu_
 * guards the state and secrets that GetStatus and phaseLocked read, while subMu_ guards only the
 * subscriber map, so emit runs after mu_ is released. toIPCError turns any error into the code and
 * message the pipe answers with.
 */
#include "agent/agent.h"

#include <sodium.h>

#include <cstdio>

#include "agent/params.h"
#include "cloud/records.h"
#include "core/log.h"

namespace qmh::agent {

using core::Error;
using core::Result;

// toIPCError matches errors against these values and sends each one's text as the pipe code; only
// kBadParams is renamed.
const Error kPasswordMismatch = Error::New("password_mismatch");
const Error kWeakPassword = Error::New("weak_password");
const Error kInvalidName = Error::New("invalid_name");
const Error kNotLoggedIn = Error::New("not_logged_in");
const Error kInvalidFolder = Error::New("invalid_folder");
const Error kFolderAccess = Error::New("folder_access");
const Error kNotReady = Error::New("not_ready");
const Error kBadParams = Error::New("bad params");

namespace {

constexpr auto kDefaultBackoffMin = std::chrono::seconds(1);
constexpr auto kDefaultBackoffMax = std::chrono::seconds(60);
constexpr auto kDefaultPingEvery = std::chrono::seconds(30);
constexpr auto kIndexEventEvery = std::chrono::milliseconds(500);
constexpr std::size_t kDeviceKeysLen = 64;

// Zero means unset, so a caller cannot ask for a zero backoff or ping interval: it always becomes
// the default.
Options withDefaults(Options o) {
  if (o.BackoffMin.count() == 0) o.BackoffMin = kDefaultBackoffMin;
  if (o.BackoffMax.count() == 0) o.BackoffMax = kDefaultBackoffMax;
  if (o.PingEvery.count() == 0) o.PingEvery = kDefaultPingEvery;
  return o;
}

}  // namespace

// clock_ and api_ read opt_ rather than the moved-from argument, which works only because opt_ is
// declared before them and so is initialised first.
Agent::Agent(Options opt)
    : opt_(withDefaults(std::move(opt))),
      clock_(opt_.Clock ? opt_.Clock : NewRealClock()),
      api_(cloud::Client::New(opt_.ServerURL)),
      xfer_(std::make_unique<TransferMgr>(*this)) {}

Agent::~Agent() = default;

Result<std::unique_ptr<Agent>> Agent::New(Options opt) {
  auto loaded = loadState(opt.DataDir);
  if (!loaded.ok()) return Error::Wrap("odczyt stanu", loaded.error());
  dropUnfinishedSave(opt.DataDir);
  State st = std::move(loaded).value();
  // A stored language wins; Options::Lang only fills an empty one.
  if (st.lang.empty()) st.lang = opt.Lang;

  std::unique_ptr<Agent> a(new Agent(std::move(opt)));
  a->st_ = std::move(st);

  // If any sealed secret cannot be opened, the state file is renamed with a local timestamp and
  // the agent starts from an empty state at the welcome phase. Secrets already unsealed are
  // cleared, so nothing survives from the old state. If the rename fails, the unlock error is
  // returned and no agent is made.
  if (auto err = a->unlock()) {
    const std::string aside =
        std::string(kStateFile) + ".nieczytelny-" + core::LocalStamp(core::Time::Now(), "%Y%m%d-%H%M%S");
    const std::string from = a->opt_.DataDir + "/" + kStateFile;
    const std::string to = a->opt_.DataDir + "/" + aside;
    const bool moved = std::rename(from.c_str(), to.c_str()) == 0;
    core::Logf("stan nieczytelny ({}) – zapisany jako {}, start od logowania", err, aside);
    if (!moved) return err;
    a->st_ = State{};
    a->st_.lang = a->opt_.Lang;
    a->session_.clear();
    a->sign_.clear();
    a->dh_.clear();
    a->pwSecret_.clear();
  }

  if (a->opt_.OpenIndex) {
    Agent* self = a.get();
    auto idx = a->opt_.OpenIndex(a->opt_.DataDir + "/index.db",
                                 [self](bool running, const std::string& folder, int64_t scanned) {
                                   self->onIndexProgress(running, folder, scanned);
                                 });
    if (!idx.ok()) return Error::Wrap("spis plików", idx.error());
    a->idx_ = std::move(idx).value();
  }
  a->syncIndex();
  return a;
}

Error Agent::unlock() {
  auto& p = *opt_.Protector;
  if (!st_.session_enc.empty()) {
    auto s = p.Unprotect(st_.session_enc.bytes);
    if (!s.ok()) return Error::Wrap("odszyfrowanie sesji", s.error());
    session_.assign(s->begin(), s->end());
  }
  if (!st_.keys_enc.empty()) {
    auto k = p.Unprotect(st_.keys_enc.bytes);
    if (!k.ok()) return Error::New("odszyfrowanie kluczy: " + k.error().text());
    core::SecretBytes keys(std::move(k).value());
    // The 64 bytes are a 32-byte Ed25519 seed followed by the 32-byte X25519 private key. sign_ is
    // rebuilt from the seed as libsodium's 64-byte secret key, and the public half is discarded.
    if (keys.size() != kDeviceKeysLen) {
      return Error::New("odszyfrowanie kluczy: zła długość kluczy (" + std::to_string(keys.size()) + " B)");
    }
    core::SecretBytes sign(std::vector<uint8_t>(crypto_sign_SECRETKEYBYTES));
    uint8_t pub[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(pub, sign.data(), keys.data());
    sign_ = std::move(sign);
    dh_ = core::SecretBytes(keys.data() + 32, 32);
  }
  if (!st_.pw_secret_enc.empty()) {
    auto s = p.Unprotect(st_.pw_secret_enc.bytes);
    if (!s.ok()) return Error::Wrap("odszyfrowanie hasła komputera", s.error());
    pwSecret_ = core::SecretBytes(std::move(s).value());
  }
  return {};
}

Error Agent::Close() {
  // Tasks of the session loop (pairing messages, the link list) end with its connection.
  tasks_.Wait();
  // Phone sessions use the index: they end first.
  xfer_->shutdown();
  if (idx_) {
    Error err = idx_->Close();
    idx_.reset();
    return err;
  }
  return {};
}

std::string Agent::phaseLocked() const {
  // The phases form a ladder: welcome or verify while there is neither a session nor a device,
  // then computer until both the device id and the computer-password secret exist, then folders
  // until the folder step is done, then ready. A registered device with no session still counts as
  // past login.
  if (session_.empty() && st_.device_id.IsNil()) return st_.pending_email.empty() ? "welcome" : "verify";
  if (st_.device_id.IsNil() || pwSecret_.empty()) return "computer";
  return st_.folders_done ? "ready" : "folders";
}

Status Agent::GetStatus() {
  std::lock_guard lk(mu_);
  Status s;
  s.phase = phaseLocked();
  s.online = online_;
  s.lang = st_.lang;
  s.pending_email = st_.pending_email;
  s.email = st_.email;
  s.first_name = st_.first_name;
  s.last_name = st_.last_name;
  s.pc_name = st_.pc_name;
  s.owner_sid = st_.owner_sid;
  s.folders = st_.folders;
  for (const auto& p : st_.phones) {
    auto on = peersOn_.find(p.id);
    s.phones.push_back(PhoneView{p.id, p.name, on != peersOn_.end() && on->second, p.added_at, p.last_seen});
  }
  // An expired pairing is hidden from the status but not cleared here.
  if (pairing_ && now().Before(pairing_->expires)) {
    s.pairing = PairingView{pairing_->qr, pairing_->expires, pairing_->scanned, pairing_->phoneName};
  }
  s.history = st_.history;
  s.index = idxProg_;
  // A failed count query leaves folder_files unset, while running without an index gives an empty
  // map.
  if (idx_) {
    auto counts = idx_->FolderCounts();
    if (counts.ok()) s.folder_files = std::move(counts).value();
  } else {
    s.folder_files.emplace();
  }
  s.allow_delete = st_.allow_delete;
  s.allow_rename = st_.allow_rename;
  s.allow_upload = st_.allow_upload;
  return s;
}

std::pair<Subscription, std::function<void()>> Agent::Subscribe(std::function<void()> onEvent) {
  auto q = std::make_shared<core::BoundedQueue<Event>>(kSubscriberQueue);
  {
    std::lock_guard lk(subMu_);
    subs_.emplace(q, std::move(onEvent));
  }
  // erase returns zero on a second call, so ending twice closes the queue only once.
  auto end = [this, q] {
    std::lock_guard lk(subMu_);
    if (subs_.erase(q) > 0) q->Close();
  };
  return {q, end};
}

void Agent::emit(std::string type, std::optional<core::OrderedJson> data) {
  Event ev{std::move(type), data ? std::make_shared<const core::OrderedJson>(std::move(*data)) : nullptr};
  std::lock_guard lk(subMu_);
  for (const auto& [q, onEvent] : subs_) {
    // TryPush never blocks: a full queue loses this event, and its onEvent is not called for it.
    if (q->TryPush(ev) && onEvent) onEvent();
  }
}

void Agent::syncIndex() {
  std::vector<IndexFolder> folders;
  {
    std::lock_guard lk(mu_);
    // Folders are copied under mu_ and the lock is released before Sync, so the index never runs
    // under the state lock.
    for (const auto& f : st_.folders) folders.push_back(IndexFolder{f.id.String(), f.path});
  }
  if (idx_) idx_->Sync(std::move(folders));
}

void Agent::onIndexProgress(bool running, const std::string& folder, int64_t scanned) {
  IndexProgress p{running, folder, scanned};
  {
    std::lock_guard lk(mu_);
    idxProg_ = p;
    auto now = std::chrono::steady_clock::now();
    // The first report (idxSent_ still zero) and every stop report go out. Running reports within
    // 500 ms of the last one sent update idxProg_ but emit nothing: reports at 0, 200 and 600 ms
    // are sent at 0 and 600.
    if (running && idxSent_.time_since_epoch().count() != 0 && now - idxSent_ < kIndexEventEvery) return;
    idxSent_ = now;
  }
  emit(kEvIndex, core::OrderedJson(p));
}

Error Agent::SetOwner(const std::string& sid) {
  std::lock_guard lk(mu_);
  // The first owner stays; a later call succeeds silently and saves nothing.
  if (!st_.owner_sid.empty()) return {};
  st_.owner_sid = sid;
  return saveLocked();
}

std::string Agent::ownerSID() {
  std::lock_guard lk(mu_);
  return st_.owner_sid;
}

ipc::Error toIPCError(const Error& err) {
  // Errors that already carry a pipe code or a cloud refusal keep it before the fixed checks are
  // tried. Anything unrecognised, including transport failures, becomes network with its text as
  // the message.
  if (const ipc::Error* e = ipc::FindError(err)) return *e;
  if (const cloud::APIError* api = cloud::AsAPIError(err)) return ipc::Error{api->code, api->message};
  for (const Error* check : {&kPasswordMismatch, &kWeakPassword, &kInvalidName, &kNotLoggedIn, &kInvalidFolder,
                             &kFolderAccess, &kNotReady}) {
    if (err == *check) return ipc::Error{check->text(), ""};
  }
  if (err == kBadParams) return ipc::Error{"bad_request", ""};
  return ipc::Error{"network", err.text()};
}

}  // namespace qmh::agent
