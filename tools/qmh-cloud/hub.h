// The open signalling connections: at most one per device, presence for the account's
// other devices, delivery to a device, and the test controls (drop, silence). Knows
// nothing of sockets: a connection is a Peer that queues text and can be closed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.h"

namespace qmh::clouddev {

inline constexpr int kCloseReplaced = 4000;
inline constexpr int kCloseGoingAway = 1001;

// One WebSocket connection as the hub drives it. Every call only queues work for the
// connection's own thread: none blocks, none calls back into the hub.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual void Send(std::string text) = 0;
  // A close handshake with this status.
  virtual void Close(int code, std::string reason) = 0;
  // The socket closed at once, without a close frame.
  virtual void Abort() = 0;
};

class Hub {
 public:
  // Registers the connection as the device's only one. `hello` (the list of the
  // account's other devices) is completed with their presence and sent before anything
  // else can reach the connection; an older connection of the device is closed with
  // kCloseReplaced; the account's other devices hear "presence" online when the device
  // was offline. The connection's number.
  uint64_t Attach(const core::UUID& device, const core::UUID& account, std::string ip, std::shared_ptr<Peer> peer,
                  const std::vector<core::UUID>& accountPeers);
  // The connection ended. When it was the device's current one, the device is offline
  // and the account's other devices hear "presence" offline.
  void Detach(const core::UUID& device, uint64_t conn);

  // True when `conn` is the device's current connection and is not silenced: only
  // then is what it sends acted on.
  bool Accepts(const core::UUID& device, uint64_t conn) const;
  // The address the device's current connection comes from.
  std::optional<std::string> IP(const core::UUID& device) const;
  bool Online(const core::UUID& device) const;

  // Queues `text` for the device; false when it has no connection (a silenced
  // connection swallows it and counts as delivered).
  bool Send(const core::UUID& device, std::string text);

  // Test controls; false when the device has no connection.
  bool Drop(const core::UUID& device);
  bool Silence(const core::UUID& device);

  // Closes every connection (service stopping).
  void CloseAll(int code, const std::string& reason);
  // Forgets every connection, without presence messages.
  void Clear();

 private:
  struct Entry {
    uint64_t conn = 0;
    core::UUID account;
    std::string ip;
    std::shared_ptr<Peer> peer;
    bool silent = false;
  };

  // Under mu_: presence of `device` to the other connected devices of `account`.
  void BroadcastLocked(const core::UUID& device, const core::UUID& account, bool online);

  mutable std::mutex mu_;
  uint64_t next_ = 0;
  std::map<core::UUID, Entry> conns_;
};

}  // namespace qmh::clouddev
