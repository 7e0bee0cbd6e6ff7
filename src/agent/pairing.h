// The agent's records of pairing: the current offer shown as a QR code, and the phones
// that scanned it and may run the password exchange.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/base64.h"
#include "core/secret.h"
#include "core/time.h"
#include "core/uuid.h"
#include "proto/pake.h"

namespace qmh::agent {

// A pending phone lives this long from its announcement.
inline constexpr std::chrono::seconds kPendingLife{600};
// Failed attempts count within this window ...
inline constexpr std::chrono::seconds kLockWindow{900};
// ... and this many of them lock pairing.
inline constexpr std::size_t kMaxAttempts = 5;

// The current pairing offer (at most one).
struct Pairing {
  core::UUID id;              // from the cloud service
  core::SecretBytes secret;   // the QR secret, 32 bytes
  std::string qr;
  core::Time expires;
  bool scanned = false;
  std::string phoneName;
};

// A phone that scanned the current offer.
struct PendingPair {
  core::UUID linkID, phoneID, pairingID;
  std::string name;
  core::Bytes signPub, dhPub;                   // 32 bytes each
  std::shared_ptr<const proto::PCPake> pake;    // after step 1; cleared by a failure
  core::SecretBytes qrSecret;
  core::Time failAt;                            // the failure recorded for its last step 1
  core::Time created;
};

}  // namespace qmh::agent
