// The agent's side of the local socket: one reading thread per connection, one thread
// per request, one event forwarder per subscribed connection, and the owner rule on
// every request.
#include <sys/socket.h>
#include <unistd.h>

#include <list>

#include "agent/agent.h"
#include "agent/params.h"
#include "agent/suggested.h"
#include "core/log.h"
#include "core/tasks.h"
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
constexpr int kWriteTimeoutSeconds = 10;

const ipc::Error kOtherUser{"other_user", "Quillmere Home skonfigurował inny użytkownik tego komputera"};
const ipc::Error kNotReadyOwner{"not_ready", "najpierw zaloguj się albo załóż konto"};

struct Conn {
  platform::Fd fd;
  std::mutex wmu;  // one whole line at a time
  std::string sid;
  std::function<void()> unsubscribe;

  Error Write(const std::string& line) {
    std::lock_guard lk(wmu);
    return platform::WriteAll(fd.get(), line + "\n");
  }
};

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
      return toRaw(OrderedJson(idx_ ? idx_->Search(p.q, p.limit) : std::vector<index::File>{}));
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

// Serves one connection until it ends; requests still running finish on their own.
void serveConn(Agent& a, const Context& ctx, const std::shared_ptr<Conn>& c, core::TaskGroup& tasks) {
  ipc::LineReader reader(c->fd.get());
  for (;;) {
    auto line = reader.Next();
    if (!line.ok()) break;
    auto req = ipc::DecodeRequest(*line);
    if (!req.ok()) continue;

    if (c->sid.empty()) {
      auto uid = platform::PeerUid(c->fd.get());
      if (!uid.ok()) {
        core::Logf("potok: tożsamość klienta: {}", uid.error());
        break;
      }
      c->sid = platform::SidForUid(*uid);
    }

    const std::string owner = a.ownerSID();
    if (!owner.empty() && owner != c->sid && c->sid != kSystemSID) {
      (void)c->Write(ipc::EncodeResponse(ipc::Response{req->id, {}, kOtherUser}));
      break;
    }

    if (req->method == "subscribe" && !c->unsubscribe) {
      auto [q, end] = a.Subscribe();
      c->unsubscribe = end;
      tasks.Go([c, q = q] {
        while (auto ev = q->Pop()) {
          RawJSON data{ev->data ? core::DumpJson(*ev->data) : "null"};
          if (c->Write(ipc::EncodeEvent(ipc::Event{ev->type, data}))) break;
        }
      });
      (void)c->Write(ipc::EncodeResponse(ipc::Response{req->id, RawJSON{"true"}, std::nullopt}));
      continue;
    }

    tasks.Go([&a, ctx, c, r = std::move(req).value()] {
      auto [rctx, cancel] = Context::WithTimeout(ctx, kRequestLimit);
      auto res = a.dispatch(rctx, r.id, r.method, r.params, c->sid);
      ipc::Response resp{r.id, {}, std::nullopt};
      if (res.ok()) {
        resp.result = std::move(res).value();
      } else {
        resp.error = toIPCError(res.error());
      }
      (void)c->Write(ipc::EncodeResponse(resp));
      cancel();
    });
  }
  if (c->unsubscribe) c->unsubscribe();
  ::shutdown(c->fd.get(), SHUT_RDWR);
}

}  // namespace

Error Agent::ServePipe(const Context& ctx, const std::string& path) {
  auto listener = platform::ListenUnix(path);
  if (!listener.ok()) return listener.error();
  const int lfd = listener->get();

  // Every thread of the server, waited for before returning.
  core::TaskGroup tasks;
  std::mutex connsMu;
  std::list<std::shared_ptr<Conn>> conns;
  bool stopping = false;

  auto stopReg = ctx.OnDone([&] {
    {
      std::lock_guard lk(connsMu);
      stopping = true;
      for (auto& c : conns) ::shutdown(c->fd.get(), SHUT_RDWR);
    }
    ::shutdown(lfd, SHUT_RDWR);
  });

  for (;;) {
    auto accepted = platform::AcceptUnix(lfd);
    if (!accepted.ok()) break;
    auto c = std::make_shared<Conn>();
    c->fd = std::move(accepted).value();
    (void)platform::SetSendTimeout(c->fd.get(), kWriteTimeoutSeconds);
    std::list<std::shared_ptr<Conn>>::iterator it;
    {
      std::lock_guard lk(connsMu);
      if (stopping) break;
      it = conns.insert(conns.end(), c);
    }
    tasks.Go([this, ctx, c, &tasks, &connsMu, &conns, it] {
      serveConn(*this, ctx, c, tasks);
      std::lock_guard lk(connsMu);
      conns.erase(it);
    });
  }
  stopReg.reset();
  {
    std::lock_guard lk(connsMu);
    for (auto& c : conns) ::shutdown(c->fd.get(), SHUT_RDWR);
  }
  tasks.Wait();
  ::unlink(path.c_str());
  return ctx.err();
}


}  // namespace qmh::agent
