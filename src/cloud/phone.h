// The phone's side of the cloud service: registering a phone, its device token, claiming
// a pairing offer, its links and its signalling WebSocket. Requests go through the same
// machinery as the computer's (Client::Do, APIError), so both sides read the service's
// answers the same way. Used by end-to-end tests and the phone simulator.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "cloud/client.h"
#include "cloud/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"

namespace qmh::cloud {

inline constexpr std::size_t kClaimKeySize = 32;

// The body of POST /v1/pairings/{id}/claim: {"claim_key": Base64url of the claim key}.
core::Result<core::Json> ClaimRequestBody(std::span<const uint8_t> claimKey);

// Holds no state of its own; copies share the client's.
class PhoneClient {
 public:
  explicit PhoneClient(Client client) : c_(std::move(client)) {}
  static PhoneClient New(std::string_view base, ClientOptions opts = {}) {
    return PhoneClient(Client::New(base, opts));
  }

  // The shared request machinery, for roads both kinds of device use alike (TURN,
  // renaming).
  const Client& client() const { return c_; }

  // POST /v1/devices/phone with the account session: the phone's keys in the same
  // three-member form as the computer's, and its name. The new device identifier.
  core::Result<core::UUID> Register(const core::Context& ctx, std::string_view session, std::string_view name,
                                    std::span<const uint8_t> signPriv, std::span<const uint8_t> dhPub) const;

  // The same signed challenge as the computer's.
  core::Result<DeviceTokenReply> DeviceToken(const core::Context& ctx, std::span<const uint8_t> signPriv,
                                             const core::UUID& deviceID) const {
    return c_.DeviceToken(ctx, signPriv, deviceID);
  }

  // Proves to the service that this phone scanned the offer's QR: sends the claim key
  // (ClaimKey of the QR secret), whose SHA-256 the computer registered. The new
  // (pending) link's identifier.
  core::Result<core::UUID> Claim(const core::Context& ctx, std::string_view deviceToken,
                                 const core::UUID& pairingID, std::span<const uint8_t> claimKey) const;

  core::Result<std::vector<Link>> Links(const core::Context& ctx, std::string_view deviceToken) const {
    return c_.Links(ctx, deviceToken);
  }
  core::Error DeleteLink(const core::Context& ctx, std::string_view deviceToken, const core::UUID& linkID) const {
    return c_.DeleteLink(ctx, deviceToken, linkID);
  }
  core::Result<std::unique_ptr<WSConn>> DialWS(const core::Context& ctx, std::string_view deviceToken) const {
    return c_.DialWS(ctx, deviceToken);
  }

 private:
  Client c_;
};

}  // namespace qmh::cloud
