// The agent: its state and secrets, status and events, and the seams where the file
// index, the cloud client and the transfer manager join.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/clock.h"
#include "agent/events.h"
#include "agent/ipcconn.h"
#include "agent/pairing.h"
#include "agent/params.h"
#include "agent/state.h"
#include "agent/status.h"
#include "agent/transfer.h"
#include "cloud/client.h"
#include "cloud/signal.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/secret.h"
#include "core/tasks.h"
#include "core/wake.h"
#include "index/records.h"
#include "ipc/records.h"
#include "platform/power.h"
#include "platform/protector.h"

namespace qmh::agent {

// The application's fixed sealing entropy (17 ASCII bytes). Never change it once
// released: everything sealed with it would become unreadable.
inline constexpr char kSealEntropy[] = "qmh-agent-seal-v1";
static_assert(sizeof(kSealEntropy) - 1 == 17);

// What the agent needs of the file index.
struct IndexFolder {
  std::string id;    // the shared folder's UUID text
  std::string path;
  friend bool operator==(const IndexFolder&, const IndexFolder&) = default;
};
using ProgressFn = std::function<void(bool running, const std::string& folder, int64_t scanned)>;
class Index {
 public:
  virtual ~Index() = default;
  virtual void Sync(std::vector<IndexFolder> folders) = 0;
  // Indexed files per shared folder id.
  virtual core::Result<std::map<std::string, int64_t>> FolderCounts() = 0;
  // The index's queries for the tray; an index that cannot answer them finds nothing.
  // Search stops when ctx ends (its asker has gone) and refuses an overlong query.
  virtual core::Result<std::vector<index::File>> Search(const core::Context& /*ctx*/, const std::string& /*q*/,
                                                        int64_t /*limit*/) {
    return std::vector<index::File>{};
  }
  virtual core::Result<std::vector<index::File>> List(const std::string& /*cats*/, const std::string& /*folder*/,
                                                      int64_t /*offset*/, int64_t /*limit*/) {
    return std::vector<index::File>{};
  }
  virtual core::Result<std::vector<index::CatCount>> Counts() { return std::vector<index::CatCount>{}; }
  // Looks at these paths of a folder again soon (after a phone changed them).
  virtual void Refresh(const std::string& /*folderID*/, const std::vector<std::string>& /*rels*/) {}
  virtual core::Error Close() = 0;
};
using IndexOpener = std::function<core::Result<std::unique_ptr<Index>>(const std::string& dbPath, ProgressFn)>;


struct Options {
  std::string ServerURL;
  std::string DataDir;
  std::shared_ptr<platform::Protector> Protector;
  std::string Lang;
  // Fired on every change of the network's links and addresses; may be absent.
  std::shared_ptr<core::Trigger> NetChanges;
  std::chrono::milliseconds BackoffMin{0};  // zero: 1 s
  std::chrono::milliseconds BackoffMax{0};  // zero: 60 s
  std::chrono::milliseconds PingEvery{0};   // zero: 30 s
  IndexOpener OpenIndex;                     // absent: the agent runs without an index
  // The clock of the agent's rate limits (tests move it by hand); absent: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> Now;
  // Wall time and the session loop's waits; absent: the system's clocks.
  std::shared_ptr<agent::Clock> Clock;
  // Uniform in [0, 1), for the jitter of reconnection waits; absent: the system's
  // random source.
  std::function<double()> Random;
  // Keeps the computer awake while phones are served; absent: it may sleep.
  std::shared_ptr<platform::StayAwake> Power;
  // The STUN server of phone sessions as "host:port"; empty: none.
  std::string Stun;
  // The local addresses phone sessions may use; empty: every interface.
  std::vector<std::string> IceAddresses;
  TransferLimits Transfer;
};

// Fixed check errors; their texts are the codes the pipe answers with.
extern const core::Error kPasswordMismatch;
extern const core::Error kWeakPassword;
extern const core::Error kInvalidName;
extern const core::Error kNotLoggedIn;
extern const core::Error kInvalidFolder;
extern const core::Error kFolderAccess;
extern const core::Error kNotReady;
extern const core::Error kBadParams;  // "bad params"

// The SID text of the system account; it may always use the agent, never owns it.
inline constexpr const char* kSystemSID = "S-1-5-18";

// One folder as the tray sends it for sharing.
using FolderIn = FolderSpec;

// What phones may change in the shared folders; read afresh for every phone request.
struct Permissions {
  bool del = false;
  bool rename = false;
  bool upload = false;
  friend bool operator==(const Permissions&, const Permissions&) = default;
};

using Subscription = std::shared_ptr<core::BoundedQueue<Event>>;
constexpr std::size_t kSubscriberQueue = 64;
constexpr std::size_t kTrashMax = 2000;

class Agent {
 public:
  static core::Result<std::unique_ptr<Agent>> New(Options opt);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Closes the phone sessions, then the index.
  core::Error Close();

  Status GetStatus();

  // A queue of up to 64 events and the function that ends it (safe to call twice).
  // `onEvent`, when given, runs after each event queued (with the subscribers' lock
  // held: it must only signal).
  std::pair<Subscription, std::function<void()>> Subscribe(std::function<void()> onEvent = {});
  // Offers an event to every subscriber without waiting; full queues drop it.
  // Never call with mu_ held.
  void emit(std::string type, std::optional<core::OrderedJson> data = std::nullopt);
  void emitState() { emit(kEvState); }

  // Hands the shared folders to the index.
  void syncIndex();
  // Progress reports from the index: at most two "index" events a second while
  // running; the report that scanning stopped always goes out.
  void onIndexProgress(bool running, const std::string& folder, int64_t scanned);

  // Makes `sid` the owner unless one is already set.
  core::Error SetOwner(const std::string& sid);
  std::string ownerSID();

  // The file server's OnDenied hook: with the tray listening, asks it (the
  // "need_access" event, at most once a second per path) to grant the service access
  // and answers true, so the caller waits; without a listener answers false.
  bool askAccess(const std::string& absPath);
  // Records an item a phone moved into the hidden trash (the newest kTrashMax are
  // kept), saves the state and announces it with the "trashed" event.
  void recordTrash(const std::string& folderID, const std::string& rel, const std::string& trashPath);
  // The trash record, oldest first.
  std::vector<TrashItem> TrashPending();
  // Forgets the first record with this path (exact match) and saves; unknown paths are
  // no error.
  core::Error TrashDone(const std::string& path);

  // Account and computer setup. Cloud calls run without mu_ held; `ctx` bounds them.
  // Check errors come back unwrapped (kPasswordMismatch, kWeakPassword, kInvalidName,
  // kNotLoggedIn, kNotReady), cloud refusals as cloud::APIError.
  core::Error Register(const core::Context& ctx, std::string_view first, std::string_view last,
                       std::string_view email, std::string_view password, std::string_view password2);
  core::Error Verify(const core::Context& ctx, std::string_view code, std::string_view password);
  core::Error Resend(const core::Context& ctx);
  core::Error CancelRegistration();
  core::Error Login(const core::Context& ctx, std::string_view email, std::string_view password);
  core::Error ResetPasswordRequest(const core::Context& ctx, std::string_view email);
  core::Error ResetPasswordConfirm(const core::Context& ctx, std::string_view email, std::string_view code,
                                   std::string_view password, std::string_view password2);
  // Registers this computer (device keys, cloud device) on the first run, renames it on
  // later ones; then derives the computer-password secret from `password` afresh and
  // forgets past pairing failures.
  core::Error SetupComputer(const core::Context& ctx, std::string_view name, std::string_view password);
  core::Error Rename(const core::Context& ctx, std::string_view name);
  // Stored as given; the cloud service is not told.
  core::Error SetLanguage(const std::string& code);
  // The last `n` bytes of logs/agent.log; "" without a log.
  std::string LogTail(std::size_t n);

  // Replaces the shared folders after checking every entry (kInvalidFolder,
  // kFolderAccess; nothing is stored when one fails). A folder keeps its id while its
  // path stays the same. On success the phone sessions are closed and the index synced,
  // even when saving failed (then the save error comes back).
  core::Result<std::vector<Folder>> SetFolders(const std::vector<FolderIn>& folders);
  core::Error SetPermissions(bool del, bool rename, bool upload);
  Permissions permissions();

  // The device token, fetched anew when the cached one has five minutes or less left;
  // kNotReady before the computer is set up.
  core::Result<std::string> deviceToken(const core::Context& ctx);
  void dropToken();

  // The cloud session loop: keeps the signalling connection up until `ctx` ends.
  void Run(const core::Context& ctx);
  // Sends over the signalling connection when there is one (dropped silently
  // otherwise); a failed send is logged and returned.
  core::Error sendMsg(const cloud::Msg& m);
  // Wakes the cloud session loop (after computer setup).
  void wake() { kick_.Fire(); }
  // Holds the computer awake until the returned function is called (at most once
  // counts).
  std::function<void()> stayAwake();

  // Pairing phones. NewPairing registers an offer with the cloud service and answers
  // its QR text and expiry; kNotReady before the computer is set up.
  core::Result<PairingView> NewPairing(const core::Context& ctx);
  void CancelPairing();
  // Removes a paired phone (an unknown id is no error), then withdraws its link at the
  // cloud service, whose failure is only logged.
  core::Error RemovePhone(const core::Context& ctx, bool blocked, const UUID& id);

  // Serves the local socket at `path` until `ctx` ends.
  core::Error ServePipe(const core::Context& ctx, const std::string& path);
  core::Error ServePipe(const core::Context& ctx, const std::string& path, const PipeLimits& lim);

  // One request's work: the method table and the owner rule for new installations.
  core::Result<core::RawJSON> dispatch(const core::Context& ctx, int64_t id, const std::string& method,
                                       const core::RawJSON& params, const std::string& callerSID);

  const Options& options() const { return opt_; }
  TransferMgr& transfers() { return *xfer_; }

 private:
  explicit Agent(Options opt);
  core::Error unlock();
  std::string phaseLocked() const;
  core::Error saveLocked() { return save(st_, opt_.DataDir); }
  // Shared end of Verify and Login: fetches the account, seals and stores the session.
  core::Error afterLogin(const core::Context& ctx, const std::string& session);
  // Ends every phone's transfer session, so phones reconnect and see the new folder set.
  void closeAllSessions() { xfer_->closeAll(); }

  // The session loop's pieces.
  struct CloudConn;
  struct ConnEnd {
    core::Error err;
    bool healthy = false;  // the connection was up before it ended
  };
  ConnEnd connectOnce(const core::Context& ctx);
  // One received signalling message, as the connection's reader hands it over.
  void handle(const core::Context& ctx, const cloud::Msg& m);
  void keepAlive(const core::Context& cctx, const std::shared_ptr<CloudConn>& c);
  void waitWake(const core::Context& ctx, Clock::Steady::duration d);
  // Sleeps on the clock until `until`; false as soon as `woken` (asked first and after
  // every wake of `w`) says so.
  bool sleepUntil(core::Waker& w, Clock::Steady::time_point until, const char* what,
                  const std::function<bool()>& woken);
  // Sleeps `d` on the clock, woken early only by `ctx` ending; false then.
  bool sleepFor(const core::Context& ctx, Clock::Steady::duration d, const char* what);
  void setOnline(bool on);
  void syncLinks(const core::Context& ctx);
  void onLinkRevoked(const cloud::Msg& m);
  void onPresence(const cloud::Msg& m);
  void onHello(const core::Context& ctx, const cloud::Msg& m);
  // Closes transfer sessions that are no longer allowed.
  void prune() { xfer_->prune(); }
  // A phone's WebRTC signal: records the connection, then hands it to the transfer
  // manager. Signals of unpaired devices are dropped.
  void onSignal(const cloud::Msg& m);

  // Pairing.
  void onLinkPending(const cloud::Msg& m);
  void onPake(const core::Context& ctx, const cloud::Msg& m);
  void pakeStart(const UUID& link, const PendingPair& entry, const cloud::PakeMsg& p,
                 const core::SecretBytes& pwSecret, const core::Bytes& pcSignPub);
  void pakeConfirm(const core::Context& ctx, const UUID& link, const PendingPair& entry, const cloud::PakeMsg& p);
  void pairFailed(const UUID& link, const PendingPair& entry);
  core::Error approve(const core::Context& ctx, const PendingPair& entry);
  void sendPake(const UUID& to, const UUID& link, const cloud::PakeMsg& p);
  core::Time now() { return clock_->Now(); }

  Options opt_;
  std::shared_ptr<Clock> clock_;
  cloud::Client api_;

  std::mutex mu_;  // guards everything below up to subMu_
  State st_;
  std::string session_;
  core::SecretBytes sign_;  // Ed25519 secret key (seed + public key, 64 bytes)
  core::SecretBytes dh_;    // X25519 private key
  core::SecretBytes pwSecret_;
  std::string token_;
  Time tokenExp_;
  bool online_ = false;
  std::unordered_map<UUID, bool> peersOn_;
  std::optional<Pairing> pairing_;
  std::unordered_map<UUID, PendingPair> pendings_;
  std::function<core::Error(const cloud::Msg&)> send_;
  std::unordered_map<UUID, Time> lastConn_;
  IndexProgress idxProg_;
  std::chrono::steady_clock::time_point idxSent_{};

  core::Trigger kick_;
  std::unique_ptr<Index> idx_;

  std::mutex subMu_;
  std::map<Subscription, std::function<void()>> subs_;  // queue -> its onEvent

  std::mutex askMu_;  // guards askedAt_, kept apart from the state lock
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> askedAt_;

  friend class TransferMgr;
  // Its sessions use everything above; it goes before them.
  std::unique_ptr<TransferMgr> xfer_;

  // Last: its destructor waits for the tasks, which use everything above.
  core::TaskGroup tasks_;
};

// The pipe error of an agent error: agent error records pass unchanged, check errors
// become their code, "bad params" becomes "bad_request", anything else "network".
ipc::Error toIPCError(const core::Error& err);

}  // namespace qmh::agent
