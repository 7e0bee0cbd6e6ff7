// The signalling envelope on the cloud WebSocket and the pairing payloads it carries,
// written and read the same way by the computer and by the phone simulator.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"

namespace qmh::cloud {

// Presence of one of the account's devices, as "hello" lists them.
struct PeerPresence {
  core::UUID id;
  bool online = false;
};

// One JSON object per WebSocket text message, in both directions. Empty members are
// left out when written.
struct Msg {
  std::string t;
  std::string id;                   // not read by the agent
  std::optional<core::UUID> from;
  std::optional<core::UUID> to;
  std::optional<core::UUID> link;
  core::RawJSON data;               // type-specific payload; empty: absent
  std::optional<bool> online;
  std::string ip;
  std::string code;                 // not read by the agent
  std::vector<PeerPresence> peers;
};

// Members are matched without regard to case, unknown ones ignored; text that is not a
// JSON object, or a member of the wrong type (a "from" that is no UUID, say), fails.
core::Result<Msg> DecodeMsg(std::string_view text);
std::string EncodeMsg(const Msg& m);

// The "data" of "link_pending": the phone that claimed an offer, with its keys in the
// three-member wire form (Base64url texts, checked by the receiver).
struct PendingData {
  core::UUID pairingID;  // "pairing_id"
  std::string name;      // "name"
  std::string signPub;   // "sign_pub"
  std::string dhPub;     // "dh_pub"
  std::string dhSig;     // "dh_sig"
};
core::Result<PendingData> DecodePendingData(const core::RawJSON& data);

// The "data" of "pake" in both directions. Members left out when empty, in this order.
struct PakeMsg {
  int64_t step = 0;
  std::string a;          // step 1: the phone's CPace message
  std::string b;          // step 2: the computer's CPace message
  std::string c;          // steps 2 and 3: a confirmation
  std::string err;        // "locked" (step 2) or "approve_failed" (step 4)
  int64_t retryAfter = 0;  // whole seconds, with "locked"
  bool ok = false;        // never set by the computer
};
core::Result<PakeMsg> DecodePakeMsg(const core::RawJSON& data);
core::RawJSON EncodePakeMsg(const PakeMsg& p);

// Steps and refusals of the pairing exchange.
inline constexpr int64_t kPakeStart = 1;     // phone: "a"
inline constexpr int64_t kPakeAnswer = 2;    // computer: "b", "c" or "err", "retry_after"
inline constexpr int64_t kPakeConfirm = 3;   // phone: "c"
inline constexpr int64_t kPakeResult = 4;    // computer: nothing, or "err" "approve_failed"
inline constexpr int64_t kPakeAbandon = 9;   // phone: the attempt failed on its side
inline constexpr const char* kPakeLocked = "locked";
inline constexpr const char* kPakeApproveFailed = "approve_failed";

}  // namespace qmh::cloud
