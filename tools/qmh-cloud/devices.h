// Devices (computers and phones) with their published keys, the one-time challenge
// nonces that prove a device holds its signing key, and the device tokens that proof
// buys. Thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/uuid.h"

namespace qmh::clouddev {

inline constexpr std::chrono::minutes kNonceLifetime{5};
inline constexpr std::size_t kNoncesPerDevice = 16;  // outstanding challenges kept
inline constexpr std::chrono::minutes kDefaultTokenTTL{15};

struct Device {
  core::UUID id;
  core::UUID account;
  std::string kind;  // "pc" or "phone"
  std::string name;
  // The keys in the wire form they were registered in (Base64url texts) …
  std::string signPub;
  std::string dhPub;
  std::string dhSig;
  // … and the decoded Ed25519 public key that verifies the device's signatures.
  core::Bytes signKey;
  SysTime created;
};

struct DeviceToken {
  std::string token;
  SysTime expires;
};

// A device token as a restart keeps it.
struct SavedToken {
  std::string tokenKey;  // TokenKey of the token; the token itself is never kept
  core::UUID device;
  SysTime expires;
};

struct DevicesState {
  std::vector<Device> devices;  // signKey filled in
  std::vector<SavedToken> tokens;
};

// A one-time nonce: issued bound to a subject, taken back once. Used for device tokens
// (subject: the device) and link approvals (subject: link and computer).
class NonceBook {
 public:
  explicit NonceBook(std::size_t perSubject) : perSubject_(perSubject) {}
  // A fresh 32-byte nonce in Base64url, valid for `life`.
  std::string Issue(const std::string& subject, SysTime now, std::chrono::nanoseconds life);
  // True once for a nonce issued to `subject` and still valid; every presentation uses
  // the nonce up, whatever the answer.
  bool Take(const std::string& subject, std::string_view nonce, SysTime now);

 private:
  struct Entry {
    std::string subject;
    SysTime expires;
    uint64_t seq = 0;  // issue order
  };
  std::size_t perSubject_;
  uint64_t seq_ = 0;
  std::map<std::string, Entry> byNonce_;
};

struct DevicesOptions {
  NowFn now;
  std::chrono::nanoseconds tokenTTL = kDefaultTokenTTL;
};

class Devices {
 public:
  explicit Devices(DevicesOptions opts);

  // Registers a device of `kind` after checking the keys and dh_sig; the new id.
  core::Result<core::UUID> Register(const core::UUID& account, std::string_view kind, std::string_view name,
                                    std::string_view signPub, std::string_view dhPub, std::string_view dhSig);
  // Renames `target`; only the device itself may.
  core::Error Rename(const Device& caller, std::string_view target, std::string_view name);

  std::optional<Device> Get(const core::UUID& id) const;
  std::vector<Device> OfAccount(const core::UUID& account) const;

  // POST /v1/auth/challenge and /v1/auth/token.
  core::Result<std::string> Challenge(std::string_view deviceID);
  core::Result<DeviceToken> Token(std::string_view deviceID, std::string_view nonce, std::string_view sig);

  // The device of a live device token; 401 otherwise.
  core::Result<Device> ByToken(std::string_view token) const;

  void SetTokenTTL(std::chrono::nanoseconds ttl);
  std::chrono::nanoseconds TokenTTL() const;
  // Every token issued so far ends now.
  void ExpireTokens();

  // The devices and live tokens, for a restart (challenge nonces are not kept).
  DevicesState Export() const;
  // Replaces every device and token with `s` (at start, before any request).
  void Import(const DevicesState& s);

 private:
  struct TokenEntry {
    core::UUID device;
    SysTime expires;
  };

  DevicesOptions opts_;
  mutable std::mutex mu_;
  std::map<core::UUID, Device> devices_;
  NonceBook nonces_{kNoncesPerDevice};
  std::map<std::string, TokenEntry> tokens_;  // TokenKey → entry
};

// Strict Base64url of exactly `size` bytes; 400 bad_request naming `member` otherwise.
core::Result<core::Bytes> DecodeBytes(std::string_view member, std::string_view text, std::size_t size);

// A UUID in its canonical lower-case text, nullopt for anything else.
std::optional<core::UUID> CanonicalID(std::string_view text);

// True when `sig` (64 bytes) is a valid pure Ed25519 signature of `msg` under `pub`.
bool VerifySig(const core::Bytes& pub, const core::Bytes& sig, const core::Bytes& msg);

}  // namespace qmh::clouddev
