#include "rtc/peer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <nice/agent.h>
#include <openssl/rand.h>

#include <future>

#include <fmt/format.h>

#include "core/log.h"
#include "rtc/dtls.h"
#include "rtc/sdp.h"

namespace qmh::rtc {
namespace {

constexpr unsigned kComponent = 1;
// How often a pending DTLS handshake checks its retransmission timer.
constexpr unsigned kDtlsTimerMs = 20;
constexpr int kUdpBuffer = 4 * 1024 * 1024;

const core::Error kClosed = core::Error::New("rtc: peer connection closed");

// A callable carried through GLib's C callbacks. GLib's own locking orders the hand-off
// to the loop thread, but race detectors cannot see inside GLib; the flag's release and
// acquire state that order where they can.
struct Task {
  std::function<void()> fn;
  std::atomic<bool> handedOver{false};
};

gboolean RunTask(gpointer data) {
  auto* t = static_cast<Task*>(data);
  (void)t->handedOver.load(std::memory_order_acquire);
  t->fn();
  return G_SOURCE_REMOVE;
}

void FreeTask(gpointer data) {
  auto* t = static_cast<Task*>(data);
  (void)t->handedOver.load(std::memory_order_acquire);
  delete t;
}

// A host name or address literal as the numeric address libnice needs.
core::Result<std::string> Resolve(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return core::Error::New(fmt::format("ice: cannot resolve {}: {}", host, gai_strerror(rc)));
  }
  char buf[INET6_ADDRSTRLEN] = {};
  const void* addr = res->ai_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr);
  inet_ntop(res->ai_family, addr, buf, sizeof buf);
  freeaddrinfo(res);
  return std::string(buf);
}

// The line the peer gets for one of our candidates; empty for one it must not get.
// Relay-only, that is every candidate but the relayed ones, and a relayed one goes out
// with its related address (the local socket the relay is reached from) as 0.0.0.0 or
// ::, as browsers send it under a relay-only policy.
std::string SignalLine(NiceAgent* agent, const NiceCandidate* cand, bool relayOnly) {
  if (relayOnly && cand->type != NICE_CANDIDATE_TYPE_RELAYED) return "";
  NiceCandidate* shown = nice_candidate_copy(cand);
  if (relayOnly) {
    if (nice_address_ip_version(&shown->addr) == 6) {
      const guchar any[16] = {};
      nice_address_set_ipv6(&shown->base_addr, any);
    } else {
      nice_address_set_ipv4(&shown->base_addr, 0);
    }
    nice_address_set_port(&shown->base_addr, 0);
  }
  std::string line;
  if (gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, shown); sdp != nullptr) {
    line = CandidateForSignal(sdp);
    g_free(sdp);
  }
  nice_candidate_free(shown);
  return line;
}

uint64_t RandomSessionId() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v >> 2;  // SDP wants it to fit a signed 64-bit integer
}

}  // namespace

std::size_t PeerConnection::localMaxMessage() const {
  return cfg_.maxMessageSize == 0 ? kMaxIncomingMessage : cfg_.maxMessageSize;
}

PeerConnection::PeerConnection(Config cfg, Callbacks cb) : cfg_(std::move(cfg)), cb_(std::move(cb)) {}

core::Result<std::shared_ptr<PeerConnection>> PeerConnection::New(Config cfg, Callbacks cb) {
  std::shared_ptr<PeerConnection> pc(new PeerConnection(std::move(cfg), std::move(cb)));
  auto cert = Certificate::Generate();
  if (!cert) return cert.error();
  pc->cert_ = std::move(*cert);
  pc->sessionId_ = RandomSessionId();
  if (auto err = pc->start()) {
    pc->Close();
    return err;
  }
  return pc;
}

core::Error PeerConnection::start() {
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  agent_ = nice_agent_new_full(ctx_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  if (agent_ == nullptr) return core::Error::New("ice: cannot create the agent");
  // UPnP would multicast on the LAN; ICE-TCP candidates are of no use to phones.
  // force-relay pairs only relayed local candidates and keeps the others out of the
  // candidates the agent reports.
  g_object_set(agent_, "upnp", FALSE, "ice-tcp", FALSE, "force-relay", static_cast<gboolean>(cfg_.relayOnly),
               nullptr);
  for (const std::string& a : cfg_.localAddresses) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, a.c_str())) {
      return core::Error::New(fmt::format("ice: bad local address {}", a));
    }
    nice_agent_add_local_address(agent_, &addr);
  }
  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) return core::Error::New("ice: cannot add a stream");
  nice_agent_set_stream_name(agent_, stream_, "application");
  if (auto err = configureServers()) return err;

  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd)) {
    return core::Error::New("ice: no local credentials");
  }
  localUfrag_ = ufrag;
  localPwd_ = pwd;
  g_free(ufrag);
  g_free(pwd);

  g_signal_connect(agent_, "new-candidate-full",
                   G_CALLBACK(+[](NiceAgent* agent, NiceCandidate* cand, gpointer self) {
                     auto* pc = static_cast<PeerConnection*>(self);
                     std::string line = SignalLine(agent, cand, pc->cfg_.relayOnly);
                     if (!line.empty()) pc->onLocalCandidate(std::move(line));
                   }),
                   this);
  if (cfg_.relayOnly) {
    // Behind force-relay: a selected pair that bypasses the relay ends the connection
    // before DTLS starts over it.
    g_signal_connect(agent_, "new-selected-pair-full",
                     G_CALLBACK(+[](NiceAgent*, guint, guint, NiceCandidate* local, NiceCandidate*, gpointer self) {
                       if (local->type != NICE_CANDIDATE_TYPE_RELAYED) {
                         static_cast<PeerConnection*>(self)->fail(
                             core::Error::New("ice: relay-only, but the selected pair is not relayed"));
                       }
                     }),
                     this);
  }
  g_signal_connect(agent_, "component-state-changed",
                   G_CALLBACK(+[](NiceAgent*, guint, guint, guint state, gpointer self) {
                     static_cast<PeerConnection*>(self)->onIceState(state);
                   }),
                   this);
  nice_agent_attach_recv(agent_, stream_, kComponent, ctx_,
                         +[](NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
                           static_cast<PeerConnection*>(self)->onDatagram(
                               std::span(reinterpret_cast<const uint8_t*>(buf), len));
                         },
                         this);

  std::promise<std::thread::id> started;
  auto startedId = started.get_future();
  thread_ = std::thread([this, &started] {
    g_main_context_push_thread_default(ctx_);
    started.set_value(std::this_thread::get_id());
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  threadId_ = startedId.get();

  // Gathering starts at once; candidates are held until the description went out.
  bool ok = false;
  runSync([&] {
    ok = nice_agent_gather_candidates(agent_, stream_);
    if (ok) enlargeSocketBuffers();
  });
  if (!ok) return core::Error::New("ice: cannot gather candidates");
  return {};
}

void PeerConnection::enlargeSocketBuffers() {
  // A burst of SCTP packets overflows the default UDP receive buffer, and every drop
  // halves SCTP's congestion window. The kernel caps the size at net.core.rmem_max.
  GPtrArray* sockets = nice_agent_get_sockets(agent_, stream_, kComponent);
  if (sockets == nullptr) return;
  for (guint i = 0; i < sockets->len; ++i) {
    const int fd = g_socket_get_fd(static_cast<GSocket*>(g_ptr_array_index(sockets, i)));
    const int size = kUdpBuffer;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  g_ptr_array_unref(sockets);
}

core::Error PeerConnection::configureServers() {
  bool haveStun = false;
  bool haveTurn = false;
  for (const IceServer& s : cfg_.iceServers) {
    for (const std::string& url : s.urls) {
      auto u = ParseIceUrl(url);
      if (!u) return u.error();
      auto ip = Resolve(u->host);
      if (!ip) return ip.error();
      switch (u->scheme) {
        case IceScheme::kStun:
          if (!haveStun) {  // libnice takes one STUN server
            g_object_set(agent_, "stun-server", ip->c_str(), "stun-server-port", static_cast<guint>(u->port),
                         nullptr);
            haveStun = true;
          }
          break;
        case IceScheme::kStuns:
          break;  // STUN over TLS is not supported by the ICE library; skipped
        case IceScheme::kTurn:
        case IceScheme::kTurns: {
          const NiceRelayType type = u->scheme == IceScheme::kTurns ? NICE_RELAY_TYPE_TURN_TLS
                                     : u->transport == IceTransport::kTcp ? NICE_RELAY_TYPE_TURN_TCP
                                                                          : NICE_RELAY_TYPE_TURN_UDP;
          if (!nice_agent_set_relay_info(agent_, stream_, kComponent, ip->c_str(), u->port, s.username.c_str(),
                                         s.credential.c_str(), type)) {
            return core::Error::New(fmt::format("ice: cannot use TURN server {}", url));
          }
          haveTurn = true;
          break;
        }
      }
    }
  }
  // Without a relay there would be no candidate at all, and Connect would only end at
  // its deadline.
  if (cfg_.relayOnly && !haveTurn) return core::Error::New("ice: relay-only needs a TURN server");
  return {};
}

PeerConnection::~PeerConnection() {
  if (thread_.joinable() && std::this_thread::get_id() == threadId_) {
    // The last owner let go inside one of this connection's callbacks without closing it:
    // the thread cannot join itself, so it is left to end and its resources are leaked.
    g_main_loop_quit(loop_);
    thread_.detach();
    return;
  }
  Close();
}

void PeerConnection::attach(std::function<void()> fn) {
  GSource* src = g_idle_source_new();
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  auto* task = new Task{std::move(fn)};
  task->handedOver.store(true, std::memory_order_release);
  g_source_set_callback(src, RunTask, task, FreeTask);
  g_source_attach(src, ctx_);
  g_source_unref(src);
}

bool PeerConnection::post(std::function<void()> fn) {
  std::lock_guard lk(loopMu_);
  if (loopEnding_) return false;
  attach(std::move(fn));
  return true;
}

bool PeerConnection::runSync(std::function<void()> fn) {
  std::promise<void> done;
  auto f = done.get_future();
  bool here = false;
  {
    // Checked first: once the thread has ended, a new thread may carry its id.
    std::lock_guard lk(loopMu_);
    if (loopEnding_) return false;
    here = std::this_thread::get_id() == threadId_;
    if (!here) {
      attach([&] {
        fn();
        done.set_value();
      });
    }
  }
  if (here) {
    fn();
  } else {
    f.wait();
  }
  return true;
}

void PeerConnection::fail(core::Error err) {
  if (failed_.exchange(true)) return;
  if (cb_.onFailed) cb_.onFailed(std::move(err));
}

void PeerConnection::CreateDataChannel(std::string label) {
  std::lock_guard lk(mu_);
  channelsToOpen_.push_back(std::move(label));
}

std::string PeerConnection::writeLocal(bool offer, const SessionDescription* remoteOffer) {
  LocalDescription local;
  local.iceUfrag = localUfrag_;
  local.icePwd = localPwd_;
  local.fingerprint = Fingerprint{"sha-256", cert_.fingerprint()};
  local.setup = offer ? DtlsSetup::kActpass : (dtlsClient_ ? DtlsSetup::kActive : DtlsSetup::kPassive);
  local.sctpPort = 5000;
  local.maxMessageSize = localMaxMessage();
  local.sessionId = sessionId_;
  return offer ? WriteOffer(local) : WriteAnswer(*remoteOffer, local);
}

core::Result<std::string> PeerConnection::CreateOffer() {
  std::lock_guard lk(mu_);
  if (closed_) return kClosed;
  offerer_ = true;
  return writeLocal(true, nullptr);
}

core::Result<std::string> PeerConnection::CreateAnswer() {
  std::lock_guard lk(mu_);
  if (closed_) return kClosed;
  if (!remoteOffer_) return core::Error::New("rtc: an answer needs the peer's offer first");
  return writeLocal(false, &*remoteOffer_);
}

core::Error PeerConnection::SetRemoteDescription(const std::string& sdp, bool isOffer) {
  auto desc = ParseSdp(sdp);
  if (!desc) return desc.error();
  {
    std::lock_guard lk(mu_);
    if (closed_) return kClosed;
    if (isOffer == offerer_) {
      return core::Error::New(isOffer ? "rtc: an offer to the offering side" : "rtc: an answer to the answering side");
    }
    if (haveRemote_) return core::Error::New("rtc: renegotiation is not supported");
    switch (desc->setup) {
      case DtlsSetup::kActpass:
        if (!isOffer) return core::Error::New("sdp: an answer must choose a DTLS role");
        dtlsClient_ = true;
        break;
      case DtlsSetup::kActive:
        dtlsClient_ = false;
        break;
      case DtlsSetup::kPassive:
        dtlsClient_ = true;
        break;
    }
    remoteSctpPort_ = desc->sctpPort;
    remoteMaxMessage_ = desc->maxMessageSize ? static_cast<std::size_t>(*desc->maxMessageSize) : 65536;
    remoteFingerprints_.clear();
    for (const auto& f : desc->fingerprints) remoteFingerprints_.emplace_back(f.algorithm, f.value);
    remoteMid_ = desc->mid;
    haveRemote_ = true;
  }
  bool ok = false;
  if (!runSync([&] {
        ok = nice_agent_set_remote_credentials(agent_, stream_, desc->iceUfrag.c_str(), desc->icePwd.c_str());
      })) {
    return kClosed;
  }
  if (!ok) return core::Error::New("ice: the peer's credentials were refused");
  for (const std::string& c : desc->candidates) (void)AddRemoteCandidate(c);
  if (isOffer) {
    std::lock_guard lk(mu_);
    remoteOffer_ = std::move(*desc);
  }
  runSync([this] {
    if (iceConnected_) startDtls();
  });
  return {};
}

bool PeerConnection::HasRemoteDescription() const {
  std::lock_guard lk(mu_);
  return haveRemote_;
}

core::Error PeerConnection::AddRemoteCandidate(const std::string& cand) {
  auto line = CandidateForAgent(cand);
  if (!line) return line.error();
  core::Error err = kClosed;
  runSync([&] {
    err = {};
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line->c_str());
    if (c == nullptr) {
      err = core::Error::New(fmt::format("ice: cannot use candidate {}", cand));
      return;
    }
    GSList* list = g_slist_append(nullptr, c);
    if (nice_agent_set_remote_candidates(agent_, stream_, kComponent, list) < 0) {
      err = core::Error::New(fmt::format("ice: candidate refused: {}", cand));
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  });
  return err;
}

void PeerConnection::ReleaseCandidates() {
  std::vector<std::string> held;
  {
    std::lock_guard lk(mu_);
    released_ = true;
    held.swap(heldCandidates_);
  }
  for (auto& c : held) cb_.onCandidate(std::move(c));
}

void PeerConnection::onLocalCandidate(std::string cand) {
  {
    std::lock_guard lk(mu_);
    if (!released_) {
      heldCandidates_.push_back(std::move(cand));
      return;
    }
  }
  cb_.onCandidate(std::move(cand));
}

void PeerConnection::onIceState(unsigned state) {
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTED:
    case NICE_COMPONENT_STATE_READY:
      if (!iceConnected_ && !failed_.load()) {
        iceConnected_ = true;
        startDtls();
      }
      break;
    case NICE_COMPONENT_STATE_FAILED:
      fail(core::Error::New("ice: no working candidate pair"));
      break;
    default:
      break;  // disconnected is not a failure: the pair may come back
  }
}

void PeerConnection::startDtls() {
  if (dtls_ != nullptr) return;
  std::vector<RemoteFingerprint> fps;
  bool client = true;
  {
    std::lock_guard lk(mu_);
    if (!haveRemote_ || closed_) return;  // the description will start it
    for (const auto& [alg, value] : remoteFingerprints_) fps.push_back(RemoteFingerprint{alg, value});
    client = dtlsClient_;
  }
  auto d = Dtls::New(cert_, client ? DtlsRole::kClient : DtlsRole::kServer, std::move(fps),
                     [this](std::span<const uint8_t> data) { sendDatagram(data); });
  if (!d) {
    fail(d.error());
    return;
  }
  dtls_ = std::move(*d);
  if (auto err = dtls_->Start()) {
    fail(err);
    return;
  }
  GSource* timer = g_timeout_source_new(kDtlsTimerMs);
  g_source_set_callback(
      timer,
      +[](gpointer self) -> gboolean {
        auto* pc = static_cast<PeerConnection*>(self);
        if (pc->dtls_ == nullptr || pc->dtls_->connected() || pc->failed_.load()) return G_SOURCE_REMOVE;
        if (auto err = pc->dtls_->HandleTimeout()) {
          pc->fail(err);
          return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(timer, ctx_);
  g_source_unref(timer);
}

void PeerConnection::sendDatagram(std::span<const uint8_t> data) {
  // Dropped datagrams are the protocols' business: DTLS retransmits, SCTP too.
  (void)nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(data.size()),
                        reinterpret_cast<const gchar*>(data.data()));
}

void PeerConnection::onDatagram(std::span<const uint8_t> data) {
  if (dtls_ == nullptr || failed_.load() || !Dtls::IsDtls(data)) return;
  auto in = dtls_->Receive(data);
  if (!in) {
    fail(in.error());
    return;
  }
  if (in->connected) startSctp();
  if (sctp_ != nullptr && !in->data.empty()) {
    servicing_ = true;
    for (const auto& packet : in->data) sctp_->Input(packet);
    servicing_ = false;
    if (serviceAgain_) serviceSctp();
  }
  if (in->closed) fail(core::Error::New("dtls: the peer closed the connection"));
}

void PeerConnection::serviceSctp() {
  if (sctp_ == nullptr) return;
  servicing_ = true;
  do {
    serviceAgain_ = false;
    sctp_->Service();
  } while (serviceAgain_);
  servicing_ = false;
}

void PeerConnection::startSctp() {
  SctpTransport::Options opt;
  std::vector<std::string> labels;
  {
    std::lock_guard lk(mu_);
    opt.dtlsClient = dtlsClient_;
    opt.remotePort = remoteSctpPort_;
    opt.remoteMaxMessage = remoteMaxMessage_;
    opt.localMaxMessage = localMaxMessage();
    labels = channelsToOpen_;
  }
  std::weak_ptr<PeerConnection> weak = weak_from_this();
  SctpTransport::Callbacks cb;
  Dtls* dtls = dtls_.get();
  cb.output = [dtls](std::span<const uint8_t> packet) { (void)dtls->Send(packet); };
  cb.schedule = [this, weak] {
    // servicing_ belongs to the ICE thread: writers on other threads must not even read it.
    if (std::this_thread::get_id() == threadId_ && servicing_) {
      // Inside our own input or service run: it goes round once more, without a wake-up.
      serviceAgain_ = true;
      return;
    }
    auto self = weak.lock();
    if (!self || self->serviceQueued_.exchange(true)) return;
    self->post([weak] {
      auto pc = weak.lock();
      if (!pc) return;
      pc->serviceQueued_.store(false);
      pc->serviceSctp();
    });
  };
  cb.onChannel = [weak](std::shared_ptr<DataChannel> ch) {
    if (auto self = weak.lock(); self && self->cb_.onChannel) self->cb_.onChannel(std::move(ch));
  };
  cb.onFailed = [weak](core::Error err) {
    if (auto self = weak.lock()) self->fail(std::move(err));
  };
  auto t = SctpTransport::Start(opt, std::move(cb));
  if (!t) {
    fail(t.error());
    return;
  }
  sctp_ = std::move(*t);
  for (auto& l : labels) sctp_->OpenChannel(std::move(l));
}

void PeerConnection::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (thread_.joinable() && std::this_thread::get_id() == threadId_) {
    // Closed from one of its own callbacks (a caller that dropped the connection without
    // closing it): finish on another thread, which keeps this object alive meanwhile.
    auto self = weak_from_this().lock();
    {
      std::lock_guard lk(mu_);
      closed_ = false;
    }
    if (self) std::thread([self] { self->Close(); }).detach();
    return;
  }
  if (thread_.joinable()) {
    runSync([this] {
      if (sctp_) sctp_->Close();
      if (dtls_) dtls_->Close();
    });
    {
      // The quit is the last task: everything posted before it still runs, so no caller
      // waits for a task that never will, and nothing can be posted after it.
      std::lock_guard lk(loopMu_);
      attach([this] { g_main_loop_quit(loop_); });
      loopEnding_ = true;
    }
    thread_.join();
  }
  fail(kClosed);
  if (agent_ != nullptr) {
    g_object_unref(agent_);
    agent_ = nullptr;
  }
  sctp_.reset();
  dtls_.reset();
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (ctx_ != nullptr) g_main_context_unref(ctx_);
  loop_ = nullptr;
  ctx_ = nullptr;
}

}  // namespace qmh::rtc
