// The client of the cloud service: JSON requests over HTTP(S) for accounts, the
// computer's registration, device tokens, pairings, links and TURN credentials, and the
// signalling WebSocket. Each request uses its own connection (HTTP/1.1, no keep-alive,
// no proxy); TLS verifies the service against the system's certificate store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/keys.h"
#include "cloud/records.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"

namespace qmh::cloud {

// Transport failures that have no error of their own.
extern const core::Error kTimeout;     // the request's time limit passed
extern const core::Error kConnClosed;  // the WebSocket connection is closed

inline constexpr std::chrono::milliseconds kRequestTimeout{20000};
inline constexpr std::size_t kMaxReplyBody = 1 << 20;     // bytes of a reply body read at most
inline constexpr std::size_t kMaxWSMessage = 64 * 1024;   // bytes of one incoming WebSocket message

// One WebSocket connection to the service. One reader at a time and writers serialised
// by the connection itself; Close may be called from any thread. A stop signal that
// ends during Read or Write closes the connection.
class WSConn {
 public:
  ~WSConn();  // closes
  WSConn(const WSConn&) = delete;
  WSConn& operator=(const WSConn&) = delete;

  // The next message's payload. A message over kMaxWSMessage closes the connection with
  // status 1009 and fails.
  core::Result<std::string> Read(const core::Context& ctx);
  // Sends one text message.
  core::Error Write(const core::Context& ctx, std::string_view text);
  // Sends a normal close, waits briefly for the service's answer, then drops the
  // connection. Later calls fail with kConnClosed.
  void Close();

  class Impl;
  explicit WSConn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
  // Covers connecting, sending and reading the whole reply of one request.
  std::chrono::milliseconds timeout = kRequestTimeout;
};

class Client {
 public:
  using Options = ClientOptions;

  // `base` with every trailing "/" removed; a path prefix stays part of it. A base that
  // cannot be used makes every request fail with the reason.
  static Client New(std::string_view base, Options opts = {});
  static Client New(std::string_view base, std::chrono::milliseconds timeout) {
    return New(base, Options{timeout});
  }

  const std::string& base() const;
  // The base with "http" turned into "ws", followed by "/v1/ws?v=1".
  std::string WSURL() const;

  // Decodes a reply body into the caller's record.
  using ReplyDecoder = std::function<core::Error(std::string_view body)>;

  // One request: `request` encoded as JSON (nullptr: no body), Content-Type and
  // User-Agent always, Authorization only for a non-empty token. Status >= 300 gives an
  // APIError; otherwise `reply` (when given) decodes at most kMaxReplyBody bytes.
  core::Error Do(const core::Context& ctx, std::string_view method, std::string_view path,
                 std::string_view token, const core::Json* request, const ReplyDecoder& reply) const;

  core::Error Register(const core::Context& ctx, std::string_view firstName, std::string_view lastName,
                       std::string_view email, std::string_view password, std::string_view lang) const;
  // The session token.
  core::Result<std::string> Verify(const core::Context& ctx, std::string_view email, std::string_view code,
                                   std::string_view password) const;
  core::Result<std::string> Login(const core::Context& ctx, std::string_view email,
                                  std::string_view password) const;
  core::Error Resend(const core::Context& ctx, std::string_view email, std::string_view lang) const;
  core::Error ResetRequest(const core::Context& ctx, std::string_view email) const;
  core::Error ResetConfirm(const core::Context& ctx, std::string_view email, std::string_view code,
                           std::string_view newPassword) const;
  core::Result<cloud::Account> Account(const core::Context& ctx, std::string_view session) const;
  // Registers this computer; the new device identifier.
  core::Result<core::UUID> RegisterPC(const core::Context& ctx, std::string_view session, std::string_view name,
                                      std::span<const uint8_t> signPriv, std::span<const uint8_t> dhPub) const;
  core::Error RenameDevice(const core::Context& ctx, std::string_view deviceToken, std::string_view name,
                           const core::UUID& deviceID) const;
  // Challenge, then the signed nonce: a device token and its expiry.
  core::Result<DeviceTokenReply> DeviceToken(const core::Context& ctx, std::span<const uint8_t> signPriv,
                                             const core::UUID& deviceID) const;
  core::Result<PairingReply> CreatePairing(const core::Context& ctx, std::string_view deviceToken,
                                           std::span<const uint8_t> secretHash) const;
  // Link challenge, then the signed approval.
  core::Error ApproveLink(const core::Context& ctx, std::string_view deviceToken,
                          std::span<const uint8_t> phoneSignPub, const core::UUID& linkID,
                          const core::UUID& pairingID, std::span<const uint8_t> signPriv) const;
  core::Error DeleteLink(const core::Context& ctx, std::string_view deviceToken, const core::UUID& linkID) const;
  core::Result<std::vector<Link>> Links(const core::Context& ctx, std::string_view deviceToken) const;
  core::Result<TurnCreds> Turn(const core::Context& ctx, std::string_view deviceToken) const;

  // Opens the signalling WebSocket. No time limit of its own: it ends with `ctx`. A
  // refused handshake (status >= 300) gives an APIError with status and Retry-After.
  core::Result<std::unique_ptr<WSConn>> DialWS(const core::Context& ctx, std::string_view deviceToken) const;

  struct State;  // immutable after New, shared by copies

 private:
  explicit Client(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  std::shared_ptr<const State> s_;
};

}  // namespace qmh::cloud
