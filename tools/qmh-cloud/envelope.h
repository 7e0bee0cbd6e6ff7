// Signalling messages on the WebSocket: reading what a device sends, writing what the
// service sends. One JSON object per text message with the members "t", "id", "from",
// "to", "link", "data", "online", "ip", "code", "peers".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/uuid.h"

namespace qmh::clouddev {

inline constexpr std::size_t kMaxWSMessage = 65536;

// What the service reads of a device's message.
struct Inbound {
  std::string t;
  std::optional<core::Json> id;  // echoed in answers when it is a string or number
  std::optional<core::UUID> to;
  bool toBad = false;            // "to" present but not a UUID
  std::optional<core::UUID> link;
  bool linkBad = false;          // "link" present but not a UUID
  std::optional<core::Json> data;
};

// nullopt for text that is not a JSON object with a string "t".
std::optional<Inbound> ParseInbound(std::string_view text);

struct PeerState {
  core::UUID id;
  bool online = false;
};

std::string HelloMsg(const std::vector<PeerState>& peers);
std::string PresenceMsg(const core::UUID& from, bool online);
std::string PongMsg(const std::optional<core::Json>& id);
std::string ErrorMsg(std::string_view code, const std::optional<core::Json>& id);
// "pake" with from, link, data; "signal" with from, ip, data. Absent data is left out.
std::string PakeMsg(const core::UUID& from, const core::UUID& link, const std::optional<core::Json>& data);
std::string SignalMsg(const core::UUID& from, std::string_view ip, const std::optional<core::Json>& data);
// "link_pending", "link_active", "link_revoked": from and link, and data when given.
std::string LinkMsg(std::string_view t, const core::UUID& from, const core::UUID& link,
                    const std::optional<core::Json>& data = std::nullopt);

}  // namespace qmh::clouddev
