/*
 * Wraps one WebSocket connection to the service. Connect dials it with a device token, Send
 * encodes envelopes as text, and Next reads until it has a message worth returning. Errors from
 * the connection end Next at once, while undecodable text is logged and skipped.
 */
#include "signalling.h"

#include "core/log.h"

namespace qmh::phone {

core::Result<std::unique_ptr<Signalling>> Signalling::Connect(const core::Context& ctx,
                                                              const cloud::PhoneClient& client,
                                                              std::string_view deviceToken) {
  auto conn = client.DialWS(ctx, deviceToken);
  if (!conn.ok()) return conn.error();
  return std::make_unique<Signalling>(std::move(*conn));
}

core::Error Signalling::Send(const core::Context& ctx, const cloud::Msg& m) {
  return SendText(ctx, cloud::EncodeMsg(m));
}

core::Error Signalling::SendText(const core::Context& ctx, std::string_view text) { return conn_->Write(ctx, text); }

// Only a read error leaves the loop early; a decode failure loops again. A stream of undecodable
// text therefore keeps Next waiting on further reads until one decodes or the read fails.
core::Result<cloud::Msg> Signalling::Next(const core::Context& ctx, bool all) {
  for (;;) {
    auto text = conn_->Read(ctx);
    if (!text.ok()) return text.error();
    auto m = cloud::DecodeMsg(*text);
    if (!m.ok()) {
      core::Logf("telefon: pominięto komunikat usługi: {}", m.error());
      continue;
    }
    if (!all && (m->t == "pong" || m->t == "hello")) continue;
    return m;
  }
}

void Signalling::Close() { conn_->Close(); }

}  // namespace qmh::phone
