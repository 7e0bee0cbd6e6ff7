/*
 * Runs WebRTC data channels over one usrsctp association whose packets leave through a
 * caller-supplied output function and enter through Input. A process-wide registry starts usrsctp
 * once and routes its single output hook to the right transport by the pointer passed to
 * usrsctp_register_address. The owner's thread drives everything through Service: flushOutgoing
 * drains the writers' queue into the socket, and pump reads whole messages, handles notifications,
 * runs the DCEP open/ack handshake and queues payloads on DataChannel objects. Readers and writers
 * on other threads block on a channel's condition variable or on outCv_, while queued_ and
 * pumpStalled_ throttle reading when channels hold too much unread data.
 */
#include "rtc/sctp.h"

#include <usrsctp.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "rtc/dcep.h"

namespace qmh::rtc {
namespace {

// Bytes queued for readers before the transport stops reading the association.
constexpr std::size_t kRecvQueueLimit = 4 * 1024 * 1024;
// Applied to both SO_SNDBUF and SO_RCVBUF in setup; the receive side bounds how much SCTP accepts
// before its window closes once pump stops reading.
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// Size of readBuf_: usrsctp_recvv returns at most this much per call, so a larger message arrives
// in several pieces that are joined in partial_ until MSG_EOR.
constexpr std::size_t kReadChunk = 64 * 1024;
// Requested in SCTP_INITMSG as both the outgoing stream count and the maximum incoming stream
// count.
constexpr uint16_t kStreams = 1024;

// Shared error for a lost, shut-down or never-established association; it is also what queued
// writers receive when fail closes the queue.
const core::Error kAssociationEnded = core::Error::New("sctp: association ended");

// usrsctp is one stack per process: it is started once and calls one output function
// for every association. The registry maps the address it passes back to the transport,
// and lets a transport being torn down stop receiving those calls.
class Registry {
 public:
  // Creates the registry, and with it initialises usrsctp, on first use; initialising a
  // function-local static runs exactly once even when callers race.
  static Registry& Get() {
    static Registry* r = new Registry();  // never destroyed: usrsctp threads outlive main
    return *r;
  }
  // Replaces any earlier output for the same pointer; Start calls this before registering the
  // address, so packets usrsctp emits during setup already find their output.
  void Add(SctpTransport* t, std::function<void(std::span<const uint8_t>)> out) {
    std::unique_lock lk(mu_);
    outputs_[t] = std::move(out);
  }
  // The exclusive lock waits for any Output running under the shared lock, so once this returns no
  // further packet reaches the removed transport's output.
  void Remove(SctpTransport* t) {
    std::unique_lock lk(mu_);
    outputs_.erase(t);
  }
  // Looks up the transport by the address usrsctp echoes back, which is the sconn_addr set in
  // ConnAddress; an unknown or removed address returns -1 to usrsctp as a failed send. The
  // callback runs under the shared lock, so several transports can emit packets at the same time.
  int Output(void* addr, const void* buf, std::size_t len) {
    std::shared_lock lk(mu_);
    auto it = outputs_.find(static_cast<SctpTransport*>(addr));
    if (it == outputs_.end()) return -1;
    it->second(std::span(static_cast<const uint8_t*>(buf), len));
    return 0;
  }

 private:
  Registry() {
    // The sysctls set below are stack-wide, so they apply to every association any transport
    // creates.
    usrsctp_init(0, &Registry::ConnOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // Data channels need stream resets (closing) and nothing of the multi-homing machinery.
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auto_asconf(0);
    usrsctp_sysctl_set_sctp_pr_enable(1);
    // Timing defaults in milliseconds: acknowledgements are delayed by at most 20, heartbeats go
    // out every 10 seconds, and retransmission timeouts, for INIT and afterwards, are capped at 10
    // seconds.
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
  }
  // The C callback usrsctp invokes for every outgoing packet; the type-of-service and
  // don't-fragment hints are ignored.
  static int ConnOutput(void* addr, void* buf, std::size_t len, uint8_t /*tos*/, uint8_t /*df*/) {
    return Get().Output(addr, buf, len);
  }
  std::shared_mutex mu_;
  std::map<SctpTransport*, std::function<void(std::span<const uint8_t>)>> outputs_;
};

// Builds an AF_CONN address whose sconn_addr is the transport pointer itself, with the port in
// network byte order; usrsctp hands that pointer back to ConnOutput, and Input passes it to
// usrsctp_conninput, which is how packets are matched to transports.
struct sockaddr_conn ConnAddress(SctpTransport* t, uint16_t port) {
  struct sockaddr_conn a {};
  a.sconn_family = AF_CONN;
  a.sconn_port = htons(port);
  a.sconn_addr = t;
  return a;
}

}  // namespace

// ---- DataChannel ----------------------------------------------------------------------

DataChannel::DataChannel(std::shared_ptr<SctpTransport> t, uint16_t sid, std::string label, bool unordered)
    : t_(t), sid_(sid), label_(std::move(label)), unordered_(unordered) {}

// Closing on destruction returns unread bytes to the transport's count and resets the stream if
// the transport still lists the channel.
DataChannel::~DataChannel() { Close(); }

// handleMessage has already added msg.size() to the transport's queued_ before calling this. If
// the channel is closed or ended, the message is dropped and its bytes are returned at once
// through consumed, so the count cannot stay inflated and keep pump stalled.
void DataChannel::deliver(core::Bytes msg) {
  {
    std::lock_guard lk(mu_);
    if (!closed_ && !ended_) {
      q_.push_back(std::move(msg));
      cv_.notify_all();
      return;
    }
  }
  if (auto t = t_.lock()) t->consumed(msg.size());
}

// Readers still drain what is queued: Read reports the end only once the queue is empty.
void DataChannel::endOfStream() {
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

// Blocks until there is a message, a local Close or the end of the stream. The bytes are credited
// back to the transport before the size check, so a message too large for buf is discarded rather
// than kept for a later read: a 100-byte message read into a 64-byte buffer returns an error, and
// the message is gone.
core::Result<std::size_t> DataChannel::Read(std::span<uint8_t> buf) {
  core::Bytes msg;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || ended_ || !q_.empty(); });
    if (closed_ || q_.empty()) return core::kStreamClosed;
    msg = std::move(q_.front());
    q_.pop_front();
  }
  if (auto t = t_.lock()) t->consumed(msg.size());
  if (msg.size() > buf.size()) {
    return core::Error::New(
        fmt::format("rtc: a message of {} bytes does not fit a buffer of {}", msg.size(), buf.size()));
  }
  std::memcpy(buf.data(), msg.data(), msg.size());
  return msg.size();
}

// Checks the channel's own state first, then blocks in sendMessage until flushOutgoing has passed
// the message to usrsctp or the outgoing queue is closed.
core::Error DataChannel::Write(std::span<const uint8_t> msg) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || ended_) return core::kStreamClosed;
  }
  auto t = t_.lock();
  if (!t) return core::kStreamClosed;
  return t->sendMessage(sid_, msg, unordered_);
}

// Zero once the transport no longer exists.
std::size_t DataChannel::MaxMessageSize() const {
  auto t = t_.lock();
  return t ? t->maxOutgoing() : 0;
}

// Idempotent. The first call discards unread messages, wakes blocked readers and passes the
// discarded byte count to channelGone, which keeps the transport's queued_ equal to the bytes
// channels still hold.
core::Error DataChannel::Close() {
  std::size_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    for (const auto& m : q_) dropped += m.size();
    q_.clear();
    cv_.notify_all();
  }
  if (auto t = t_.lock()) t->channelGone(sid_, dropped);
  return {};
}

// ---- SctpTransport --------------------------------------------------------------------

SctpTransport::SctpTransport(Options opt, Callbacks cb)
    : opt_(opt), cb_(std::move(cb)),
      maxOutgoing_(opt.remoteMaxMessage == 0 ? kMaxOutgoingMessage
                                             : std::min(opt.remoteMaxMessage, kMaxOutgoingMessage)),
      nextSid_(opt.dtlsClient ? 0 : 1) {}

// The order matters: the output is registered before the address and the socket exist, so the
// handshake packets usrsctp_connect emits are delivered. On a setup failure, Close tears down
// whatever was created and removes the registry entry. The registry keeps a raw pointer, which
// Close, also run by the destructor, removes.
core::Result<std::shared_ptr<SctpTransport>> SctpTransport::Start(Options opt, Callbacks cb) {
  std::shared_ptr<SctpTransport> t(new SctpTransport(opt, std::move(cb)));
  Registry::Get().Add(t.get(), t->cb_.output);
  usrsctp_register_address(t.get());
  if (auto err = t->setup()) {
    t->Close();
    return err;
  }
  return t;
}

SctpTransport::~SctpTransport() { Close(); }

// Configures a non-blocking socket, then binds and connects it to AF_CONN addresses that carry
// this pointer and the configured ports. Each failing option returns an errno-based error naming
// the option. EINPROGRESS from connect is the normal non-blocking result: the association comes up
// later and is reported as SCTP_COMM_UP.
core::Error SctpTransport::setup() {
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (sock_ == nullptr) return core::ErrnoError("sctp: socket", errno);
  // Passes the address and size of whatever value type it is given, so each option struct is
  // handed over whole.
  auto set = [&](int level, int name, const auto& value, const char* what) -> core::Error {
    if (usrsctp_setsockopt(sock_, level, name, &value, sizeof value) != 0) {
      return core::ErrnoError(fmt::format("sctp: {}", what), errno);
    }
    return {};
  };
  if (usrsctp_set_non_blocking(sock_, 1) != 0) return core::ErrnoError("sctp: non-blocking", errno);

  struct linger lin {1, 0};  // closing aborts: the peer learns at once
  struct sctp_assoc_value reset {};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  const int one = 1;
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  const int buffer = kSocketBuffer;
  if (auto e = set(SOL_SOCKET, SO_LINGER, lin, "linger")) return e;
  if (auto e = set(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset, "stream reset")) return e;
  if (auto e = set(IPPROTO_SCTP, SCTP_NODELAY, one, "nodelay")) return e;
  // SCTP_RECVRCVINFO makes recvv fill sctp_rcvinfo, which pump needs for each message's stream id
  // and payload protocol identifier.
  if (auto e = set(IPPROTO_SCTP, SCTP_RECVRCVINFO, one, "rcvinfo")) return e;
  if (auto e = set(IPPROTO_SCTP, SCTP_INITMSG, init, "init")) return e;
  if (auto e = set(SOL_SOCKET, SO_SNDBUF, buffer, "send buffer")) return e;
  if (auto e = set(SOL_SOCKET, SO_RCVBUF, buffer, "receive buffer")) return e;
  // Subscribes to the notifications handleNotification acts on, plus the send-failed and
  // partial-delivery events, which it reads and ignores.
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT,
                        SCTP_SEND_FAILED_EVENT, SCTP_PARTIAL_DELIVERY_EVENT}) {
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    if (auto e = set(IPPROTO_SCTP, SCTP_EVENT, ev, "events")) return e;
  }
  // The upcall is installed before bind and connect, so readiness during the handshake already
  // schedules Service.
  usrsctp_set_upcall(sock_, &SctpTransport::Upcall, this);

  auto local = ConnAddress(this, opt_.localPort);
  if (usrsctp_bind(sock_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    return core::ErrnoError("sctp: bind", errno);
  }
  auto remote = ConnAddress(this, opt_.remotePort);
  if (usrsctp_connect(sock_, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    return core::ErrnoError("sctp: connect", errno);
  }
  return {};
}

// Runs on a usrsctp thread and only asks the owner to run Service, which keeps socket reads and
// writes on the owner's thread; it ignores the flags argument and polls the socket's current
// events instead.
void SctpTransport::Upcall(struct socket* so, void* arg, int /*flags*/) {
  auto* t = static_cast<SctpTransport*>(arg);
  const int events = usrsctp_get_events(so);
  if (events & (SCTP_EVENT_READ | SCTP_EVENT_WRITE | SCTP_EVENT_ERROR)) t->cb_.schedule();
}

// Feeds one decrypted packet to usrsctp, using this pointer as the AF_CONN address; after fail or
// Close the packet is dropped.
void SctpTransport::Input(std::span<const uint8_t> packet) {
  if (failed_.load()) return;
  usrsctp_conninput(this, packet.data(), packet.size(), 0);
}

// Sends first, so writers blocked in sendMessage are released as soon as there is room, then reads
// until the socket is empty, stalls or fails.
void SctpTransport::Service() {
  flushOutgoing();
  pump();
}

void SctpTransport::pump() {
  if (failed_.load()) return;
  if (readBuf_.empty()) readBuf_.resize(kReadChunk);
  std::vector<uint8_t>& buf = readBuf_;
  for (;;) {
    // Backpressure: once 4 MiB of unread data sits in channels, reading stops. The data stays
    // inside SCTP, its receive window closes, and the peer's sends stall. When readers drain below
    // the limit, consumed clears pumpStalled_ and schedules Service.
    if (queued_.load() >= kRecvQueueLimit) {
      pumpStalled_.store(true);
      // A reader may have drained the queue between the check and the flag.
      if (queued_.load() >= kRecvQueueLimit) return;
      pumpStalled_.store(false);
    }
    struct sctp_rcvinfo info {};
    socklen_t infoLen = sizeof info;
    unsigned int infoType = 0;
    int flags = 0;
    ssize_t n = -1;
    int err = 0;
    {
      // Held for the call only: handling a message may call back into the socket.
      std::shared_lock sock(sockMu_);
      if (sock_ == nullptr) return;
      n = usrsctp_recvv(sock_, buf.data(), buf.size(), nullptr, nullptr, &info, &infoLen, &infoType, &flags);
      // errno is captured right after the call, before any later call on this thread can overwrite
      // it.
      err = errno;
    }
    if (n < 0) {
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      fail(core::ErrnoError("sctp: receive", err));
      return;
    }
    // A zero-length read that is not a notification means the peer shut the association down.
    if (n == 0 && !(flags & MSG_NOTIFICATION)) {
      fail(kAssociationEnded);
      return;
    }
    const auto got = std::span<const uint8_t>(buf.data(), static_cast<std::size_t>(n));
    if (flags & MSG_NOTIFICATION) {
      // Notifications, like messages, can span several reads, so their pieces are gathered until
      // MSG_EOR.
      notification_.insert(notification_.end(), got.begin(), got.end());
      if (flags & MSG_EOR) {
        core::Bytes note = std::move(notification_);
        notification_.clear();
        handleNotification(note);
      }
      continue;
    }
    // The limit is checked on each piece before it is appended, so partial_ never grows past
    // localMaxMessage; a message over the limit fails the whole association, not just its channel.
    if (partial_.size() + got.size() > opt_.localMaxMessage) {
      fail(core::Error::New(fmt::format("sctp: the peer sent a message over {} bytes", opt_.localMaxMessage)));
      return;
    }
    partial_.insert(partial_.end(), got.begin(), got.end());
    if (flags & MSG_EOR) {
      core::Bytes msg = std::move(partial_);
      partial_.clear();
      // The ppid arrives in network byte order, matching the htonl in flushOutgoing.
      handleMessage(info.rcv_sid, ntohl(info.rcv_ppid), std::move(msg));
    }
  }
}

// Copies into a zeroed union, so a short notification leaves the unread fields zero instead of
// reading past the buffer. The stream-reset list is read from the original bytes, because the
// union stops at its fixed size.
void SctpTransport::handleNotification(std::span<const uint8_t> n) {
  union sctp_notification note {};
  std::memcpy(&note, n.data(), std::min(n.size(), sizeof note));
  switch (note.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      switch (note.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          onUp();
          break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC:
          fail(kAssociationEnded);
          break;
        default:
          break;
      }
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& ev = note.sn_strreset_event;
      // Only successful resets of the peer's outgoing streams end channels; those streams are our
      // incoming side.
      if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) break;
      if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) break;
      // The number of stream ids comes from the reported event length, capped by the bytes
      // actually received; for example, a length 4 bytes past the list offset gives 2 ids.
      const std::size_t count = (std::min<std::size_t>(ev.strreset_length, n.size()) -
                                 offsetof(struct sctp_stream_reset_event, strreset_stream_list)) /
                                sizeof(uint16_t);
      for (std::size_t i = 0; i < count; ++i) {
        uint16_t sid = 0;
        std::memcpy(&sid, n.data() + offsetof(struct sctp_stream_reset_event, strreset_stream_list) + 2 * i, 2);
        std::shared_ptr<DataChannel> ch;
        {
          std::lock_guard lk(mu_);
          auto it = channels_.find(sid);
          if (it == channels_.end()) continue;
          ch = it->second;
        }
        // The peer closed the channel: the last messages are still read, then the end.
        ch->endOfStream();
        // Resetting our outgoing side of the same stream closes it in both directions; the channel
        // stays in channels_ until the application closes it.
        resetStream(sid);
      }
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      // The sender-dry event says usrsctp's send queue has emptied, so writes still queued here
      // may now fit.
      flushOutgoing();
      break;
    default:
      break;
  }
}

// Acts only on the first COMM_UP. It pins the path MTU to kSctpMtu, then opens the channels
// requested before the association came up, in the order they were requested.
void SctpTransport::onUp() {
  std::vector<std::string> labels;
  {
    std::lock_guard lk(mu_);
    if (up_) return;
    up_ = true;
    labels.swap(toOpen_);
  }
  // The path MTU is fixed: discovery cannot work through DTLS over ICE.
  struct sctp_paddrparams params {};
  params.spp_assoc_id = SCTP_FUTURE_ASSOC;
  auto remote = ConnAddress(this, opt_.remotePort);
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = kSctpMtu;
  {
    std::shared_lock sock(sockMu_);
    if (sock_ != nullptr) (void)usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
  }
  for (auto& l : labels) OpenChannel(std::move(l));
}

// Before the association is up, the label is parked in toOpen_ and onUp later calls back here.
// Stream ids advance by two from nextSid_, which starts even for the DTLS client and odd
// otherwise, so both sides can open channels without colliding: a client opens 0, 2, 4. The
// channel exists only once the peer's ack reaches handleDcep.
void SctpTransport::OpenChannel(std::string label) {
  uint16_t sid = 0;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (!up_) {
      toOpen_.push_back(std::move(label));
      return;
    }
    sid = nextSid_;
    nextSid_ = static_cast<uint16_t>(nextSid_ + 2);
    opening_[sid] = label;
  }
  DcepOpen open;
  open.label = std::move(label);
  sendControl(sid, kPpidDcep, EncodeDcepOpen(open));
}

// An ack turns the pending entry from OpenChannel into a reliable ordered channel and reports it.
// Any other known type is parsed as an open from the peer: a stream already in use is ignored, an
// unparsable open is answered with a stream reset, and a valid one creates the channel, sends the
// ack and reports it. shared_from_this works because Start always creates the transport inside a
// shared_ptr.
void SctpTransport::handleDcep(uint16_t sid, std::span<const uint8_t> msg) {
  auto type = DcepMessageType(msg);
  if (!type) return;  // not a message we know: ignored
  if (*type == DcepType::kAck) {
    std::shared_ptr<DataChannel> ch;
    {
      std::lock_guard lk(mu_);
      auto it = opening_.find(sid);
      if (it == opening_.end()) return;
      ch = std::make_shared<DataChannel>(shared_from_this(), sid, it->second, false);
      channels_[sid] = ch;
      opening_.erase(it);
    }
    cb_.onChannel(ch);
    return;
  }
  auto open = ParseDcepOpen(msg);
  {
    std::lock_guard lk(mu_);
    if (channels_.count(sid) || opening_.count(sid)) return;  // a stream in use: ignored
  }
  if (!open) {
    resetStream(sid);  // the peer's channel must not hang half-open
    return;
  }
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard lk(mu_);
    // Checked again after retaking the lock, because the maps may have changed while it was
    // released.
    if (channels_.count(sid) || opening_.count(sid)) return;
    // Of the channel type, only the unordered bit is used.
    const bool unordered = (open->channelType & 0x80) != 0;
    ch = std::make_shared<DataChannel>(shared_from_this(), sid, open->label, unordered);
    channels_[sid] = ch;
  }
  sendControl(sid, kPpidDcep, EncodeDcepAck());
  cb_.onChannel(ch);
}

// Sends DCEP messages to handleDcep. For other payload types, only complete messages on a known
// channel with a string or binary type are delivered. Their bytes are added to queued_ before
// deliver, which gives them back if the channel takes nothing.
void SctpTransport::handleMessage(uint16_t sid, uint32_t ppid, core::Bytes msg) {
  if (ppid == kPpidDcep) {
    handleDcep(sid, msg);
    return;
  }
  std::shared_ptr<DataChannel> ch;
  {
    std::lock_guard lk(mu_);
    auto it = channels_.find(sid);
    if (it == channels_.end()) return;  // no channel on that stream: dropped
    ch = it->second;
  }
  switch (ppid) {
    case kPpidString:
    case kPpidBinary:
      break;
    case kPpidStringEmpty:
    case kPpidBinaryEmpty:
      msg.clear();  // carried as one byte, which is not part of the message
      break;
    default:
      return;  // the long-deprecated partial types and unknown ones are dropped
  }
  queued_.fetch_add(msg.size());
  ch->deliver(std::move(msg));
}

// Subtracts the bytes readers took or channels dropped. If pump stopped at the limit and the total
// is now below it, the flag is cleared and Service is scheduled; pump's re-check covers a reader
// that drains between pump's check and its setting of the flag.
void SctpTransport::consumed(std::size_t bytes) {
  queued_.fetch_sub(bytes);
  if (pumpStalled_.load() && queued_.load() < kRecvQueueLimit) {
    pumpStalled_.store(false);
    cb_.schedule();
  }
}

// Queues a pointer to an Outgoing held on this stack frame and blocks until flushOutgoing or
// finishOutgoing marks it done. The span is not copied, so msg must stay valid until then, which
// this blocking wait ensures for the caller. A message over maxOutgoing_ fails before it is
// queued. Only the writer whose item makes the queue non-empty schedules Service.
core::Error SctpTransport::sendMessage(uint16_t sid, std::span<const uint8_t> msg, bool unordered) {
  if (msg.size() > maxOutgoing_) {
    return core::Error::New(fmt::format("rtc: a message of {} bytes is over the peer's limit of {}",
                                        msg.size(), maxOutgoing_));
  }
  // Static, so the one-byte payload for an empty message outlives this call.
  static const uint8_t zero = 0;
  Outgoing o;
  o.sid = sid;
  o.unordered = unordered;
  // An empty message travels as one byte under its own payload type.
  o.ppid = msg.empty() ? kPpidBinaryEmpty : kPpidBinary;
  o.data = msg.empty() ? std::span(&zero, 1) : msg;
  std::unique_lock lk(outMu_);
  if (outClosed_) return outErr_;
  out_.push_back(&o);
  const bool first = out_.size() == 1;
  lk.unlock();
  // outMu_ is released around schedule, so a callback that runs Service at once can take it in
  // flushOutgoing.
  if (first) cb_.schedule();
  lk.lock();
  outCv_.wait(lk, [&] { return o.done; });
  return o.err;
}

// Heap-allocates an Outgoing that owns its bytes and has waited set to false, so flushOutgoing or
// finishOutgoing deletes it once it is sent or discarded. After the queue has closed, the message
// is dropped. It flushes right away instead of scheduling.
void SctpTransport::sendControl(uint16_t sid, uint32_t ppid, core::Bytes msg) {
  auto* o = new Outgoing();
  o->sid = sid;
  o->ppid = ppid;
  o->own = std::move(msg);
  o->data = o->own;
  o->waited = false;
  {
    std::lock_guard lk(outMu_);
    if (outClosed_) {
      delete o;
      return;
    }
    out_.push_back(o);
  }
  flushOutgoing();
}

// Sends from the head of the queue, in order, while the socket accepts. A full buffer leaves the
// head queued for a later Service. Any other result removes the item: control items are freed,
// while waited ones get success or the errno error and are woken together after the lock is
// released. If sock_ is gone, it stops and leaves the items for finishOutgoing.
void SctpTransport::flushOutgoing() {
  std::unique_lock lk(outMu_);
  bool wake = false;
  while (!out_.empty()) {
    Outgoing* o = out_.front();
    struct sctp_sndinfo info {};
    info.snd_sid = o->sid;
    info.snd_ppid = htonl(o->ppid);
    info.snd_flags = o->unordered ? SCTP_UNORDERED : 0;
    ssize_t n = -1;
    int err = 0;
    {
      std::shared_lock sock(sockMu_);
      if (sock_ == nullptr) break;
      n = usrsctp_sendv(sock_, o->data.data(), o->data.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0);
      err = errno;
    }
    // A full buffer: the next acknowledgement that frees room brings us back here.
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS)) break;
    out_.pop_front();
    if (!o->waited) {
      delete o;
      continue;
    }
    o->err = n < 0 ? core::ErrnoError("sctp: send", err) : core::Error{};
    o->done = true;
    wake = true;
  }
  lk.unlock();
  if (wake) outCv_.notify_all();
}

// Closes the queue for good. The first reason is kept as outErr_ for later senders, each waiter
// still queued gets this call's err, and control items are freed. Nothing can be queued after the
// first call, so any later call finds the queue empty.
void SctpTransport::finishOutgoing(core::Error err) {
  {
    std::lock_guard lk(outMu_);
    if (!outClosed_) {
      outClosed_ = true;
      outErr_ = err;
    }
    for (Outgoing* o : out_) {
      if (!o->waited) {
        delete o;
        continue;
      }
      o->err = err;
      o->done = true;
    }
    out_.clear();
  }
  outCv_.notify_all();
}

// Asks usrsctp to reset our outgoing side of one stream. The buffer is sized for the struct plus
// one stream id in its trailing list, and the setsockopt result is ignored.
void SctpTransport::resetStream(uint16_t sid) {
  std::shared_lock sock(sockMu_);
  if (sock_ == nullptr) return;
  std::vector<uint8_t> buf(sizeof(struct sctp_reset_streams) + sizeof(uint16_t));
  auto* rs = reinterpret_cast<struct sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = 1;
  rs->srs_stream_list[0] = sid;
  (void)usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs, static_cast<socklen_t>(buf.size()));
}

// Called from DataChannel::Close. It forgets the channel and returns its dropped bytes to the
// count. It resets the stream only if the transport still listed the channel and has not failed,
// so a channel already removed by the transport's Close sends nothing.
void SctpTransport::channelGone(uint16_t sid, std::size_t queuedBytes) {
  bool known = false;
  {
    std::lock_guard lk(mu_);
    known = channels_.erase(sid) > 0;
  }
  if (queuedBytes > 0) consumed(queuedBytes);
  if (known && !failed_.load()) resetStream(sid);
}

// The atomic exchange makes this run once and ignores later errors. Channels are ended from a copy
// taken under mu_, so endOfStream runs without holding mu_; they stay in channels_ until closed.
// Writers always get kAssociationEnded, and only onFailed sees err.
void SctpTransport::fail(core::Error err) {
  if (failed_.exchange(true)) return;
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lk(mu_);
    channels = channels_;
  }
  for (auto& [sid, ch] : channels) ch->endOfStream();
  finishOutgoing(kAssociationEnded);
  if (cb_.onFailed) cb_.onFailed(std::move(err));
}

// Stops input and pumping through failed_, ends every channel and fails pending writes with
// kStreamClosed. It then takes sockMu_ exclusively, which waits for any receive, send or
// setsockopt in progress, before closing the socket. Deregistering comes last, after which no
// output call reaches this object. onFailed is not called.
void SctpTransport::Close() {
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    channels.swap(channels_);
  }
  failed_.store(true);
  for (auto& [sid, ch] : channels) ch->endOfStream();
  finishOutgoing(core::kStreamClosed);
  std::unique_lock sock(sockMu_);
  if (sock_ != nullptr) {
    usrsctp_set_upcall(sock_, nullptr, nullptr);
    usrsctp_close(sock_);
    sock_ = nullptr;
  }
  usrsctp_deregister_address(this);
  Registry::Get().Remove(this);
}

}  // namespace qmh::rtc
