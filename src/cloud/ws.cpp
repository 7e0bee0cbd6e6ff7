// The signalling WebSocket over Boost.Beast. The dial runs on the caller's thread; after
// it, one thread per connection runs every operation on the stream, and Read, Write and
// Close hand their work to it and wait.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "cloud/dial.h"
#include "cloud/replies.h"
#include "cloud/transport.h"

namespace qmh::cloud {

namespace detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// How long Close waits for the service to answer the close frame.
constexpr std::chrono::seconds kCloseWait{2};

// One operation handed to the connection's thread, and its result.
struct Op {
  std::mutex mu;
  std::condition_variable cv;
  // Set once, under `mu`, by Finish; Done and Wait read it under the same lock.
  bool done = false;
  // Empty on success, and read by the caller only after Wait returns.
  core::Error err;
  // For Write, the payload kept alive until async_write completes; for Read, the message received.
  std::string text;

  // The result and `done` are stored together under the lock before waiters are notified, so a
  // woken waiter sees both.
  void Finish(core::Error e) {
    {
      std::lock_guard lk(mu);
      err = std::move(e);
      done = true;
    }
    cv.notify_all();
  }
  bool Done() {
    std::lock_guard lk(mu);
    return done;
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return done; });
  }
};

}  // namespace
}  // namespace detail

// The interface WSConn forwards to, letting one WSConn type hold either a plain or a TLS stream.
class WSConn::Impl {
 public:
  virtual ~Impl() = default;
  virtual core::Result<std::string> Read(const core::Context& ctx) = 0;
  virtual core::Error Write(const core::Context& ctx, std::string_view text) = 0;
  virtual void Close() = 0;
};

namespace detail {
namespace {

// Next is the stream under the WebSocket: tcp::socket for ws, an SSL stream over it for wss.
template <class Next>
class WSImpl final : public WSConn::Impl {
 public:
  // Arguments go to the stream's constructor (the SSL context for wss). steps_ takes ws_'s lowest
  // layer, and member order builds ws_ first.
  template <class... Args>
  explicit WSImpl(Args&&... args)
      : ws_(ioc_, std::forward<Args>(args)...), steps_(ioc_, resolver_, beast::get_lowest_layer(ws_)) {}

  // Closes gracefully first, then posts a Drop to end any pending operation, releases the work
  // guard so run() can return once its queue empties, and joins the thread. After a failed dial no
  // thread runs and none of this happens.
  ~WSImpl() override {
    Close();
    if (io_.joinable()) {
      asio::post(ioc_, [this] { Drop(kConnClosed); });
      work_.reset();
      io_.join();
    }
  }

  core::Error Dial(const core::Context& ctx, const BaseURL& url, const std::string& target,
                   std::string_view token) {
    if (ctx.done()) return ctx.err();
    const std::string what = fmt::format("WebSocket \"{}://{}{}\"", url.tls ? "wss" : "ws", url.hostHeader, target);
    // Until it is reset or goes out of scope, the registration lets ctx stop the dial steps.
    auto registration = steps_.StopOn(ctx);
    SSL* ssl = nullptr;
    if (error_code ec = steps_.Connect(url)) return steps_.Fail(what, ec);
    // Only the TLS instantiation has an SSL handle and a TLS handshake; for ws, `ssl` stays null.
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      ssl = ws_.next_layer().native_handle();
      if (error_code ec = steps_.StartTLS(ws_.next_layer(), url)) return steps_.Fail(what, ec, ssl);
    }
    // Beast's client handshake adds no User-Agent; ours adds only the bearer token.
    ws_.set_option(websocket::stream_base::decorator([tok = std::string(token)](websocket::request_type& req) {
      if (!tok.empty()) req.set(http::field::authorization, fmt::format("Bearer {}", tok));
    }));
    websocket::response_type res;
    if (error_code ec = steps_.Wait([&](auto h) { ws_.async_handshake(res, url.hostHeader, target, h); })) {
      // A handshake the service refuses with an HTTP status, while ctx did not stop it, becomes an
      // APIError carrying the status and the parsed Retry-After. Other failures go through Fail.
      if (steps_.stopped().ok() && res.result_int() >= 300) {
        APIError e;
        e.status = static_cast<int>(res.result_int());
        const auto retryAfter = res[http::field::retry_after];
        e.retryAfter = ParseRetryAfter(std::string_view(retryAfter.data(), retryAfter.size()));
        std::string text = e.Text();
        return core::Error::WithDetail(std::move(text), std::move(e));
      }
      return steps_.Fail(what, ec, ssl);
    }
    // Incoming messages are bounded by kMaxWSMessage, and outgoing frames are sent as text.
    ws_.read_message_max(kMaxWSMessage);
    ws_.text(true);
    steps_.Finish();
    registration.reset();
    // The io_context may have stopped after running out of work during the dial, so it is
    // restarted. The work guard keeps the new thread's run() from returning while idle.
    ioc_.restart();
    work_.emplace(asio::make_work_guard(ioc_));
    io_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  core::Result<std::string> Read(const core::Context& ctx) override {
    // Only one Read at a time, because Beast allows a single outstanding read on a stream.
    std::lock_guard lk(readMu_);
    if (ctx.done()) return ctx.err();
    auto op = std::make_shared<Op>();
    asio::post(ioc_, [this, op] {
      // broken_ is read on the connection's thread, so an already dropped connection returns its
      // first failure reason without touching the stream.
      if (!broken_.ok()) return op->Finish(broken_);
      ws_.async_read(rbuf_, [this, op](error_code ec, std::size_t) {
        if (ec) return op->Finish(Drop(ReadError(ec)));
        // Copies the message out and empties the buffer so the next read starts clean.
        op->text = beast::buffers_to_string(rbuf_.data());
        rbuf_.consume(rbuf_.size());
        op->Finish({});
      });
    });
    if (core::Error err = Await(ctx, op)) return err;
    return std::move(op->text);
  }

  core::Error Write(const core::Context& ctx, std::string_view text) override {
    std::lock_guard lk(writeMu_);
    if (ctx.done()) return ctx.err();
    auto op = std::make_shared<Op>();
    // Copied because the caller's text may be gone before async_write runs; `op` owns the copy
    // until the handler finishes.
    op->text = std::string(text);
    asio::post(ioc_, [this, op] {
      if (!broken_.ok()) return op->Finish(broken_);
      ws_.async_write(asio::buffer(op->text), [this, op](error_code ec, std::size_t) {
        if (ec) return op->Finish(Drop(core::Error::New(fmt::format("WebSocket: zapis: {}", ec.message()))));
        op->Finish({});
      });
    });
    return Await(ctx, op);
  }

  void Close() override {
    std::lock_guard lk(closeMu_);
    // Only the first Close acts, and only once the connection's thread is running.
    if (closed_ || !io_.joinable()) return;
    closed_ = true;
    auto op = std::make_shared<Op>();
    asio::post(ioc_, [this, op] {
      // An already failed connection has nothing left to close gracefully.
      if (!broken_.ok()) return op->Finish({});
      // Marked closed first, so Reads and Writes posted after this fail at once with kConnClosed.
      broken_ = kConnClosed;
      // If the service does not answer the close frame within kCloseWait, the timer drops the
      // socket, which also ends async_close. A cancelled timer gets an error code and drops
      // nothing.
      closeTimer_.expires_after(kCloseWait);
      closeTimer_.async_wait([this](error_code ec) {
        if (!ec) Drop(kConnClosed);
      });
      ws_.async_close(websocket::close_code::normal, [this, op](error_code) {
        closeTimer_.cancel();
        Drop(kConnClosed);
        op->Finish({});
      });
    });
    // Close takes no context; the timer bounds this wait to about kCloseWait.
    op->Wait();
  }

 private:
  // Waits for `op`; when `ctx` ends first, the connection is dropped so the operation
  // ends, and the context's error is the result.
  core::Error Await(const core::Context& ctx, const std::shared_ptr<Op>& op) {
    // When ctx ends, the drop is posted to the connection's thread, where broken_ and the stream
    // may be touched, and it is skipped if `op` has already finished.
    auto registration = ctx.OnDone([this, op, ctx] {
      asio::post(ioc_, [this, op, ctx] {
        if (!op->Done()) Drop(core::Error::Wrap("WebSocket przerwany", ctx.err()));
      });
    });
    op->Wait();
    registration.reset();
    // An operation that fails while ctx is done reports ctx's error rather than the dropped
    // socket's.
    if (op->err && ctx.done()) return ctx.err();
    return op->err;
  }

  core::Error ReadError(error_code ec) {
    // The service sent a close frame, so its code and reason go into the message.
    if (ec == websocket::error::closed) {
      const auto& reason = ws_.reason();
      return core::Error::New(fmt::format("WebSocket zamknięty przez usługę: {} {}", static_cast<unsigned>(reason.code),
                                          std::string(reason.reason.data(), reason.reason.size())));
    }
    return core::Error::New(fmt::format("WebSocket: odczyt: {}", ec.message()));
  }

  // Marks the connection failed (the first reason stays) and closes the socket, which
  // ends every operation still pending. Runs on the connection's thread.
  const core::Error& Drop(core::Error why) {
    if (broken_.ok()) broken_ = std::move(why);
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    return broken_;
  }

  // The concurrency hint of 1 matches the single thread that runs this context.
  asio::io_context ioc_{1};
  tcp::resolver resolver_{ioc_};
  websocket::stream<Next> ws_;
  Steps steps_;
  asio::steady_timer closeTimer_{ioc_};
  beast::flat_buffer rbuf_;
  core::Error broken_;  // the connection's thread only

  std::mutex readMu_;
  std::mutex writeMu_;
  std::mutex closeMu_;
  bool closed_ = false;  // under closeMu_
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_;
};

}  // namespace

// Builds the WSImpl for the URL's scheme and dials it. On a failed dial the impl is destroyed and
// its destructor finds no running thread.
core::Result<std::unique_ptr<WSConn>> DialWebSocket(const core::Context& ctx, const BaseURL& url,
                                                    ssl_ctx_st* tls, const std::string& target,
                                                    std::string_view token) {
  std::unique_ptr<WSConn::Impl> impl;
  core::Error err;
  if (url.tls) {
    SSL_CTX_up_ref(tls);  // the wrapper releases one reference
    asio::ssl::context sslctx(tls);
    // The stream creates its SSL object from `sslctx` when it is constructed.
    auto p = std::make_unique<WSImpl<asio::ssl::stream<tcp::socket>>>(sslctx);
    err = p->Dial(ctx, url, target, token);
    impl = std::move(p);
  } else {
    auto p = std::make_unique<WSImpl<tcp::socket>>();
    err = p->Dial(ctx, url, target, token);
    impl = std::move(p);
  }
  if (err) return err;
  return std::make_unique<WSConn>(std::move(impl));
}

}  // namespace detail

// WSConn forwards every call to its Impl; destroying it destroys the Impl, which closes the
// connection and joins its thread.
WSConn::WSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WSConn::~WSConn() = default;
core::Result<std::string> WSConn::Read(const core::Context& ctx) { return impl_->Read(ctx); }
core::Error WSConn::Write(const core::Context& ctx, std::string_view text) { return impl_->Write(ctx, text); }
void WSConn::Close() { impl_->Close(); }

}  // namespace qmh::cloud
