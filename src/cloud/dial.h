// Asio helpers shared by http.cpp and ws.cpp (internal; include nowhere else): steps
// run one at a time on the calling thread, and a stop (the caller's context, a time
// limit) closes the socket so the step in progress ends at once.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "cloud/url.h"
#include "core/context.h"
#include "core/error.h"

namespace qmh::cloud::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

class Steps {
 public:
  Steps(asio::io_context& ioc, tcp::resolver& resolver, tcp::socket& sock)
      : ioc_(ioc), resolver_(resolver), sock_(sock) {}

  // Ends the step in progress and every later one with `why`. Runs on the thread that
  // runs the steps (post it from elsewhere).
  void Stop(const core::Error& why) {
    if (finished_ || !stopped_.ok()) return;
    stopped_ = why;
    resolver_.cancel();
    error_code ignored;
    sock_.close(ignored);
  }
  const core::Error& stopped() const { return stopped_; }
  // The steps are over: a stop posted late no longer touches the socket, which may now
  // belong to a connection in use.
  void Finish() { finished_ = true; }

  // Starts one asynchronous operation through `init(handler)` and runs the io_context
  // on this thread until its handler has run.
  template <class Init>
  error_code Wait(Init&& init) {
    if (!stopped_.ok()) return asio::error::operation_aborted;
    bool done = false;
    error_code result;
    std::forward<Init>(init)([&done, &result](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    RunUntil(done);
    return done ? result : asio::error::operation_aborted;
  }

  // Resolves the URL's host and connects to the first address that answers.
  error_code Connect(const BaseURL& url) {
    tcp::resolver::results_type addrs;
    error_code ec = Wait([&](auto handler) {
      resolver_.async_resolve(url.host, url.port, tcp::resolver::numeric_service,
                              [&addrs, handler](error_code e, tcp::resolver::results_type r) mutable {
                                addrs = std::move(r);
                                handler(e);
                              });
    });
    if (ec) return ec;
    return Wait([&](auto handler) {
      asio::async_connect(sock_, addrs, [handler](error_code e, const tcp::endpoint&) mutable { handler(e); });
    });
  }

  // Client TLS on `stream`: SNI for a host name, the certificate checked against the
  // host name or address.
  template <class SslStream>
  error_code StartTLS(SslStream& stream, const BaseURL& url) {
    SSL* ssl = stream.native_handle();
    if (url.hostIsIP) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, url.host.c_str());
      SSL_set1_host(ssl, url.host.c_str());
    }
    return Wait([&](auto handler) { stream.async_handshake(asio::ssl::stream_base::client, handler); });
  }

  // Posts Stop(ctx.err()) when `ctx` ends; keep the registration while steps run.
  [[nodiscard]] core::Context::Registration StopOn(const core::Context& ctx) {
    return ctx.OnDone([this, ctx] { asio::post(ioc_, [this, ctx] { Stop(ctx.err()); }); });
  }

  // The error of a failed step: the stop reason when there was one, else the system's.
  core::Error Fail(std::string_view what, error_code ec, SSL* ssl = nullptr) const {
    if (!stopped_.ok()) return core::Error::Wrap(what, stopped_);
    std::string text = fmt::format("{}: {}", what, ec.message());
    if (ssl != nullptr) {
      const long v = SSL_get_verify_result(ssl);
      if (v != X509_V_OK) text += fmt::format(" ({})", X509_verify_cert_error_string(v));
    }
    return core::Error::New(std::move(text));
  }

 private:
  void RunUntil(const bool& done) {
    int idle = 0;
    while (!done) {
      if (ioc_.run_one() != 0) {
        idle = 0;
        continue;
      }
      // Out of work with our operation pending cannot happen; do not spin if it does.
      ioc_.restart();
      if (++idle > 1) break;
    }
  }

  asio::io_context& ioc_;
  tcp::resolver& resolver_;
  tcp::socket& sock_;
  core::Error stopped_;
  bool finished_ = false;
};

}  // namespace qmh::cloud::detail
