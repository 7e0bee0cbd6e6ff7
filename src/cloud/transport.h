// Between the client's operations and the network code (which holds Boost.Beast and is
// kept to http.cpp and ws.cpp): one HTTP exchange, one WebSocket dial, the TLS setup.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/client.h"
#include "cloud/url.h"
#include "core/context.h"
#include "core/error.h"

struct ssl_ctx_st;

namespace qmh::cloud::detail {

// A client TLS configuration: the system's certificate store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured, as OpenSSL does), peer verification, TLS 1.2 or newer.
core::Result<std::shared_ptr<ssl_ctx_st>> NewTLSContext();

struct HTTPRequest {
  std::string_view method;
  std::string target;  // prefix + path
  std::string_view token;
  std::optional<std::string> body;
};

struct HTTPReply {
  int status = 0;
  std::string body;        // at most the limit given to RoundTrip
  std::string retryAfter;  // the Retry-After header, empty when absent
};

// One request on its own connection, ended by `ctx` or after `timeout`, whichever comes
// first. Transport failures are errors; every HTTP status is a reply.
core::Result<HTTPReply> RoundTrip(const core::Context& ctx, const BaseURL& url, ssl_ctx_st* tls,
                                  const HTTPRequest& req, std::chrono::milliseconds timeout,
                                  std::size_t maxBody);

// Opens a WebSocket to `target` with only an Authorization header of ours.
core::Result<std::unique_ptr<WSConn>> DialWebSocket(const core::Context& ctx, const BaseURL& url,
                                                    ssl_ctx_st* tls, const std::string& target,
                                                    std::string_view token);

}  // namespace qmh::cloud::detail
