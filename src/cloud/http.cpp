// One HTTP/1.1 exchange per connection over Boost.Beast.
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "cloud/dial.h"
#include "cloud/transport.h"

namespace qmh::cloud::detail {

namespace {

namespace http = boost::beast::http;

constexpr const char* kUserAgent = "QuillmereHome-PC/1";
// Interim (1xx) replies skipped before the final one; more means a broken server.
constexpr int kMaxInterim = 8;
// Reply header bytes accepted (Beast's default of 8 KiB is tight for proxies' cookies).
constexpr std::uint32_t kMaxHeader = 64 * 1024;

// One request per connection: version 11 is HTTP/1.1, and keep_alive(false) asks for Connection:
// close. Content-Type is always JSON, even without a body, and Authorization is set only for a
// non-empty token. prepare_payload runs last so the length fields match the body assigned just
// above.
http::request<http::string_body> BuildRequest(const BaseURL& url, const HTTPRequest& req, http::verb verb) {
  http::request<http::string_body> r{verb, req.target, 11};
  r.set(http::field::host, url.hostHeader);
  r.set(http::field::user_agent, kUserAgent);
  r.set(http::field::content_type, "application/json");
  if (!req.token.empty()) r.set(http::field::authorization, fmt::format("Bearer {}", req.token));
  r.keep_alive(false);
  if (req.body) r.body() = *req.body;
  r.prepare_payload();
  return r;
}

template <class Stream>
core::Result<HTTPReply> Exchange(const core::Context& ctx, asio::io_context& ioc, Stream& stream,
                                 tcp::socket& sock, const BaseURL& url, const HTTPRequest& req,
                                 std::chrono::milliseconds timeout, std::size_t maxBody) {
  // Any stream other than a bare socket is the TLS stream, so the handshake branch below is
  // compiled only for that type.
  constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;
  const std::string what = fmt::format("{} \"{}://{}{}\"", req.method, url.tls ? "https" : "http",
                                       url.hostHeader, req.target);
  const http::verb verb = http::string_to_verb({req.method.data(), req.method.size()});
  // A method Beast does not know is refused before any resolving or connecting.
  if (verb == http::verb::unknown) return core::Error::New(fmt::format("{}: nieznana metoda", what));

  tcp::resolver resolver(ioc);
  Steps steps(ioc, resolver, sock);
  // One deadline covers the whole exchange, from connect to the last body byte. When the timer is
  // cancelled or destroyed, the handler gets an error code and does not stop anything.
  asio::steady_timer limit(ioc);
  limit.expires_after(timeout);
  limit.async_wait([&steps](error_code ec) {
    if (!ec) steps.Stop(kTimeout);
  });
  // Stops the steps when ctx is cancelled; the registration is held until Exchange returns.
  auto registration = steps.StopOn(ctx);
  SSL* ssl = nullptr;

  if (error_code ec = steps.Connect(url)) return steps.Fail(what, ec);
  if constexpr (kTLS) {
    ssl = stream.native_handle();
    if (error_code ec = steps.StartTLS(stream, url)) return steps.Fail(what, ec, ssl);
  }
  auto request = BuildRequest(url, req, verb);
  if (error_code ec = steps.Wait([&](auto h) { http::async_write(stream, request, h); })) {
    return steps.Fail(what, ec, ssl);
  }

  boost::beast::flat_buffer buf;
  std::optional<http::response_parser<http::buffer_body>> parser;
  // A parser handles one message, so it is recreated for each header. buf is kept so that bytes
  // read past an interim reply are not lost. 101 ends the loop like a final status. Once interim
  // reaches kMaxInterim the header is kept whatever its status. With kMaxInterim 8, interim values
  // 0 to 7 can skip up to eight 1xx replies, and the ninth header is used as is.
  for (int interim = 0;; ++interim) {
    parser.emplace();
    // The body is cut at maxBody below, not refused. (Beast 1.74 compares a Content-Length
    // against boost::none as if it were smaller, so "no limit" is the largest value.)
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->header_limit(kMaxHeader);
    if (error_code ec = steps.Wait([&](auto h) { http::async_read_header(stream, buf, *parser, h); })) {
      return steps.Fail(what, ec, ssl);
    }
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101 || interim >= kMaxInterim) break;
  }

  HTTPReply reply;
  reply.status = static_cast<int>(parser->get().result_int());
  // Copied as raw text. When the header is absent Beast gives an empty view, so retryAfter stays
  // empty.
  const auto retryAfter = parser->get()[http::field::retry_after];
  reply.retryAfter.assign(retryAfter.data(), retryAfter.size());
  char chunk[16 * 1024];
  // buffer_body reads into chunk; afterwards body().size is the unused part, so want minus it is
  // what arrived. With maxBody 20000, the first pass asks for 16384 bytes and the second for 3616.
  // The loop then stops without an error, leaving the rest unread.
  while (!parser->is_done() && reply.body.size() < maxBody) {
    const std::size_t want = std::min(sizeof chunk, maxBody - reply.body.size());
    parser->get().body().data = chunk;
    parser->get().body().size = want;
    error_code ec = steps.Wait([&](auto h) { http::async_read(stream, buf, *parser, h); });
    // need_buffer only means the chunk filled before the message ended, so the loop goes round
    // again.
    if (ec == http::error::need_buffer) ec = {};
    if (ec) return steps.Fail(what, ec, ssl);
    reply.body.append(chunk, want - parser->get().body().size);
  }
  return reply;
}

}  // namespace

// ctx is checked before any socket exists. Each call runs its own single-threaded io_context. On
// plain HTTP the same socket serves as both stream and sock.
core::Result<HTTPReply> RoundTrip(const core::Context& ctx, const BaseURL& url, ssl_ctx_st* tls,
                                  const HTTPRequest& req, std::chrono::milliseconds timeout,
                                  std::size_t maxBody) {
  if (ctx.done()) return ctx.err();
  asio::io_context ioc(1);
  if (!url.tls) {
    tcp::socket sock(ioc);
    return Exchange(ctx, ioc, sock, sock, url, req, timeout, maxBody);
  }
  // tls must be non-null whenever url.tls is set. The extra reference keeps the caller's SSL_CTX
  // alive after sslctx is destroyed.
  SSL_CTX_up_ref(tls);  // the wrapper below releases one reference
  asio::ssl::context sslctx(tls);
  asio::ssl::stream<tcp::socket> stream(ioc, sslctx);
  return Exchange(ctx, ioc, stream, stream.next_layer(), url, req, timeout, maxBody);
}

}  // namespace qmh::cloud::detail
