/*
 * Keeps at most one signalling connection per device in a map guarded by one mutex, and numbers
 * each attachment so that late calls from a replaced connection can be told apart. Attach sends
 * the new connection its hello, closes any earlier connection of the device, and tells the
 * account's other devices that it came online. Detach removes the entry only while the number
 * still matches, then tells them it went offline. Presence reaches only connected, unsilenced
 * devices of the same account, while a silenced entry still counts as online.
 */
#include "hub.h"

#include "envelope.h"

namespace qmh::clouddev {

uint64_t Hub::Attach(const core::UUID& device, const core::UUID& account, std::string ip,
                     std::shared_ptr<Peer> peer, const std::vector<core::UUID>& accountPeers) {
  std::lock_guard lk(mu_);
  std::vector<PeerState> states;
  for (const auto& id : accountPeers) {
    if (id == device) continue;
    auto it = conns_.find(id);
    states.push_back({id, it != conns_.end()});
  }
  // This is sent under the lock and before the entry is stored, so no presence or relayed text can
  // reach the peer ahead of its hello.
  peer->Send(HelloMsg(states));
  const uint64_t conn = ++next_;
  auto it = conns_.find(device);
  const bool wasOnline = it != conns_.end();
  // A replacement keeps the device online, so the account hears no presence. The old peer only
  // gets a close, and its later Detach is ignored because its number no longer matches.
  if (wasOnline) it->second.peer->Close(kCloseReplaced, "replaced");
  conns_[device] = Entry{conn, account, std::move(ip), std::move(peer), false};
  if (!wasOnline) BroadcastLocked(device, account, true);
  return conn;
}

void Hub::Detach(const core::UUID& device, uint64_t conn) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(device);
  // A stale number must not take the device offline: for example, connection 1 ending after
  // connection 2 has replaced it.
  if (it == conns_.end() || it->second.conn != conn) return;
  const core::UUID account = it->second.account;
  conns_.erase(it);
  BroadcastLocked(device, account, false);
}

void Hub::BroadcastLocked(const core::UUID& device, const core::UUID& account, bool online) {
  const std::string msg = PresenceMsg(device, online);
  for (auto& [id, e] : conns_) {
    if (id != device && e.account == account && !e.silent) e.peer->Send(msg);
  }
}

bool Hub::Accepts(const core::UUID& device, uint64_t conn) const {
  std::lock_guard lk(mu_);
  auto it = conns_.find(device);
  return it != conns_.end() && it->second.conn == conn && !it->second.silent;
}

std::optional<std::string> Hub::IP(const core::UUID& device) const {
  std::lock_guard lk(mu_);
  auto it = conns_.find(device);
  if (it == conns_.end()) return std::nullopt;
  return it->second.ip;
}

bool Hub::Online(const core::UUID& device) const {
  std::lock_guard lk(mu_);
  return conns_.find(device) != conns_.end();
}

bool Hub::Send(const core::UUID& device, std::string text) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(device);
  if (it == conns_.end()) return false;
  if (!it->second.silent) it->second.peer->Send(std::move(text));
  return true;
}

bool Hub::Drop(const core::UUID& device) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(device);
  if (it == conns_.end()) return false;
  // This only aborts the socket. The entry stays until the connection's own Detach removes it.
  it->second.peer->Abort();
  return true;
}

bool Hub::Silence(const core::UUID& device) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(device);
  if (it == conns_.end()) return false;
  it->second.silent = true;
  return true;
}

void Hub::Clear() {
  // No presence is broadcast here, and Detach calls that arrive later find no entry and return.
  std::map<core::UUID, Entry> gone;
  {
    std::lock_guard lk(mu_);
    gone.swap(conns_);
  }
  // The connections are let go of here, outside the lock.
}

void Hub::CloseAll(int code, const std::string& reason) {
  std::lock_guard lk(mu_);
  for (auto& [id, e] : conns_) e.peer->Close(code, reason);
}

}  // namespace qmh::clouddev
