// The agent's side of the local socket: one thread runs an epoll loop over every
// connection, requests run on a bounded pool, and the owner rule applies to every
// request. Threads stay bounded however many clients connect.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "agent/agent.h"
#include "agent/ipcconn.h"
#include "agent/params.h"
#include "agent/reqpool.h"
#include "agent/suggested.h"
#include "core/log.h"
#include "index/search.h"
#include "ipc/framing.h"
#include "ipc/records.h"
#include "platform/unix_socket.h"

namespace qmh::agent {

using core::Context;
using core::Error;
using core::OrderedJson;
using core::RawJSON;
using core::Result;

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(60);

const ipc::Error kOtherUser{"other_user", "Quillmere Home skonfigurował inny użytkownik tego komputera"};
const ipc::Error kNotReadyOwner{"not_ready", "najpierw zaloguj się albo załóż konto"};

// Methods a new installation answers before anyone has logged in. The first "subscribe"
// of a connection never reaches dispatch; a repeated one is an ordinary unknown name.
bool preOwner(const std::string& m) {
  static const char* const kNames[] = {"status", "log_tail", "suggested_folders", "register", "verify", "resend",
                                       "cancel_registration", "login", "reset_request", "reset_confirm"};
  for (const char* n : kNames) {
    if (m == n) return true;
  }
  return false;
}

RawJSON toRaw(const OrderedJson& j) { return RawJSON{core::DumpJson(j)}; }

// The answer of an operation without a result of its own.
Result<RawJSON> done(const Error& err) {
  if (err) return err;
  return RawJSON{"true"};
}

// Decodes the method's parameter record and runs `op` on it.
template <class P, class Op>
Result<RawJSON> with(const RawJSON& raw, Op op) {
  auto p = params<P>(raw);
  if (!p.ok()) return p.error();
  return op(*p);
}

constexpr std::size_t kLogTailBytes = 16384;

}  // namespace

Result<RawJSON> Agent::dispatch(const Context& ctx, int64_t /*id*/, const std::string& method,
                                const RawJSON& raw, const std::string& callerSID) {
  if (ownerSID().empty() && !preOwner(method)) return ipc::AsError(kNotReadyOwner);

  Result<RawJSON> out = ipc::AsError(ipc::Error{"unknown_method", ""});
  if (method == "status") {
    out = toRaw(OrderedJson(GetStatus()));
  } else if (method == "log_tail") {
    out = toRaw(OrderedJson(LogTail(kLogTailBytes)));
  } else if (method == "suggested_folders") {
    out = toRaw(OrderedJson(suggestedFolders()));
  } else if (method == "register") {
    out = with<RegisterParams>(raw, [&](const RegisterParams& p) {
      return done(Register(ctx, p.first, p.last, p.email, p.password, p.password2));
    });
  } else if (method == "verify") {
    out = with<VerifyParams>(raw, [&](const VerifyParams& p) { return done(Verify(ctx, p.code, p.password)); });
  } else if (method == "resend") {
    out = done(Resend(ctx));
  } else if (method == "cancel_registration") {
    out = done(CancelRegistration());
  } else if (method == "login") {
    out = with<LoginParams>(raw, [&](const LoginParams& p) { return done(Login(ctx, p.email, p.password)); });
  } else if (method == "reset_request") {
    out = with<ResetRequestParams>(raw,
                                   [&](const ResetRequestParams& p) { return done(ResetPasswordRequest(ctx, p.email)); });
  } else if (method == "reset_confirm") {
    out = with<ResetConfirmParams>(raw, [&](const ResetConfirmParams& p) {
      return done(ResetPasswordConfirm(ctx, p.email, p.code, p.password, p.password2));
    });
  } else if (method == "setup_computer") {
    out = with<SetupComputerParams>(
        raw, [&](const SetupComputerParams& p) { return done(SetupComputer(ctx, p.name, p.password)); });
  } else if (method == "rename") {
    out = with<RenameParams>(raw, [&](const RenameParams& p) { return done(Rename(ctx, p.name)); });
  } else if (method == "set_language") {
    out = with<SetLanguageParams>(raw, [&](const SetLanguageParams& p) { return done(SetLanguage(p.lang)); });
  } else if (method == "set_folders") {
    out = with<SetFoldersParams>(raw, [&](const SetFoldersParams& p) -> Result<RawJSON> {
      auto folders = SetFolders(p.folders);
      if (!folders.ok()) return folders.error();
      return toRaw(OrderedJson(*folders));
    });
  } else if (method == "set_permissions") {
    out = with<SetPermissionsParams>(
        raw, [&](const SetPermissionsParams& p) { return done(SetPermissions(p.del, p.rename, p.upload)); });
  } else if (method == "search") {
    out = with<SearchParams>(raw, [&](const SearchParams& p) -> Result<RawJSON> {
      if (!idx_) return toRaw(OrderedJson::array());
      auto found = idx_->Search(ctx, p.q, p.limit);
      if (!found.ok()) {
        if (found.error().Is(index::kQueryTooLong)) {
          return ipc::AsError(ipc::Error{"bad_request", found.error().text()});
        }
        return found.error();
      }
      return toRaw(OrderedJson(*found));
    });
  } else if (method == "list") {
    out = with<ListParams>(raw, [&](const ListParams& p) -> Result<RawJSON> {
      if (!idx_) return toRaw(OrderedJson::array());
      auto files = idx_->List(p.cat, p.folder, p.offset, p.limit);
      if (!files.ok()) return files.error();
      return toRaw(OrderedJson(*files));
    });
  } else if (method == "counts") {
    if (!idx_) {
      out = toRaw(OrderedJson::array());
    } else if (auto counts = idx_->Counts(); !counts.ok()) {
      out = counts.error();
    } else {
      out = toRaw(OrderedJson(*counts));
    }
  } else if (method == "new_pairing") {
    auto view = NewPairing(ctx);
    out = view.ok() ? Result<RawJSON>(toRaw(OrderedJson(*view))) : Result<RawJSON>(view.error());
  } else if (method == "cancel_pairing") {
    CancelPairing();
    out = RawJSON{"true"};
  } else if (method == "remove_phone") {
    out = with<RemovePhoneParams>(
        raw, [&](const RemovePhoneParams& p) { return done(RemovePhone(ctx, p.blocked, p.id)); });
  } else if (method == "trash_pending") {
    out = toRaw(OrderedJson(TrashPending()));
  } else if (method == "trash_done") {
    auto p = params<TrashDoneParams>(raw);
    if (!p.ok()) {
      out = p.error();
    } else if (Error err = TrashDone(p->path)) {
      out = err;
    } else {
      out = RawJSON{"true"};
    }
  }
  // The account methods ("register", "login") make their caller the owner when they
  // succeed; the system account never becomes one.
  if (out.ok() && (method == "register" || method == "login") && callerSID != kSystemSID) {
    (void)SetOwner(callerSID);
  }
  (void)raw;
  return out;
}


namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kListenerKey = 0;
constexpr uint64_t kInboxKey = 1;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// What other threads hand to the loop: answers of finished requests and connections
// whose subscription holds events. Each hand-over wakes the loop through an eventfd.
class Inbox {
 public:
  explicit Inbox(platform::Fd efd) : efd_(std::move(efd)) {}
  int fd() const { return efd_.get(); }

  void Answer(uint64_t conn, std::string line) {
    {
      std::lock_guard lk(mu_);
      answers_.emplace_back(conn, std::move(line));
    }
    Wake();
  }
  void Events(uint64_t conn) {
    {
      std::lock_guard lk(mu_);
      events_.push_back(conn);
    }
    Wake();
  }
  void Wake() {
    const uint64_t one = 1;
    (void)!::write(efd_.get(), &one, sizeof one);
  }

  struct Batch {
    std::vector<std::pair<uint64_t, std::string>> answers;
    std::vector<uint64_t> events;
  };
  Batch Take() {
    uint64_t n = 0;
    (void)!::read(efd_.get(), &n, sizeof n);  // reset before taking, so no wake is lost
    Batch b;
    std::lock_guard lk(mu_);
    b.answers.swap(answers_);
    b.events.swap(events_);
    return b;
  }

 private:
  platform::Fd efd_;
  std::mutex mu_;
  std::vector<std::pair<uint64_t, std::string>> answers_;
  std::vector<uint64_t> events_;
};

// The loop over the listener and every connection. Runs on the thread of ServePipe.
class PipeLoop {
 public:
  PipeLoop(Agent& a, const Context& ctx, int lfd, int ep, std::shared_ptr<Inbox> inbox, const PipeLimits& lim)
      : a_(a), ctx_(ctx), lfd_(lfd), ep_(ep), inbox_(std::move(inbox)), lim_(lim),
        pool_(lim.workers, lim.perConnRunning) {
    const auto shortest = std::min({lim.lineDeadline, lim.writeStall, lim.firstRequest});
    tick_ = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(5),
                                                  std::chrono::milliseconds(500));
  }

  Error Run();

 private:
  struct Conn {
    Conn(uint64_t i, platform::Fd f, const PipeLimits& lim, Clock::time_point now, uid_t u, const Context& server)
        : id(i), fd(std::move(f)), io(lim, now), uid(u), sid(platform::SidForUid(u)) {
      std::tie(life, end) = Context::WithCancel(server);
    }
    ~Conn() { end(); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    uint64_t id;
    platform::Fd fd;
    PipeConn io;
    uid_t uid;
    std::string sid;
    Context life = Context::Background();  // ends when the connection is dropped
    std::function<void()> end;
    Subscription sub;
    std::function<void()> unsubscribe;
    int jobs = 0;            // requests queued or running
    bool eof = false;        // the client sent all it will
    bool restTaken = false;  // its last unterminated line was handled
    bool lastWords = false;  // close once what is queued has gone out
    uint32_t mask = 0;
  };
  enum class Read { kData, kEnd, kNothing, kGone };

  void accept(Clock::time_point now);
  bool admit(uid_t uid);
  void onConn(uint64_t id, uint32_t events);
  void onInbox();
  void sweep(Clock::time_point now);

  Read readSome(Conn& c);
  bool takeLines(Conn& c);
  bool handleLine(Conn& c, const std::string& line);
  bool flush(Conn& c);
  void settle(Conn& c);
  bool held(const Conn& c) const { return c.jobs >= lim_.perConnPending; }
  void drop(uint64_t id);
  void setListening(bool on);

  Agent& a_;
  const Context& ctx_;
  const int lfd_;
  const int ep_;
  std::shared_ptr<Inbox> inbox_;
  const PipeLimits lim_;
  RequestPool pool_;
  std::chrono::milliseconds tick_;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  uint64_t nextID_ = kInboxKey + 1;
  bool full_ = false;  // the connection cap was reached and reported
  bool othersFull_ = false;  // only the reserved room was left, and that was reported
  std::unordered_map<uid_t, std::size_t> perUser_;  // open connections of each uid
  std::set<uid_t> crowded_;  // users told their cap was reached
  std::optional<Clock::time_point> acceptPausedUntil_;
};

Error PipeLoop::Run() {
  Error err;
  auto nextSweep = Clock::now() + tick_;
  std::vector<epoll_event> evs(256);
  while (!ctx_.done()) {
    auto now = Clock::now();
    auto wakeAt = nextSweep;
    if (acceptPausedUntil_) wakeAt = std::min(wakeAt, *acceptPausedUntil_);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(wakeAt - now, Clock::duration::zero()));
    const int n = ::epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = core::ErrnoError("epoll_wait", errno);
      break;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t key = evs[static_cast<std::size_t>(i)].data.u64;
      if (key == kListenerKey) {
        accept(Clock::now());
      } else if (key == kInboxKey) {
        onInbox();
      } else {
        onConn(key, evs[static_cast<std::size_t>(i)].events);
      }
    }
    now = Clock::now();
    if (now >= nextSweep) {
      sweep(now);
      nextSweep = now + tick_;
    }
    if (acceptPausedUntil_ && now >= *acceptPausedUntil_) {
      acceptPausedUntil_.reset();
      setListening(true);
    }
  }
  for (auto& [id, c] : conns_) {
    if (c->unsubscribe) c->unsubscribe();
    ::shutdown(c->fd.get(), SHUT_RDWR);
  }
  pool_.Stop();  // the requests still running see ctx end
  conns_.clear();
  return err;
}

void PipeLoop::setListening(bool on) {
  epoll_event ev{};
  ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
  ev.data.u64 = kListenerKey;
  (void)::epoll_ctl(ep_, EPOLL_CTL_MOD, lfd_, &ev);
}

void PipeLoop::accept(Clock::time_point now) {
  for (int i = 0; i < 64; ++i) {
    const int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Out of descriptors or memory: a level-triggered listener would spin, so rest
      // it briefly; connections already open go on.
      core::Logf("potok: przyjęcie połączenia: {} – przerwa {} ms", core::ErrnoError(errno), kAcceptPause.count());
      acceptPausedUntil_ = now + kAcceptPause;
      setListening(false);
      return;
    }
    platform::Fd owned(fd);
    // The kernel's word on the caller, taken now: every limit below is per user.
    auto uid = platform::PeerUid(owned.get());
    if (!uid.ok()) {
      core::Logf("potok: tożsamość klienta: {}", uid.error());
      continue;
    }
    if (!admit(*uid)) continue;
    const uint64_t id = nextID_++;
    auto c = std::make_unique<Conn>(id, std::move(owned), lim_, now, *uid, ctx_);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c->fd.get(), &ev) != 0) {
      core::Logf("potok: epoll: {}", core::ErrnoError(errno));
      continue;
    }
    c->mask = EPOLLIN;
    ++perUser_[*uid];
    conns_.emplace(id, std::move(c));
  }
}

// Whether one more connection of `uid` may stay. Root and the owner may take the last
// `reserved` places; everyone else shares the rest, each user up to `perUser`, so no
// other account can crowd the owner out. Each refusal is logged once until it eases.
bool PipeLoop::admit(uid_t uid) {
  if (conns_.size() >= lim_.maxConns) {
    if (!full_) core::Logf("potok: {} połączeń – kolejne są zamykane", conns_.size());
    full_ = true;
    return false;
  }
  if (uid == 0) return true;
  if (auto it = perUser_.find(uid); it != perUser_.end() && it->second >= lim_.perUser) {
    if (crowded_.insert(uid).second) {
      core::Logf("potok: użytkownik {} ma {} połączeń – kolejne są zamykane", uid, it->second);
    }
    return false;
  }
  if (conns_.size() + lim_.reserved >= lim_.maxConns && platform::SidForUid(uid) != a_.ownerSID()) {
    if (!othersFull_) core::Logf("potok: {} połączeń – reszta miejsc dla właściciela", conns_.size());
    othersFull_ = true;
    return false;
  }
  return true;
}

void PipeLoop::onConn(uint64_t id, uint32_t events) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;  // closed earlier in this round
  Conn& c = *it->second;
  const bool hangup = (events & (EPOLLHUP | EPOLLERR)) != 0;
  if ((events & EPOLLIN) || hangup) {
    if (!c.eof && !c.lastWords && !held(c)) {
      const Read r = readSome(c);
      if (r == Read::kGone) return;
      if (r == Read::kData || r == Read::kEnd) {
        if (!takeLines(c)) return;
      }
      // Fully closed peer: nobody reads the answers, and its hang-up would wake us
      // again and again.
      if (hangup && r != Read::kData) return drop(id);
    } else if (hangup) {
      return drop(id);
    }
  }
  settle(c);
}

PipeLoop::Read PipeLoop::readSome(Conn& c) {
  char buf[kReadChunk];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      c.io.Feed(std::string_view(buf, static_cast<std::size_t>(n)), Clock::now());
      return Read::kData;
    }
    if (n == 0) {
      c.eof = true;
      return Read::kEnd;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::kNothing;
    drop(c.id);
    return Read::kGone;
  }
}

// Handles the complete lines that wait, while the connection may queue requests.
bool PipeLoop::takeLines(Conn& c) {
  while (!c.lastWords) {
    if (held(c)) {
      c.io.Hold(true, Clock::now());
      return true;
    }
    c.io.Hold(false, Clock::now());
    auto next = c.io.NextLine();
    if (!next.ok()) {
      drop(c.id);  // overlong: closed without an answer
      return false;
    }
    std::optional<std::string> line = std::move(next).value();
    if (!line) {
      if (!c.eof || c.restTaken) return true;
      c.restTaken = true;
      line = c.io.Rest();
      if (!line) return true;
    }
    if (!handleLine(c, *line)) return false;
  }
  return true;
}

bool PipeLoop::handleLine(Conn& c, const std::string& line) {
  auto req = ipc::DecodeRequest(line);
  if (!req.ok()) return true;
  c.io.Spoke();

  const std::string owner = a_.ownerSID();
  if (!owner.empty() && owner != c.sid && c.sid != kSystemSID) {
    c.io.Queue(ipc::EncodeResponse(ipc::Response{req->id, {}, kOtherUser}), Clock::now());
    c.lastWords = true;
    return true;
  }

  if (req->method == "subscribe" && !c.sub) {
    auto [q, end] = a_.Subscribe([inbox = inbox_, id = c.id] { inbox->Events(id); });
    c.sub = q;
    c.unsubscribe = end;
    c.io.Queue(ipc::EncodeResponse(ipc::Response{req->id, RawJSON{"true"}, std::nullopt}), Clock::now());
    return true;
  }

  ++c.jobs;
  // A search is worth only as much as its asker: it ends with the connection. Other
  // methods run to their end, so a change begun in the cloud is finished here too.
  const Context& parent = req->method == "search" ? c.life : ctx_;
  pool_.Submit(c.id, [&a = a_, ctx = parent, inbox = inbox_, id = c.id, sid = c.sid, r = std::move(req).value()] {
    auto [rctx, cancel] = Context::WithTimeout(ctx, kRequestLimit);
    auto res = a.dispatch(rctx, r.id, r.method, r.params, sid);
    cancel();
    ipc::Response resp{r.id, {}, std::nullopt};
    if (res.ok()) {
      resp.result = std::move(res).value();
    } else {
      resp.error = toIPCError(res.error());
    }
    inbox->Answer(id, ipc::EncodeResponse(resp));
  });
  return true;
}

void PipeLoop::onInbox() {
  auto batch = inbox_->Take();
  for (auto& [id, line] : batch.answers) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;  // the client left while its request ran
    Conn& c = *it->second;
    --c.jobs;
    c.io.Queue(line, Clock::now());
    if (!takeLines(c)) continue;  // room for requests held back
    settle(c);
  }
  for (uint64_t id : batch.events) {
    auto it = conns_.find(id);
    if (it == conns_.end() || !it->second->sub) continue;
    Conn& c = *it->second;
    bool any = false;
    while (auto ev = c.sub->TryPop()) {
      RawJSON data{ev->data ? core::DumpJson(*ev->data) : "null"};
      c.io.Queue(ipc::EncodeEvent(ipc::Event{ev->type, data}), Clock::now());
      any = true;
    }
    if (any) settle(c);
  }
}

bool PipeLoop::flush(Conn& c) {
  for (;;) {
    const std::string_view out = c.io.Pending();
    if (out.empty()) return true;
    const ssize_t n = ::send(c.fd.get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      c.io.Sent(static_cast<std::size_t>(n), Clock::now());
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    drop(c.id);
    return false;
  }
}

// Sends what it can, then closes the connection or sets what the loop waits for.
void PipeLoop::settle(Conn& c) {
  if (!flush(c)) return;
  if (auto cut = c.io.Check(Clock::now()); cut == PipeConn::Cut::kOverflow) {
    core::Logf("potok: klient rozłączony ({})", CutReason(cut));
    return drop(c.id);
  }
  const bool idle = c.io.Pending().empty();
  if (idle && (c.lastWords || (c.eof && c.restTaken && c.jobs == 0))) return drop(c.id);
  uint32_t mask = 0;
  if (!c.eof && !c.lastWords && !held(c)) mask |= EPOLLIN;
  if (!idle) mask |= EPOLLOUT;
  if (mask == c.mask) return;
  epoll_event ev{};
  ev.events = mask;
  ev.data.u64 = c.id;
  if (::epoll_ctl(ep_, EPOLL_CTL_MOD, c.fd.get(), &ev) != 0) return drop(c.id);
  c.mask = mask;
}

void PipeLoop::sweep(Clock::time_point now) {
  std::vector<std::pair<uint64_t, PipeConn::Cut>> cuts;
  // Connections still without a request after their time, by user. A user may keep a
  // few (qmhctl asks for a password before its first request); past that all go.
  std::unordered_map<uid_t, std::vector<uint64_t>> quiet;
  for (auto& [id, c] : conns_) {
    if (auto cut = c->io.Check(now); cut != PipeConn::Cut::kNone) {
      cuts.emplace_back(id, cut);
    } else if (c->io.Overdue(now)) {
      quiet[c->uid].push_back(id);
    }
  }
  for (auto& [uid, ids] : quiet) {
    if (ids.size() <= lim_.quietPerUser) continue;
    for (uint64_t id : ids) cuts.emplace_back(id, PipeConn::Cut::kSilent);
  }
  if (cuts.empty()) return;
  // One line per reason: a crowd of stalled clients must not flood the log.
  std::map<PipeConn::Cut, int> counts;
  for (auto [id, cut] : cuts) {
    drop(id);
    ++counts[cut];
  }
  for (auto [cut, n] : counts) core::Logf("potok: rozłączono klientów: {} ({})", n, CutReason(cut));
}

void PipeLoop::drop(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  Conn& c = *it->second;
  (void)::epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd.get(), nullptr);
  if (c.unsubscribe) c.unsubscribe();
  ::shutdown(c.fd.get(), SHUT_RDWR);
  pool_.Drop(id);
  if (auto u = perUser_.find(c.uid); u != perUser_.end()) {
    if (--u->second < lim_.perUser) crowded_.erase(c.uid);
    if (u->second == 0) perUser_.erase(u);
  }
  conns_.erase(it);  // ends the connection's context: its search stops
  if (conns_.size() < lim_.maxConns) full_ = false;
  if (conns_.size() + lim_.reserved < lim_.maxConns) othersFull_ = false;
}

}  // namespace

Error Agent::ServePipe(const Context& ctx, const std::string& path) { return ServePipe(ctx, path, PipeLimits{}); }

Error Agent::ServePipe(const Context& ctx, const std::string& path, const PipeLimits& lim) {
  auto listener = platform::ListenUnix(path);
  if (!listener.ok()) return listener.error();
  const int lfd = listener->get();
  Error err;
  {
    const int flags = ::fcntl(lfd, F_GETFL);
    platform::Fd ep(::epoll_create1(EPOLL_CLOEXEC));
    platform::Fd efd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (flags < 0 || ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK) != 0 || !ep || !efd) {
      err = core::ErrnoError("potok", errno);
    } else {
      auto inbox = std::make_shared<Inbox>(std::move(efd));
      epoll_event lev{};
      lev.events = EPOLLIN;
      lev.data.u64 = kListenerKey;
      epoll_event iev{};
      iev.events = EPOLLIN;
      iev.data.u64 = kInboxKey;
      if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, lfd, &lev) != 0 ||
          ::epoll_ctl(ep.get(), EPOLL_CTL_ADD, inbox->fd(), &iev) != 0) {
        err = core::ErrnoError("epoll", errno);
      } else {
        auto stopReg = ctx.OnDone([inbox] { inbox->Wake(); });
        PipeLoop loop(*this, ctx, lfd, ep.get(), inbox, lim);
        err = loop.Run();
      }
    }
  }
  ::unlink(path.c_str());
  if (err) return err;
  return ctx.err();
}

}  // namespace qmh::agent
