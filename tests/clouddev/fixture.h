// What most end-to-end tests of qmh-cloud start from: a running service with the test
// roads, the agent's client and the phone's, confirmed accounts, registered devices with
// device tokens, and signalling sockets that wait for messages with a deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/client.h"
#include "cloud/phone.h"
#include "cloud_service.h"
#include "core/json.h"
#include "core/secret.h"
#include "core/time.h"
#include "core/uuid.h"

namespace qmh::e2e {

inline constexpr std::chrono::seconds kEventLimit{10};

core::Context Bg();

// An Ed25519 signing key (seed and public half) and an X25519 key pair.
struct DeviceKeys {
  core::SecretBytes signPriv;
  core::Bytes signPub;
  core::SecretBytes dhPriv;
  core::Bytes dhPub;
  static DeviceKeys New();
};

struct Device {
  core::UUID id;
  DeviceKeys keys;
  std::string name;
  std::string token;  // device token
};

// One signalling connection. Messages are read in order; Await hands out the first one
// that matches and keeps the others for later calls.
class Socket {
 public:
  using Match = std::function<bool(const core::Json&)>;

  explicit Socket(std::unique_ptr<cloud::WSConn> conn) : conn_(std::move(conn)) {}

  core::Error Send(const core::Json& msg);
  core::Error SendText(std::string_view text);
  // The first message of type `t` (and `match`, when given) not handed out yet; fails
  // when none arrives within `limit` or the connection ends.
  core::Result<core::Json> Await(std::string_view t, const Match& match = {},
                                 std::chrono::milliseconds limit = kEventLimit);
  // A ping with its own "id", then its pong: every message the service queued for this
  // connection before that is read by then.
  core::Error Sync(std::chrono::milliseconds limit = kEventLimit);
  // Reads until the service ends the connection: the reason, or an error when it is still
  // open after `limit`.
  core::Result<std::string> AwaitEnd(std::chrono::milliseconds limit = kEventLimit);
  // The next message off the connection as its text, JSON or not (messages read
  // earlier and not handed out are not looked at).
  core::Result<std::string> NextText(std::chrono::milliseconds limit = kEventLimit);
  // Every message read so far (handed out or not) of type `t`.
  std::vector<core::Json> Seen(std::string_view t) const;
  void Close() { conn_->Close(); }

 private:
  core::Result<core::Json> ReadOne(const core::Context& ctx);
  std::unique_ptr<cloud::WSConn> conn_;
  std::deque<core::Json> pending_;
  std::vector<core::Json> all_;
  int pings_ = 0;
};

// An account with a computer and a phone, both connected, their hellos read.
struct Owner {
  std::string email;
  std::string password;
  std::string session;
  Device pc, phone;
  std::unique_ptr<Socket> pcWS, phoneWS;
};

// A pairing offer as the computer makes it: a QR secret, the claim key derived from it,
// and the service's answer to SHA-256 of the claim key.
struct Offer {
  core::Bytes qrSecret;
  core::Bytes claimKey;
  core::UUID pairingID;
  core::Time expiresAt;
};

// The member `key` of `msg` as text, "" when absent or not text.
std::string Str(const core::Json& msg, std::string_view key);
// The member `key` of `msg`, null when absent (or `msg` is no object).
const core::Json& Member(const core::Json& msg, std::string_view key);

// A running qmh-cloud for one test; stopped in TearDown, which also checks a clean exit.
class CloudTest : public ::testing::Test {
 protected:
  // Extra command-line options of this test's service.
  virtual std::vector<std::string> Options() const { return {"-test-api"}; }

  void SetUp() override;
  void TearDown() override;

  // A fresh address for this test.
  std::string NewEmail();
  // Registers and confirms an account; its session token.
  core::Result<std::string> NewAccount(const std::string& email, const std::string& password);
  // A registered computer or phone of the account with a device token.
  core::Result<Device> NewPC(std::string_view session, std::string_view name = "Biurko");
  core::Result<Device> NewPhone(std::string_view session, std::string_view name = "Pixel");
  core::Result<std::unique_ptr<Socket>> Connect(const Device& d);
  // An account with a computer and a phone, both connected.
  core::Result<Owner> NewOwner();
  core::Result<Offer> NewOffer(const Device& pc);
  // After the phone's claim: the "link_pending" the computer got, checked against the
  // phone's registered keys.
  core::Result<core::Json> AwaitPending(Owner& o, const Offer& offer, const core::UUID& link);
  // The CPace exchange over the service for a claimed link (the phone's step 1, the
  // computer's step 2 sent without "link", the phone's step 3), each message checked for
  // "from" and "link"; the computer approves once the phone's confirmation checks out.
  core::Error ExchangeAndApprove(Owner& o, const Offer& offer, const core::UUID& link,
                                 std::span<const uint8_t> pakePassword);
  // The whole pairing: offer, claim, the CPace exchange over the service, approval. The
  // active link. Uses a random password secret (the Argon2 step has a test of its own).
  core::Result<core::UUID> Pair(Owner& o);

  std::unique_ptr<CloudService> svc_;
  cloud::Client pc_ = cloud::Client::New("http://invalid.invalid");
  cloud::PhoneClient phone_ = cloud::PhoneClient::New("http://invalid.invalid");
  std::unique_ptr<TestAPI> api_;
  int emails_ = 0;
};

// Fails the test (returns from it) with the error's text when `r` is not ok.
#define ASSERT_OK(r) ASSERT_TRUE((r).ok()) << ::qmh::e2e::ErrText(r)
#define EXPECT_OK(r) EXPECT_TRUE((r).ok()) << ::qmh::e2e::ErrText(r)

inline std::string ErrText(const core::Error& e) { return e.text(); }
template <class T>
std::string ErrText(const core::Result<T>& r) {
  return r.ok() ? std::string() : r.error().text();
}

// "STATUS CODE" of the service's refusal ("ok" for no error, the text of any other
// error), so a refusal is compared in one EXPECT_EQ.
std::string Describe(const core::Error& err);
template <class T>
std::string Describe(const core::Result<T>& r) {
  return r.ok() ? "ok" : Describe(r.error());
}

}  // namespace qmh::e2e
