/*
 * Serves paired phones over peer sessions. Agent::onSignal accepts signalling only from known
 * phones and forwards it to TransferMgr::onSignal. On an offer, that replaces the phone's session
 * with a new answerer whose serve task connects, runs an encrypted handshake checked against the
 * stored phone key, then serves files until idle or disconnect. sess_ and keys_ are guarded by
 * mu_. prune closes sessions whose phone was removed or re-keyed. TURN credentials are cached
 * against a monotonic clock.
 */
#include "agent/transfer.h"

#include <sodium.h>

#include <algorithm>

#include "agent/agent.h"
#include "fileproto/idle.h"
#include "core/log.h"
#include "core/quote.h"
#include "fileproto/transport.h"
#include "filesrv/paths.h"
#include "filesrv/server.h"
#include "index/categories.h"
#include "index/search.h"
#include "proto/proto.h"
#include "securechan/chan.h"

namespace qmh::agent {

using core::Bytes;
using core::Context;
using core::Error;
using core::UUID;

namespace {

// Inside the hidden trash or an unfinished upload, whatever the letter case.
bool hiddenFromPhones(const std::string& rel) {
  // Both sides are lowercased. The "/" after the trash name matches only paths inside the trash
  // folder, not siblings whose names merely begin with it.
  const std::string l = filesrv::lowerText(filesrv::CleanRelText(rel));
  static const std::string trash = filesrv::lowerText(filesrv::kTrashDir) + "/";
  return l.starts_with(trash) || l.ends_with(filesrv::kPartSuffix);
}

}  // namespace

// Keeps only files whose folder id is among the shared folders and that are not hidden. It
// searches the folder list for each file, and copies the listed fields into an Entry.
std::vector<filesrv::Entry> VisibleEntries(const std::vector<index::File>& files,
                                           const std::vector<filesrv::Folder>& folders) {
  std::vector<filesrv::Entry> out;
  for (const auto& f : files) {
    const bool shared =
        std::any_of(folders.begin(), folders.end(), [&](const filesrv::Folder& sf) { return sf.ID == f.Folder; });
    if (!shared || hiddenFromPhones(f.Rel)) continue;
    filesrv::Entry e;
    e.Name = f.Name;
    e.Rel = f.Rel;
    // Phones always see forward slashes, e.g. "a\b.jpg" becomes "a/b.jpg".
    std::replace(e.Rel.begin(), e.Rel.end(), '\\', '/');
    e.Size = f.Size;
    e.MTime = f.MTime;
    e.Cat = f.Cat;
    e.Folder = f.Folder;
    out.push_back(std::move(e));
  }
  return out;
}

// Limits outside 1..500 fall back to 200: 0 gives 200, 500 stays 500, 501 gives 200.
int64_t CategoryPage(int64_t limit) { return limit >= 1 && limit <= 500 ? limit : 200; }

TransferMgr::TransferMgr(Agent& a) : a_(a) {
  // life_ is the parent of every connect, handshake and TURN timeout, so end_() cuts all of them
  // short.
  std::tie(life_, end_) = Context::WithCancel(Context::Background());
}

TransferMgr::~TransferMgr() { shutdown(); }

void TransferMgr::shutdown() {
  // Cancel first so new signals are refused and waits stop, then close sessions, then wait for
  // serve tasks to finish.
  end_();
  closeAll();
  tasks_.Wait();
}

void TransferMgr::onSignal(const std::string& kind, const std::string& sdp, const std::string& cand,
                           const UUID& phone) {
  const bool offer = kind == "offer";
  // Done before taking mu_, because refreshing may call the cloud service. start() then reads the
  // cached credentials through ice().
  if (offer) refreshTurn();
  std::shared_ptr<rtc::Session> old;
  std::shared_ptr<rtc::Session> s;
  {
    std::unique_lock lk(mu_);
    // After shutdown no new sessions may start.
    if (life_.done()) return;
    auto it = sess_.find(phone);
    if (offer) {
      // A new offer always replaces the phone's session. The old one is removed here and closed
      // only after the lock is released.
      if (it != sess_.end()) {
        old = std::move(it->second);
        sess_.erase(it);
        keys_.erase(phone);
      }
      // start() locks the Agent's mu_ while this mu_ is held.
      auto started = start(phone);
      if (!started.ok()) {
        lk.unlock();
        // The replaced session is closed even though no new one started.
        if (old) old->Close();
        core::Logf("transfer: start {}: {}", phone.String(), started.error());
        return;
      }
      s = std::move(started).value();
      sess_[phone] = s;
      // Records the key the session was opened under, so prune can detect re-keying. With no
      // stored phone no key is recorded, and prune will drop the session.
      if (auto key = phoneKey(phone)) keys_[phone] = std::move(*key);
    } else {
      // Signals other than offers go only to an existing session. Without one, they are dropped.
      if (it == sess_.end()) return;
      s = it->second;
    }
  }
  if (old) old->Close();
  // Handled outside the lock, because the session may call the sink, which sends messages.
  if (Error err = s->Handle(kind, sdp, cand)) core::Logf("transfer: sygnał: {}", err);
}

std::vector<rtc::IceServer> TransferMgr::ice() {
  cloud::TurnCreds turn;
  {
    std::lock_guard lk(turnMu_);
    // Expired credentials leave turn empty, so only empty TURN values are passed along with the
    // STUN setting.
    if (a_.clock_->Mono() < turnExp_) turn = turn_;
  }
  return rtc::ICE(a_.opt_.Stun, turn.urls, turn.username, turn.credential);
}

void TransferMgr::refreshTurn() {
  {
    std::lock_guard lk(turnMu_);
    // No fetch while more than kTurnMargin of the current credentials remains.
    if (turnExp_ - a_.clock_->Mono() > kTurnMargin) return;
  }
  // Bounded by kTurnFetchLimit and cancelled early when the manager shuts down.
  auto [ctx, cancel] = Context::WithTimeout(life_, kTurnFetchLimit);
  auto token = a_.deviceToken(ctx);
  if (!token.ok()) {
    cancel();
    turnTrouble_.Failed(fmt::format("transfer: TURN: token: {}", token.error()));
    return;
  }
  auto creds = a_.api_.Turn(ctx, *token);
  cancel();
  if (!creds.ok()) {
    turnTrouble_.Failed(fmt::format("transfer: TURN niedostępny (tylko P2P): {}", creds.error()));
    return;
  }
  turnTrouble_.Worked("transfer: TURN znowu dostępny");
  // A ttl of 0 or less falls back to kTurnDefaultLife.
  const std::chrono::seconds life = creds->ttl > 0 ? std::chrono::seconds(creds->ttl) : kTurnDefaultLife;
  std::lock_guard lk(turnMu_);
  turn_ = std::move(creds).value();
  turnExp_ = a_.clock_->Mono() + life;
}

core::Result<std::shared_ptr<rtc::Session>> TransferMgr::start(const UUID& phone) {
  // The phone's details are copied under the Agent's lock, so serve never reads state again.
  Peer peer;
  {
    std::lock_guard lk(a_.mu_);
    const Phone* p = a_.st_.phone(phone);
    if (p == nullptr) return Error::New("nieznany telefon");
    peer.name = p->name;
    peer.link = p->link_id;
    peer.phoneSign = p->sign_pub.bytes;
    peer.phoneDH = p->dh_pub.bytes;
  }
  // Sends each local signal to the phone as a "signal" cloud message. Send failures are ignored,
  // and the sink always reports success.
  rtc::Sink sink = [this, phone](const rtc::Signal& sig) {
    cloud::Msg m;
    m.t = "signal";
    m.to = phone;
    m.data = core::RawJSON{core::DumpJson(sig.ToJson())};
    (void)a_.sendMsg(m);
    return Error{};
  };
  rtc::Config cfg = rtc::config(ice());
  cfg.localAddresses = a_.opt_.IceAddresses;
  auto made = rtc::Session::NewAnswerer(std::move(cfg), std::move(sink));
  if (!made.ok()) return made.error();
  std::shared_ptr<rtc::Session> s = std::move(made).value();
  // The task holds its own reference to the session, and tasks_ lets shutdown wait for it.
  tasks_.Go([this, s, phone, peer = std::move(peer)] { serve(s, phone, peer); });
  return s;
}

void TransferMgr::serve(std::shared_ptr<rtc::Session> s, UUID phone, Peer peer) {
  const TransferLimits& lim = a_.opt_.Transfer;
  std::shared_ptr<rtc::Conn> conn;
  {
    // Connecting is bounded by lim.connect and by manager shutdown.
    auto [ctx, cancel] = Context::WithTimeout(life_, lim.connect);
    auto c = s->Connect(ctx);
    cancel();
    if (!c.ok()) {
      core::Logf("transfer: połączenie z telefonem nie powstało: {}", c.error());
      dropIf(s, phone);
      return;
    }
    conn = std::move(c).value();
  }

  securechan::Keys local;
  Bytes pcSign;
  {
    std::lock_guard lk(a_.mu_);
    local.priv = a_.dh_;
    // A libsodium signing secret key is the 32-byte seed followed by the public key, so bytes
    // 32..63 are the computer's public signing key. On a wrong size pcSign stays empty.
    if (a_.sign_.size() == crypto_sign_SECRETKEYBYTES) {
      pcSign.assign(a_.sign_.data() + crypto_sign_SEEDBYTES, a_.sign_.data() + crypto_sign_SECRETKEYBYTES);
    }
  }
  local.pub.resize(crypto_scalarmult_BYTES);
  // Derives the X25519 public key from the stored private key. A wrong-size key or a failed
  // derivation ends the session.
  if (local.priv.size() != crypto_scalarmult_SCALARBYTES ||
      crypto_scalarmult_base(local.pub.data(), local.priv.data()) != 0) {
    core::LogLine("transfer: szyfrowanie: brak kluczy komputera");
    conn->Close();
    dropIf(s, phone);
    return;
  }
  const Bytes prologue = proto::TransferPrologue(peer.link, pcSign, peer.phoneSign);

  // Starts as a timeout error because Result needs a value. Accept overwrites it.
  core::Result<securechan::Accepted> acc = Error::New("za długo");
  {
    auto [hctx, hcancel] = Context::WithTimeout(life_, lim.handshake);
    // When the handshake deadline fires, closing the connection unblocks Accept. Resetting closer
    // afterwards stops a later firing.
    auto closer = hctx.OnDone([conn] { conn->Close(); });
    acc = securechan::Accept(conn, local, prologue);
    closer.reset();
    const bool late = hctx.done();
    hcancel();
    // A result that arrives after the deadline is treated as a timeout, since the connection may
    // already have been closed.
    if (acc.ok() && late) acc = Error::New("za długo");
  }
  if (!acc.ok()) {
    core::Logf("transfer: szyfrowanie: {}", acc.error());
    conn->Close();
    dropIf(s, phone);
    return;
  }
  std::unique_ptr<securechan::Chan> chan = std::move(acc->chan);
  // The phone must present exactly the X25519 key stored at pairing.
  if (acc->peerStatic != peer.phoneDH) {
    core::LogLine("transfer: klucz telefonu się nie zgadza – odrzucam");
    chan->Close();
    dropIf(s, phone);
    return;
  }

  const std::string who = fmt::format("{} ({})", core::Quote(peer.name), phone.String());
  core::Logf("transfer: telefon {} połączony", who);
  // Keeps the computer awake while a phone is connected. release() is called after serving.
  const std::function<void()> release = a_.stayAwake();
  // A snapshot taken at connect time: folder changes made later do not reach this session.
  const std::vector<filesrv::Folder> folders = sharedFolders();
  filesrv::Server server =
      filesrv::Server::New(folders, [](std::string_view ext) { return std::string(index::Category(ext)); });
  server.OnDenied = [this](const std::string& abs) { return a_.askAccess(abs); };
  const fileproto::Catalog hooks = catalog(folders);
  Error ended;
  bool idled = false;
  {
    fileproto::ChanTransport ct(*chan);
    // IdleTransport ends serving after lim.idle without requests. expired() tells that case apart
    // from an error.
    fileproto::IdleTransport idle(ct, lim.idle);
    ended = fileproto::Serve(idle, server, &hooks);
    idled = idle.expired();
  }
  if (idled) {
    core::Logf("transfer: telefon {} rozłączony – brak żądań", who);
  } else {
    core::Logf("transfer: telefon {} rozłączony: {}", who, ended);
  }
  // The map entry is dropped first, then the wake lock is released, then the channel and the
  // connection are closed.
  dropIf(s, phone);
  release();
  chan->Close();
  conn->Close();
}

void TransferMgr::dropIf(const std::shared_ptr<rtc::Session>& s, const UUID& phone) {
  {
    std::lock_guard lk(mu_);
    auto it = sess_.find(phone);
    // Pointer comparison keeps a late-ending old session from removing the session that replaced
    // it.
    if (it != sess_.end() && it->second == s) {
      sess_.erase(it);
      keys_.erase(phone);
    }
  }
  // Closed in every case, including when it was already replaced.
  s->Close();
}

std::optional<Bytes> TransferMgr::phoneKey(const UUID& phone) {
  std::lock_guard lk(a_.mu_);
  const Phone* p = a_.st_.phone(phone);
  if (p == nullptr) return std::nullopt;
  return p->dh_pub.bytes;
}

void TransferMgr::prune() {
  // Snapshots the stored keys under the Agent's lock, then releases it before taking mu_, so the
  // two locks are never held together here.
  std::unordered_map<UUID, Bytes> stored;
  {
    std::lock_guard lk(a_.mu_);
    for (const auto& p : a_.st_.phones) stored[p.id] = p.dh_pub.bytes;
  }
  std::vector<std::shared_ptr<rtc::Session>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = sess_.begin(); it != sess_.end();) {
      auto st = stored.find(it->first);
      auto key = keys_.find(it->first);
      const bool paired = st != stored.end();
      // A phone paired again with a new dh_pub has a stored key different from the recorded one,
      // so its session is closed.
      const bool sameKey = paired && key != keys_.end() && key->second == st->second;
      if (paired && sameKey) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->second));
      keys_.erase(it->first);
      it = sess_.erase(it);
    }
  }
  // Closing happens outside mu_.
  for (auto& s : gone) {
    core::LogLine("transfer: telefon usunięty – zamykam jego połączenie");
    s->Close();
  }
}

void TransferMgr::closeAll() {
  std::lock_guard lk(mu_);
  for (auto& [id, s] : sess_) s->Close();
  sess_.clear();
  keys_.clear();
}

std::size_t TransferMgr::sessions() {
  std::lock_guard lk(mu_);
  return sess_.size();
}

std::vector<filesrv::Folder> TransferMgr::sharedFolders() {
  std::lock_guard lk(a_.mu_);
  std::vector<filesrv::Folder> out;
  out.reserve(a_.st_.folders.size());
  // Ids are passed as strings, matching the folder values in index records.
  for (const auto& f : a_.st_.folders) out.push_back(filesrv::Folder{f.id.String(), f.path, f.name, f.read_only});
  return out;
}

fileproto::Catalog IndexCatalog(Index* idx, std::vector<filesrv::Folder> folders) {
  fileproto::Catalog c;
  // Without an index the catalog has no callbacks set.
  if (idx == nullptr) return c;
  // One shared copy of the folder list serves both Search and ByCat.
  auto shared = std::make_shared<const std::vector<filesrv::Folder>>(std::move(folders));
  c.Search = [idx, shared](const Context& ctx, const std::string& q) -> core::Result<std::vector<filesrv::Entry>> {
    auto found = idx->Search(ctx, q, kSearchLimit);
    // A query that is too long becomes fileproto::kBadQuery. Other errors pass through unchanged.
    if (!found.ok()) return found.error().Is(index::kQueryTooLong) ? fileproto::kBadQuery : found.error();
    return VisibleEntries(*found, *shared);
  };
  c.Counts = [idx]() -> core::Result<std::map<std::string, int64_t>> {
    auto counts = idx->Counts();
    if (!counts.ok()) return counts.error();
    std::map<std::string, int64_t> out;
    for (const auto& cc : *counts) out[cc.Cat] = cc.Count;
    return out;
  };
  c.ByCat = [idx, shared](const std::string& cat, int64_t offset,
                          int64_t limit) -> core::Result<std::vector<filesrv::Entry>> {
    // offset is passed through, and the page size is clamped by CategoryPage.
    auto files = idx->List(cat, "", offset, CategoryPage(limit));
    if (!files.ok()) return files.error();
    return VisibleEntries(*files, *shared);
  };
  c.Changed = [idx](const std::string& folder, const std::vector<std::string>& rels) { idx->Refresh(folder, rels); };
  return c;
}

fileproto::Catalog TransferMgr::catalog(std::vector<filesrv::Folder> folders) {
  fileproto::Catalog c = IndexCatalog(a_.idx_.get(), std::move(folders));
  Agent* a = &a_;
  // Permissions are read at every call, so toggles apply to sessions already running.
  c.Perms = [a] {
    const Permissions p = a->permissions();
    return fileproto::Perms{p.del, p.rename, p.upload};
  };
  c.Trashed = [a](const std::string& folder, const std::string& rel, const std::string& trashPath) {
    a->recordTrash(folder, rel, trashPath);
  };
  return c;
}

void Agent::onSignal(const cloud::Msg& m) {
  // Messages without a sender are ignored.
  if (!m.from) return;
  const UUID phone = *m.from;
  {
    std::lock_guard lk(mu_);
    // Unknown phones are dropped before their payload is parsed.
    if (st_.phone(phone) == nullptr) return;
  }
  auto json = core::ParseJson(m.data.text);
  if (!json.ok()) return;
  auto sig = rtc::Signal::FromJson(*json);
  // A signal with an empty kind is ignored.
  if (!sig.ok() || sig->kind.empty()) return;

  if (sig->kind == "offer") {
    std::optional<IncomingEvent> incoming;
    {
      std::lock_guard lk(mu_);
      Phone* p = nullptr;
      for (auto& ph : st_.phones) {
        if (ph.id == phone) p = &ph;
      }
      // The phone may have been removed between the two locked sections.
      if (p != nullptr) {
        const Time t = now();
        p->last_seen = t;
        auto last = lastConn_.find(phone);
        // last_seen changes on every offer. A connected record, a save and an incoming event
        // happen only when more than kConnectedGap has passed since this phone's last recorded
        // connection.
        if (last == lastConn_.end() || t.Sub(last->second) > kConnectedGap) {
          lastConn_[phone] = t;
          st_.addHistory(History{t, kHistConnected, phone, p->name, m.ip});
          if (Error err = saveLocked()) core::Logf("zapis stanu: {}", err);
          incoming = IncomingEvent{phone, p->name, m.ip, t, st_.lang};
        }
      }
    }
    // Emitted outside the lock.
    if (incoming) emit(kEvIncoming, core::OrderedJson(*incoming));
  }
  // Every valid signal is forwarded, including offers that recorded nothing.
  xfer_->onSignal(sig->kind, sig->sdp, sig->candidate, phone);
}

}  // namespace qmh::agent
