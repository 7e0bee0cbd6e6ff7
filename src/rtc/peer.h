// One WebRTC peer connection for data channels only: ICE (libnice) on a thread of its
// own, DTLS over the selected candidate pair, SCTP over DTLS. Everything that reacts to
// the network runs on that thread; the public calls may come from any other thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "rtc/cert.h"
#include "rtc/ice.h"
#include "rtc/sctp.h"
#include "rtc/sdp.h"

using GMainContext = struct _GMainContext;
using GMainLoop = struct _GMainLoop;
using NiceAgent = struct _NiceAgent;

namespace qmh::rtc {

class Dtls;

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  struct Callbacks {
    std::function<void(std::string)> onCandidate;  // a local candidate, "candidate:…"
    std::function<void(core::Error)> onFailed;      // failed or closed; at most once
    std::function<void(std::shared_ptr<DataChannel>)> onChannel;  // a channel is open
  };

  static core::Result<std::shared_ptr<PeerConnection>> New(Config cfg, Callbacks cb);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Offering side: the channel to open once connected (before CreateOffer).
  void CreateDataChannel(std::string label);
  // Makes this side's description and sets it as the local one.
  core::Result<std::string> CreateOffer();
  core::Result<std::string> CreateAnswer();
  core::Error SetRemoteDescription(const std::string& sdp, bool isOffer);
  bool HasRemoteDescription() const;
  core::Error AddRemoteCandidate(const std::string& cand);
  // Local candidates are held until the caller has sent its description, since a peer
  // refuses candidates before it. From then on each one is reported as it comes.
  void ReleaseCandidates();
  // Closes everything; reports "closed" through onFailed if nothing failed before.
  void Close();

 private:
  PeerConnection(Config cfg, Callbacks cb);
  core::Error start();
  core::Error configureServers();
  void enlargeSocketBuffers();
  // Runs `fn` on the connection's thread and waits for it; false (and `fn` not run) once
  // the connection is closing.
  bool runSync(std::function<void()> fn);
  // Queues `fn` on the connection's thread; false (and `fn` dropped) once it is closing.
  bool post(std::function<void()> fn);
  void attach(std::function<void()> fn);
  void fail(core::Error err);
  std::size_t localMaxMessage() const;

  // On the connection's thread:
  void onLocalCandidate(std::string cand);
  void onIceState(unsigned state);
  void onDatagram(std::span<const uint8_t> data);
  void startDtls();
  void startSctp();
  void serviceSctp();
  void sendDatagram(std::span<const uint8_t> data);
  std::string writeLocal(bool offer, const SessionDescription* remoteOffer);

  Config cfg_;
  Callbacks cb_;
  Certificate cert_;

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex loopMu_;  // orders posted tasks before the loop's last one
  bool loopEnding_ = false;
  std::thread thread_;
  std::thread::id threadId_;
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;

  mutable std::mutex mu_;  // the fields below
  bool offerer_ = false;
  bool haveRemote_ = false;
  bool released_ = false;
  bool closed_ = false;
  std::vector<std::string> heldCandidates_;
  std::vector<std::string> channelsToOpen_;
  std::string localUfrag_, localPwd_;
  bool dtlsClient_ = true;
  uint16_t remoteSctpPort_ = 5000;
  std::size_t remoteMaxMessage_ = 65536;
  std::vector<std::pair<std::string, std::string>> remoteFingerprints_;
  std::string remoteMid_ = "0";
  uint64_t sessionId_ = 0;
  std::optional<SessionDescription> remoteOffer_;  // answering side, for the answer

  // The connection's thread only (set up there, torn down after it stopped).
  std::unique_ptr<Dtls> dtls_;
  std::shared_ptr<SctpTransport> sctp_;
  bool iceConnected_ = false;
  bool servicing_ = false;      // feeding SCTP input or running its service
  bool serviceAgain_ = false;   // SCTP asked for service meanwhile
  std::atomic<bool> serviceQueued_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace qmh::rtc
