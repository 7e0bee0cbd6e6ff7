// The service's roads, apart from HTTP: a request (method, target, bearer, body, the
// client's address) goes in, a status with a JSON body comes out; WebSocket
// connections are admitted, attached to the hub and fed the messages they send.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "accounts.h"
#include "body.h"
#include "clock.h"
#include "devices.h"
#include "envelope.h"
#include "faults.h"
#include "hub.h"
#include "links.h"
#include "password.h"
#include "state.h"
#include "turn.h"

namespace qmh::clouddev {

struct HttpRequest {
  std::string method;
  std::string target;         // path and query as sent
  std::string authorization;  // the Authorization header, empty when absent
  std::string body;
  std::string peerIP;         // the client's address, without port
  bool peerLoopback = false;
  bool upgrade = false;       // a WebSocket upgrade
};

struct HttpReply {
  int status = 200;
  std::string body;  // JSON
  std::chrono::seconds retryAfter{0};
};

struct TurnConfig {
  std::vector<std::string> urls;
  std::string secret;
};

struct ServiceOptions {
  NowFn now;
  PasswordCost cost;
  std::chrono::nanoseconds tokenTTL = kDefaultTokenTTL;
  std::optional<TurnConfig> turn;
  bool testAPI = false;
  // Where codes go; by default the log line "mail EMAIL code NNNNNN".
  std::function<void(const Mailed&)> mail;
};

class Service {
 public:
  explicit Service(ServiceOptions opts);

  HttpReply Handle(const HttpRequest& req);

  // True for targets of the signalling road (/v1/ws, any query).
  static bool IsWSTarget(std::string_view target);
  // An upgrade request for /v1/ws: the device it authenticates, or the reply refusing it.
  std::variant<Device, HttpReply> AdmitWS(const HttpRequest& req);
  // A connection of an admitted device is open; its number for the calls below.
  uint64_t Attach(const Device& device, std::string ip, std::shared_ptr<Peer> peer);
  void OnMessage(const core::UUID& device, uint64_t conn, std::string_view text);
  void Detach(const core::UUID& device, uint64_t conn);
  // Closes every connection with 1001 (the service is stopping).
  void CloseAll();
  // Lets go of every connection without a word (their threads are gone).
  void ForgetConnections();

  Hub& hub() { return hub_; }

  // What a restart keeps; Restore takes it back at start, before the first request.
  ServiceState Snapshot();
  void Restore(const ServiceState& s);

 private:
  struct Call;
  using Handler = core::Result<core::Json> (Service::*)(const Call&);
  struct Route {
    const char* method;
    const char* pattern;  // "{}" stands for one path segment
    Handler handler;
  };

  static const std::vector<Route>& Routes();
  // The "device_id" of a test road's body.
  static core::Result<core::UUID> deviceOfBody(const Call& c);
  static core::Result<core::UUID> deviceOfBody(const Body& b);
  HttpReply Dispatch(const HttpRequest& req, std::string_view path);
  HttpReply TestRoad(const HttpRequest& req, std::string_view path);

  core::Result<AccountInfo> SessionOf(const Call& c) const;
  core::Result<Device> DeviceOf(const Call& c) const;
  core::Json LinkJson(const LinkInfo& l, const core::UUID& self) const;
  void Relay(const core::UUID& from, const Inbound& in);

  core::Result<core::Json> Register(const Call& c);
  core::Result<core::Json> Verify(const Call& c);
  core::Result<core::Json> Resend(const Call& c);
  core::Result<core::Json> Login(const Call& c);
  core::Result<core::Json> ResetRequest(const Call& c);
  core::Result<core::Json> ResetConfirm(const Call& c);
  core::Result<core::Json> GetAccount(const Call& c);
  core::Result<core::Json> RegisterPC(const Call& c);
  core::Result<core::Json> RegisterPhone(const Call& c);
  core::Result<core::Json> RegisterDevice(const Call& c, std::string_view kind);
  core::Result<core::Json> RenameDevice(const Call& c);
  core::Result<core::Json> AuthChallenge(const Call& c);
  core::Result<core::Json> AuthToken(const Call& c);
  core::Result<core::Json> CreatePairing(const Call& c);
  core::Result<core::Json> ClaimPairing(const Call& c);
  core::Result<core::Json> LinkChallenge(const Call& c);
  core::Result<core::Json> ApproveLink(const Call& c);
  core::Result<core::Json> DeleteLink(const Call& c);
  core::Result<core::Json> ListLinks(const Call& c);
  core::Result<core::Json> Turn(const Call& c);

  core::Result<core::Json> TestMail(const Call& c);
  core::Result<core::Json> TestFail(const Call& c);
  core::Result<core::Json> TestDrop(const Call& c);
  core::Result<core::Json> TestSilence(const Call& c);
  core::Result<core::Json> TestSend(const Call& c);
  core::Result<core::Json> TestTokenTTL(const Call& c);
  core::Result<core::Json> TestClock(const Call& c);

  // How far the test-control road has moved the service's clock ahead, in nanoseconds.
  // Declared before opts_, whose clock reads it.
  std::shared_ptr<std::atomic<int64_t>> skew_ = std::make_shared<std::atomic<int64_t>>(0);
  ServiceOptions opts_;
  Accounts accounts_;
  Devices devices_;
  Links links_;
  Hub hub_;
  Faults faults_;
  std::optional<TurnIssuer> turn_;
};

// The reply for a refusal (or 500 for an error that is not one).
HttpReply ErrorReply(const core::Error& err);

}  // namespace qmh::clouddev
