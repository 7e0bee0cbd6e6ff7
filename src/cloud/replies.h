// Decoding of the service's reply bodies, shared by the client and the fuzz target.
// Members are matched without regard to letter case and unknown members are ignored;
// a body that is not one JSON object, or a member of the wrong type, fails.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/records.h"
#include "core/error.h"

namespace qmh::cloud {

// Replies that only the client itself reads.
struct TokenReply {
  std::string token;
};
struct ChallengeReply {
  std::string nonce;  // Base64url text, kept as received
};
struct RegistrationReply {
  core::UUID deviceID;
};
struct LinksReply {
  std::vector<Link> links;
};
struct ErrorBody {
  std::string error;
  std::string message;
};

// Replies that carry nothing usable (an empty token, a nil identifier, no nonce) fail
// too: going on with them would only fail later and further from the cause.
core::Result<TokenReply> DecodeTokenReply(std::string_view body);
core::Result<ChallengeReply> DecodeChallengeReply(std::string_view body);
core::Result<DeviceTokenReply> DecodeDeviceTokenReply(std::string_view body);
core::Result<RegistrationReply> DecodeRegistrationReply(std::string_view body);
core::Result<PairingReply> DecodePairingReply(std::string_view body);
core::Result<LinksReply> DecodeLinksReply(std::string_view body);
core::Result<Account> DecodeAccount(std::string_view body);
core::Result<TurnCreds> DecodeTurnCreds(std::string_view body);
core::Result<ErrorBody> DecodeErrorBody(std::string_view body);

// Whole seconds at the start of a Retry-After value (leading blanks skipped); zero for
// anything else, an HTTP date included, and for values too large to be meant.
std::chrono::seconds ParseRetryAfter(std::string_view value);

// The error for a reply with status >= 300: code and message only when the body decodes
// as an error body.
core::Error MakeAPIError(int status, std::string_view body, std::string_view retryAfter);

}  // namespace qmh::cloud
