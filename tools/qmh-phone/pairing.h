// Pairing as the phone app does it: claim the offer of a scanned QR code at the
// service, run the CPace exchange with the computer over signalling, wait for the
// computer's approval and keep the computer's keys once they check out against the QR.
// Each step is callable alone, so tests can also send what the phone never would.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/phone.h"
#include "cloud/records.h"
#include "cloud/signal.h"
#include "core/context.h"
#include "core/error.h"
#include "core/uuid.h"
#include "proto/pake.h"
#include "proto/qr.h"
#include "state.h"

namespace qmh::phone {

inline constexpr std::chrono::seconds kPairLimit{120};

// Claims the offer with ClaimKey(QR secret): the new pending link. The service's
// refusals come back as its APIError.
core::Result<core::UUID> ClaimOffer(const core::Context& ctx, const cloud::PhoneClient& client,
                                    std::string_view deviceToken, const proto::QR& qr);

// What the computer's step 2 came to.
struct Answer {
  enum Kind {
    kConfirmed,  // its confirmation checked out: send Step3(session)
    kLocked,     // pairing is locked on the computer for retryAfter seconds
    kMismatch,   // its confirmation is wrong: another password (or QR); send Abandon()
    kInvalid,    // not a usable answer (missing or malformed members): send Abandon()
  } kind = kInvalid;
  int64_t retryAfter = 0;
  proto::PhoneSession session;
  core::Error error;  // kInvalid: why
};

// The phone's side of one CPace run for one link (party A).
class PhoneExchange {
 public:
  // `passwordSecret` is PasswordSecret(account password, QR "d"); the context binds our
  // signing key, the QR's computer key, the pairing and the link.
  static core::Result<PhoneExchange> Start(const State& state, const proto::QR& qr, const core::UUID& link,
                                           std::span<const uint8_t> passwordSecret);

  const core::UUID& computer() const { return computer_; }
  const core::UUID& link() const { return link_; }

  // {"t":"pake","to":computer,"link":link,"data":{"step":1,"a":…}}
  cloud::Msg Step1() const;
  // The payload of a step 2.
  Answer HandleAnswer(const cloud::PakeMsg& step2) const;
  // Step 3 with our confirmation.
  cloud::Msg Step3(const proto::PhoneSession& session) const;
  // Step 9: the attempt failed on our side.
  cloud::Msg Abandon() const;

  // A "pake" relayed from this exchange's computer on this link.
  bool FromComputer(const cloud::Msg& m) const;

 private:
  PhoneExchange(proto::PhonePake pake, core::UUID computer, core::UUID link)
      : pake_(std::move(pake)), computer_(computer), link_(link) {}
  cloud::Msg Pake(const cloud::PakeMsg& data) const;
  proto::PhonePake pake_;
  core::UUID computer_;
  core::UUID link_;
};

// The computer's entry in GET /v1/links once the link is active: it must be the QR's
// device, its keys must carry a valid dh_sig and its signing key must be the QR's "pk".
core::Result<Pairing> CheckComputer(const std::vector<cloud::Link>& links, const proto::QR& qr, const core::UUID& link);

enum class PairOutcome {
  kPaired,
  kLocked,         // retryAfter
  kWrongPassword,  // the confirmations differ: the password (or the QR) is not the computer's
  kRefused,        // the computer refused after our confirmation, or the link went: refusal
  kExpired,        // the offer expired before the claim
  kTimeout,        // no end within the limit
  kCloudError,     // the service refused (code) or could not be reached (code empty)
  kKeyMismatch,    // the approved computer does not hold the QR's key: nothing stored
  kFailed,         // anything else (error)
};

// Where a request or a read failed, for telling the device's refusal from the offer's.
enum class PairStep { kNone, kToken, kSignalling, kRename, kClaim, kExchange, kLinks };

struct PairResult {
  PairOutcome outcome = PairOutcome::kFailed;
  PairStep step = PairStep::kNone;  // kCloudError, kTimeout: where it happened
  Pairing pairing;                  // kPaired
  int64_t retryAfter = 0;           // kLocked
  // kRefused: the computer's "err" ("approve_failed"; empty when it refused our
  // confirmation), or "link_revoked".
  std::string refusal;
  std::string code;   // kCloudError: the service's code ("" when unreachable)
  core::Error error;  // the cause, when there is one
};

enum class PairStage {
  kConnected,  // device token and signalling
  kClaimed,    // the service accepted the claim key
  kStarted,    // step 1 sent: waiting for the computer
  kConfirmed,  // step 3 sent: waiting for the approval
};
using PairProgress = std::function<void(PairStage)>;

struct PairOptions {
  std::string server;  // empty: the state's
  std::string name;    // not empty: the phone's name at the service from now on
  std::chrono::milliseconds limit = kPairLimit;
};

// The whole pairing. On kPaired the pairing is added to `state`; a new name is set in
// `state` as soon as the service took it. The caller saves.
PairResult Pair(const core::Context& ctx, State& state, const proto::QR& qr, std::string_view password,
                const PairOptions& opt, const PairProgress& progress = {});

}  // namespace qmh::phone
