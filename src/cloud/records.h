// The records the cloud service answers with, and the error of a refused request.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "core/uuid.h"

namespace qmh::cloud {

// A reply with an HTTP status of 300 or more (or a refused WebSocket handshake). Carried
// as the detail of a core::Error whose text is Text().
struct APIError {
  int status = 0;
  std::string code;     // the service's machine code ("error"), empty when the body had none
  std::string message;  // the service's human message ("message")
  std::chrono::seconds retryAfter{0};  // from "Retry-After"; zero when absent or a date

  // "%d %s: %s" of status, code and message.
  std::string Text() const;
};

// The APIError inside `err`, or nullptr.
const APIError* AsAPIError(const core::Error& err);
// True when `err` is an APIError whose code is `code`.
bool IsCode(const core::Error& err, std::string_view code);

struct Account {
  core::UUID id;
  std::string email;
  std::string firstName;
  std::string lastName;
  std::string lang;
};

struct TurnCreds {
  std::vector<std::string> urls;  // TURN server URIs
  std::string username;
  std::string credential;
  int64_t ttl = 0;  // lifetime in seconds
};

// A phone (or another device) at the other end of a link. The keys are Base64url texts
// as the service relays them; VerifyWireKeys checks them.
struct Peer {
  core::UUID id;
  std::string kind;
  std::string name;
  std::string signPub;
  std::string dhPub;
  std::string dhSig;
  bool online = false;
};

struct Link {
  core::UUID linkID;
  std::string state;  // "active" for a current link
  core::Time createdAt;
  Peer peer;
};

struct DeviceTokenReply {
  std::string token;
  core::Time expiresAt;
};

struct PairingReply {
  core::UUID pairingID;
  core::Time expiresAt;
};

}  // namespace qmh::cloud
