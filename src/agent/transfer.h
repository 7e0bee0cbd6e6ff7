// The transfer manager: one WebRTC session per paired phone, fed by the phone's signals
// from the cloud service. Once a session's data channel opens it runs the Noise
// handshake, checks the phone's key against the one stored at pairing and serves the
// file request protocol on the encrypted channel until it ends or idles.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cloud/records.h"
#include "core/base64.h"
#include "core/context.h"
#include "core/logonce.h"
#include "core/tasks.h"
#include "core/uuid.h"
#include "fileproto/serve.h"
#include "filesrv/entry.h"
#include "index/records.h"
#include "rtc/ice.h"
#include "rtc/session.h"

namespace qmh::agent {

class Agent;

// How long each stage of a phone's session may take; tests shorten them.
struct TransferLimits {
  std::chrono::milliseconds connect{40000};    // until the data channel opens
  std::chrono::milliseconds handshake{20000};  // the Noise handshake
  std::chrono::milliseconds idle{900000};      // without a message from the phone
};

// TURN credentials are fetched again when they expire within this time.
inline constexpr std::chrono::seconds kTurnMargin{120};
// The token and TURN requests together.
inline constexpr std::chrono::seconds kTurnFetchLimit{8};
// Lifetime of credentials whose ttl is zero or negative.
inline constexpr std::chrono::seconds kTurnDefaultLife{300};
// Minimum gap between two "connected" records of one phone.
inline constexpr std::chrono::seconds kConnectedGap{30};
inline constexpr int64_t kSearchLimit = 100;

// The entries of index files a phone may see: only files of `folders`, never inside
// the hidden trash or unfinished uploads (any letter case); the index's order kept.
std::vector<filesrv::Entry> VisibleEntries(const std::vector<index::File>& files,
                                           const std::vector<filesrv::Folder>& folders);

// The page size of a category listing: `limit` when 1 to 500, else 200.
int64_t CategoryPage(int64_t limit);

class Index;

// The index's part of a channel's catalog: search, counts and category pages showing
// only what `folders` hold, and a fresh look at paths a phone changed. Empty without an
// index.
fileproto::Catalog IndexCatalog(Index* idx, std::vector<filesrv::Folder> folders);

class TransferMgr {
 public:
  explicit TransferMgr(Agent& a);
  // Closes every session and waits for their tasks.
  ~TransferMgr();
  TransferMgr(const TransferMgr&) = delete;
  TransferMgr& operator=(const TransferMgr&) = delete;

  // One signal of a paired phone: an offer replaces the phone's session with a new one,
  // anything else goes to the current session (dropped without one).
  void onSignal(const std::string& kind, const std::string& sdp, const std::string& cand, const core::UUID& phone);

  // The ICE servers of a new session: the STUN server, then TURN while the last
  // credentials are valid.
  std::vector<rtc::IceServer> ice();
  // Fetches TURN credentials when the stored ones expire within kTurnMargin; a failure
  // keeps the old ones.
  void refreshTurn();

  // Closes sessions of phones no longer paired or paired again with another key.
  void prune();
  // Closes every session.
  void closeAll();
  // Closes every session for good and waits for their tasks; later offers are dropped.
  void shutdown();

  // The shared folders as the file server takes them.
  std::vector<filesrv::Folder> sharedFolders();
  // The index and agent hooks of a channel serving `folders`.
  fileproto::Catalog catalog(std::vector<filesrv::Folder> folders);

  // Sessions alive now (tests).
  std::size_t sessions();

 private:
  struct Peer {
    std::string name;
    core::UUID link;
    core::Bytes phoneSign;
    core::Bytes phoneDH;
  };
  core::Result<std::shared_ptr<rtc::Session>> start(const core::UUID& phone);
  void serve(std::shared_ptr<rtc::Session> s, core::UUID phone, Peer peer);
  void dropIf(const std::shared_ptr<rtc::Session>& s, const core::UUID& phone);
  std::optional<core::Bytes> phoneKey(const core::UUID& phone);

  Agent& a_;
  // Ends the session tasks' waits when the manager goes.
  core::Context life_ = core::Context::Background();
  std::function<void()> end_;

  std::mutex mu_;  // sess_ and keys_; may be held while taking the agent's lock
  std::unordered_map<core::UUID, std::shared_ptr<rtc::Session>> sess_;
  std::unordered_map<core::UUID, core::Bytes> keys_;

  std::mutex turnMu_;
  cloud::TurnCreds turn_;
  std::chrono::steady_clock::time_point turnExp_{};  // on the agent's clock
  // Every offer asks for TURN again while it is out of reach: logged once until it changes.
  core::LogOnce turnTrouble_;

  core::TaskGroup tasks_;  // last: waited for before the fields above go
};

}  // namespace qmh::agent
