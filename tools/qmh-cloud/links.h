// Pairing offers and the links they lead to. A computer offers a pairing with the hash
// of a claim key; a phone of the same account that shows the claim key gets a pending
// link; the computer's signed approval makes it active. Thread-safe; reads devices
// through `Devices` (lock order: Links, then Devices).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "core/error.h"
#include "core/uuid.h"
#include "devices.h"

namespace qmh::clouddev {

inline constexpr std::chrono::minutes kPairingLifetime{5};
inline constexpr std::chrono::minutes kPendingLifetime{10};
// How long an expired offer is still known, so a late claim hears "expired".
inline constexpr std::chrono::hours kExpiredPairingKept{1};
inline constexpr std::size_t kPairingsPerComputer = 32;  // live offers kept per computer
inline constexpr std::size_t kApprovalNoncesPerLink = 4;

struct PairingOffer {
  core::UUID id;
  SysTime expires;
};

struct LinkInfo {
  core::UUID id;
  core::UUID pc;
  core::UUID phone;
  core::UUID pairing;
  bool active = false;
  SysTime created;

  const core::UUID& Peer(const core::UUID& self) const { return self == pc ? phone : pc; }
  bool Has(const core::UUID& d) const { return d == pc || d == phone; }
};

struct Claimed {
  LinkInfo link;
  bool notify = false;  // announce it to the computer (a new link, or the same phone again)
};

class Links {
 public:
  Links(const Devices& devices, NowFn now);

  core::Result<PairingOffer> CreatePairing(const Device& caller, std::string_view secretHash);
  core::Result<Claimed> Claim(const Device& phone, std::string_view pairingID, std::string_view claimKey);
  core::Result<std::string> Challenge(const Device& caller, std::string_view linkID);
  // The link made active; other links between the same two devices are gone.
  core::Result<LinkInfo> Approve(const Device& caller, std::string_view linkID, std::string_view nonce,
                                 std::string_view sig);
  // The removed link.
  core::Result<LinkInfo> Delete(const Device& caller, std::string_view linkID);

  std::vector<LinkInfo> Of(const core::UUID& device);

  // The link a relayed message travels on: `link` when given and it joins the two,
  // otherwise the pending link between them, else the active one. `activeOnly` admits
  // only an active link.
  std::optional<core::UUID> Between(const core::UUID& from, const core::UUID& to,
                                    const std::optional<core::UUID>& link, bool activeOnly);

  // The live links, pending and active, for a restart (pairing offers are not kept).
  std::vector<LinkInfo> Export();
  // Replaces every link with `links` and forgets every offer (at start).
  void Import(const std::vector<LinkInfo>& links);

 private:
  struct Pairing {
    core::UUID id;
    core::UUID pc;
    core::UUID account;
    core::Bytes secretHash;
    SysTime created;
    SysTime expires;
    std::optional<core::UUID> phone;  // the phone that claimed it
    std::optional<core::UUID> link;
  };

  // Under mu_: forgets expired pairings and stale pending links.
  void SweepLocked(SysTime now);
  // Under mu_: the link `linkID` when `caller` is one of its parties.
  core::Result<LinkInfo*> PartyLinkLocked(const Device& caller, std::string_view linkID);

  const Devices& devices_;
  NowFn now_;
  std::mutex mu_;
  std::map<core::UUID, Pairing> pairings_;
  std::map<core::UUID, LinkInfo> links_;
  NonceBook approvals_{kApprovalNoncesPerLink};  // subject: "link/computer"
};

}  // namespace qmh::clouddev
