// SCTP over DTLS (usrsctp with AF_CONN addresses) and the data channels on it: stream
// numbering by DTLS role, the channel-opening handshake, message types by payload
// protocol identifier, and flow control in both directions.
//
// Every call into the association happens on the peer connection's own thread (Service),
// besides usrsctp's timers: threads that share one association contend for its lock on
// every packet, which costs more than handing each whole message over once.
// Receiving: Service reads the association and queues whole messages on their channel;
// once the queued bytes reach a limit it stops reading, SCTP's receive window fills, and
// the peer's sends stall. Sending: Write hands its message to Service and waits until
// SCTP took it, which is when the send buffer has room for it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "core/msgstream.h"

struct socket;

namespace qmh::rtc {

// The largest message this side accepts, and announces in its session description.
inline constexpr std::size_t kMaxIncomingMessage = 1048592;
// The largest message this side sends when the peer sets no smaller limit.
inline constexpr std::size_t kMaxOutgoingMessage = 2 * 1024 * 1024;
// The SCTP packet size: what a DTLS record over UDP carries on common paths.
inline constexpr std::size_t kSctpMtu = 1200;

class SctpTransport;

// One data channel: a stream of whole messages.
class DataChannel final : public core::MessageStream {
 public:
  DataChannel(std::shared_ptr<SctpTransport> t, uint16_t sid, std::string label, bool unordered);
  ~DataChannel() override;

  core::Result<std::size_t> Read(std::span<uint8_t> buf) override;
  core::Error Write(std::span<const uint8_t> msg) override;
  core::Error Close() override;
  std::size_t MaxMessageSize() const override;

  const std::string& label() const { return label_; }
  uint16_t streamId() const { return sid_; }

 private:
  friend class SctpTransport;
  // From the transport's thread. False when the channel takes no more (closed).
  void deliver(core::Bytes msg);
  // The peer reset its stream, or the association ended.
  void endOfStream();

  std::weak_ptr<SctpTransport> t_;
  const uint16_t sid_;
  const std::string label_;
  const bool unordered_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<core::Bytes> q_;
  bool closed_ = false;  // closed here: reads and writes fail at once
  bool ended_ = false;   // no more messages will come
};

class SctpTransport : public std::enable_shared_from_this<SctpTransport> {
 public:
  struct Options {
    bool dtlsClient = true;              // decides even (client) or odd stream numbers
    uint16_t localPort = 5000;
    uint16_t remotePort = 5000;
    std::size_t remoteMaxMessage = 65536;  // 0: the peer sets no limit
    std::size_t localMaxMessage = kMaxIncomingMessage;  // larger incoming messages break the association
  };
  struct Callbacks {
    std::function<void(std::span<const uint8_t>)> output;  // one SCTP packet for DTLS
    std::function<void()> schedule;                        // run Service() on the owner's thread soon
    std::function<void(std::shared_ptr<DataChannel>)> onChannel;  // a channel opened
    std::function<void(core::Error)> onFailed;             // the association ended or broke
  };

  // Creates the socket and starts the association (both sides connect at once).
  static core::Result<std::shared_ptr<SctpTransport>> Start(Options opt, Callbacks cb);
  ~SctpTransport();

  // One packet DTLS decrypted.
  void Input(std::span<const uint8_t> packet);
  // Sends what writers handed over and reads what the association has for us; on the
  // owner's thread only.
  void Service();
  // Opens a reliable ordered channel; onChannel reports it once the peer acknowledged it.
  void OpenChannel(std::string label);
  // Aborts the association; every channel ends. Idempotent.
  void Close();

  std::size_t maxOutgoing() const { return maxOutgoing_; }

 private:
  friend class DataChannel;
  SctpTransport(Options opt, Callbacks cb);
  core::Error setup();
  // A message on its way into SCTP. A writer waits for `done`; control messages of the
  // transport own their bytes and nobody waits for them.
  struct Outgoing {
    uint16_t sid = 0;
    uint32_t ppid = 0;
    std::span<const uint8_t> data;
    bool unordered = false;
    core::Bytes own;
    bool waited = true;
    bool done = false;
    core::Error err;
  };
  // From a writer's thread: queues `msg` and waits until SCTP took it.
  core::Error sendMessage(uint16_t sid, std::span<const uint8_t> msg, bool unordered);
  // From the owner's thread: queues a control message.
  void sendControl(uint16_t sid, uint32_t ppid, core::Bytes msg);
  void flushOutgoing();
  void finishOutgoing(core::Error err);
  void pump();
  void resetStream(uint16_t sid);
  void channelGone(uint16_t sid, std::size_t queuedBytes);
  void consumed(std::size_t bytes);
  void handleNotification(std::span<const uint8_t> n);
  void handleMessage(uint16_t sid, uint32_t ppid, core::Bytes msg);
  void handleDcep(uint16_t sid, std::span<const uint8_t> msg);
  void onUp();
  void fail(core::Error err);
  static void Upcall(struct socket* so, void* arg, int flags);

  const Options opt_;
  const Callbacks cb_;
  std::size_t maxOutgoing_;
  struct socket* sock_ = nullptr;

  std::mutex outMu_;  // the queue and every Outgoing in it
  std::condition_variable outCv_;
  std::deque<Outgoing*> out_;
  bool outClosed_ = false;
  core::Error outErr_;  // why the queue closed
  // Shared by every call into the socket, taken alone by Close to release it.
  std::shared_mutex sockMu_;

  std::mutex mu_;  // the fields below
  bool up_ = false;
  bool closed_ = false;
  std::map<uint16_t, std::shared_ptr<DataChannel>> channels_;
  std::map<uint16_t, std::string> opening_;  // sent an open, waiting for the ack
  std::vector<std::string> toOpen_;          // asked for before the association was up
  uint16_t nextSid_ = 0;

  // Pump's own state (owner's thread only).
  std::vector<uint8_t> readBuf_;
  core::Bytes partial_;
  core::Bytes notification_;
  std::atomic<std::size_t> queued_{0};  // bytes waiting in channels for Read
  std::atomic<bool> pumpStalled_{false};
  std::atomic<bool> failed_{false};
};

}  // namespace qmh::rtc
