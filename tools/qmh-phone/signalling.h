// The phone's signalling WebSocket at the service, one decoded envelope at a time.
#pragma once

#include <memory>
#include <string_view>

#include "cloud/client.h"
#include "cloud/phone.h"
#include "cloud/signal.h"
#include "core/context.h"
#include "core/error.h"

namespace qmh::phone {

class Signalling {
 public:
  // Opens the WebSocket with a device token. A refused upgrade gives the service's
  // APIError.
  static core::Result<std::unique_ptr<Signalling>> Connect(const core::Context& ctx, const cloud::PhoneClient& client,
                                                           std::string_view deviceToken);
  explicit Signalling(std::unique_ptr<cloud::WSConn> conn) : conn_(std::move(conn)) {}

  core::Error Send(const core::Context& ctx, const cloud::Msg& m);
  // Any text as it is, for tests that need what EncodeMsg never writes.
  core::Error SendText(const core::Context& ctx, std::string_view text);

  // The next message. "pong" and "hello" are skipped unless `all`; text that is not an
  // envelope is skipped (and logged) always, as the service never sends such.
  core::Result<cloud::Msg> Next(const core::Context& ctx, bool all = false);

  // Idempotent; afterwards Send and Next fail.
  void Close();

 private:
  std::unique_ptr<cloud::WSConn> conn_;
};

}  // namespace qmh::phone
