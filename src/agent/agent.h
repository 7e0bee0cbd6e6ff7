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

#include "agent/events.h"
#include "agent/state.h"
#include "agent/status.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/secret.h"
#include "ipc/records.h"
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
  virtual core::Error Close() = 0;
};
using IndexOpener = std::function<core::Result<std::unique_ptr<Index>>(const std::string& dbPath, ProgressFn)>;

struct Empty {};

struct Options {
  std::string ServerURL;
  std::string DataDir;
  std::shared_ptr<platform::Protector> Protector;
  std::string Lang;
  std::shared_ptr<core::BoundedQueue<Empty>> NetChanges;  // may be absent
  std::chrono::milliseconds BackoffMin{0};  // zero: 1 s
  std::chrono::milliseconds BackoffMax{0};  // zero: 60 s
  std::chrono::milliseconds PingEvery{0};   // zero: 30 s
  IndexOpener OpenIndex;                     // absent: the agent runs without an index
  // The clock of the agent's rate limits (tests move it by hand); absent: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> Now;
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
  std::pair<Subscription, std::function<void()>> Subscribe();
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

  // Serves the local socket at `path` until `ctx` ends or accepting fails.
  core::Error ServePipe(const core::Context& ctx, const std::string& path);

  // One request's work: the method table and the owner rule for new installations.
  core::Result<core::RawJSON> dispatch(const core::Context& ctx, int64_t id, const std::string& method,
                                       const core::RawJSON& params, const std::string& callerSID);

  const Options& options() const { return opt_; }

 private:
  explicit Agent(Options opt);
  core::Error unlock();
  std::string phaseLocked() const;
  core::Error saveLocked() { return save(st_, opt_.DataDir); }

  Options opt_;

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
  std::optional<PairingView> pairing_;
  std::unordered_map<UUID, Time> lastConn_;
  IndexProgress idxProg_;
  std::chrono::steady_clock::time_point idxSent_{};

  core::BoundedQueue<Empty> kick_{1};
  std::unique_ptr<Index> idx_;

  std::mutex subMu_;
  std::set<Subscription> subs_;

  std::mutex askMu_;  // guards askedAt_, kept apart from the state lock
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> askedAt_;
};

// The pipe error of an agent error: agent error records pass unchanged, check errors
// become their code, "bad params" becomes "bad_request", anything else "network".
ipc::Error toIPCError(const core::Error& err);

}  // namespace qmh::agent
