// Boost.Beast lives in this unit only (it is slow to compile). Every connection runs on
// a strand of one io_context served by a few threads; the service's own calls (password
// hashing among them) run on those threads, so a slow call holds up only its own
// connection.
#include "server.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "body.h"
#include "core/log.h"
#include "platform/tcp_listen.h"
#include "envelope.h"
#include "failure.h"

namespace qmh::clouddev {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

// Used for three limits: the TLS handshake, the WebSocket handshake, and the TLS shutdown in End.
constexpr auto kHandshakeTime = std::chrono::seconds(10);
constexpr auto kIdleTime = std::chrono::seconds(30);      // waiting for a request
constexpr auto kWriteTime = std::chrono::seconds(30);
constexpr auto kWSIdleTime = std::chrono::seconds(120);   // Beast pings halfway through
constexpr auto kStopWait = std::chrono::seconds(3);
// OnAccept closes a new socket at once when this many sessions are registered. Both HTTP and
// signalling sessions count.
constexpr std::size_t kMaxConnections = 512;
// This limit is per signalling connection. Going over it cuts the socket instead of letting memory
// grow.
constexpr std::size_t kMaxQueued = 1024;                  // messages waiting for a slow reader
constexpr std::uint32_t kMaxHeader = 16 * 1024;

using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace

// Sessions register here so that Stop can end them and wait for them. Declared before
// the io_context in Impl: sessions still owned by queued handlers are destroyed with
// the io_context and unregister on the way.
class SessionBase {
 public:
  // Sessions are owned through shared_ptr by their pending handlers. The registry holds them only
  // weakly, through weak_ptr.
  virtual ~SessionBase() = default;
  // Ends the connection from any thread: a close handshake where there is one.
  virtual void Shutdown() = 0;
  // Ends it at once.
  virtual void Kill() = 0;
};

// State shared by every serving thread and by Stop. mu guards sessions and nextSession, and cv is
// notified on each Unregister so Stop can wait for the map to empty.
struct Server::Impl {
  Service& svc;
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::weak_ptr<SessionBase>> sessions;
  // The counter is incremented before use, so ids start at 1. An id of 0 means the session was
  // never registered, and Unregister(0) erases nothing.
  uint64_t nextSession = 0;

  asio::io_context ioc;
  std::optional<asio::ssl::context> ssl;
  tcp::acceptor acceptor{asio::make_strand(ioc)};  // its handlers and Stop's close take turns
  std::vector<std::thread> threads;
  // Sessions and OnAccept read this without the lock to stop creating new work once Stop has
  // begun.
  std::atomic<bool> stopping{false};
  std::once_flag stopOnce;

  // The io_context concurrency hint is the thread count, raised to at least 1 in the same way as
  // in Start.
  Impl(Service& s, ServerOptions o) : svc(s), opts(std::move(o)), ioc(std::max(1, opts.threads)) {}

  uint64_t Register(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lk(mu);
    sessions[++nextSession] = s;
    return nextSession;
  }
  void Unregister(uint64_t id) {
    {
      std::lock_guard lk(mu);
      sessions.erase(id);
    }
    // The notify comes after the lock is released, so a woken Stop can take mu at once.
    cv.notify_all();
  }
  std::size_t Live() {
    std::lock_guard lk(mu);
    return sessions.size();
  }
  template <class Fn>
  void EachSession(Fn fn) {
    // The live sessions are collected under the lock, and fn runs after it is released. fn may
    // post work or drop the last reference to a session, whose destructor takes mu in Unregister.
    // Running fn under the lock would deadlock. Entries whose session has already gone are
    // skipped.
    std::vector<std::shared_ptr<SessionBase>> live;
    {
      std::lock_guard lk(mu);
      for (auto& [id, w] : sessions) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) fn(*s);
  }

  void Accept();
  void OnAccept(error_code ec, tcp::socket sock);
};

namespace {

std::string AddressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().to_string();
  return a.to_string();
}

bool IsLoopback(const asio::ip::address& a) {
  // The address is unwrapped in the same way, so a mapped 127.x.x.x peer on a dual-stack socket
  // counts as loopback.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return a.to_v6().to_v4().is_loopback();
  return a.is_loopback();
}

// The query is dropped so it stays out of the logs. For example, "/v1/x?a=b" becomes "/v1/x".
std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

http::response<http::string_body> MakeResponse(const HttpReply& r, unsigned version, bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::server, "qmh-cloud");
  res.set(http::field::content_type, "application/json");
  // Retry-After is sent only for a positive number of seconds.
  if (r.retryAfter.count() > 0) res.set(http::field::retry_after, std::to_string(r.retryAfter.count()));
  res.body() = r.body;
  res.keep_alive(keepAlive);
  // This sets Content-Length from the body.
  res.prepare_payload();
  return res;
}

// One signalling connection: reads messages for the service, writes what the hub
// queues, one write (or close) at a time.
template <class Stream>
class WSSession final : public SessionBase, public Peer, public std::enable_shared_from_this<WSSession<Stream>> {
 public:
  // The stream arrives already accepted and, with TLS, already handshaked, because HTTPSession
  // hands it over after reading the upgrade request.
  WSSession(Server::Impl& srv, Stream&& stream, Device device, std::string ip)
      : srv_(srv), ws_(std::move(stream)), device_(std::move(device)), ip_(std::move(ip)) {}

  // The destructor runs when the last handler that holds the session releases it.
  ~WSSession() override { srv_.Unregister(id_); }

  void Run(http::request<http::string_body> req) {
    id_ = srv_.Register(this->shared_from_this());
    // The HTTP session left a read timer on the tcp_stream. The WebSocket timeouts set below take
    // over, so that timer must not fire.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kHandshakeTime;
    t.idle_timeout = kWSIdleTime;
    t.keep_alive_pings = true;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "qmh-cloud"); }));
    // A longer message fails the read with message_too_big; Finish notes this in the log.
    ws_.read_message_max(kMaxWSMessage);
    // The request is kept as a member because async_accept reads from it until the handshake
    // completes.
    req_ = std::move(req);
    ws_.async_accept(req_, beast::bind_front_handler(&WSSession::OnAccept, this->shared_from_this()));
  }

  // Peer: called by the hub from any thread.
  void Send(std::string text) override {
    // Every change to queue_ and the write state happens on the strand. The captured self keeps
    // the session alive until the posted call runs.
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->Queue(std::move(text));
    });
  }
  void Close(int code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      self->StartClose(code, std::move(reason));
    });
  }
  void Abort() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->CloseSocket(); });
  }

  // SessionBase.
  void Shutdown() override {
    // attached_ is atomic because Stop calls this from its own thread, outside the strand.
    if (!attached_) return Abort();  // not yet open: nothing to say goodbye to
    Close(kCloseGoingAway, "service stopping");
  }
  void Kill() override { Abort(); }

 private:
  void OnAccept(error_code ec) {
    // If Stop began during the handshake, the connection is never attached, so the service gains
    // no connection that it would then have to close.
    if (ec || srv_.stopping) {
      CloseSocket();
      return;
    }
    // conn_ is the id the service returned from Attach. It is passed back with every message and
    // with Detach.
    conn_ = srv_.svc.Attach(device_, ip_, this->shared_from_this());
    attached_ = true;
    core::Logf("ws {} {} open", ip_, device_.id.String());
    DoRead();
  }

  // Only one read is outstanding at a time; OnRead starts the next one after the message has been
  // handed on.
  void DoRead() { ws_.async_read(rbuf_, beast::bind_front_handler(&WSSession::OnRead, this->shared_from_this())); }

  void OnRead(error_code ec, std::size_t) {
    // Every way a connection ends surfaces here as a read error, whether the peer closed, a
    // timeout fired, or CloseSocket ran. Finish is therefore the one place where Detach happens.
    if (ec) return Finish(ec);
    const std::string text = beast::buffers_to_string(rbuf_.data());
    // The buffer is consumed completely so that the next message starts empty.
    rbuf_.consume(rbuf_.size());
    srv_.svc.OnMessage(device_.id, conn_, text);
    DoRead();
  }

  void Queue(std::string text) {
    if (closing_ || finished_) return;
    // The socket is cut off rather than waiting. The pending read then fails, and Finish detaches
    // the connection.
    if (queue_.size() >= kMaxQueued) {
      core::Logf("ws {} {}: odbiorca nie nadąża, połączenie zamknięte", ip_, device_.id.String());
      return CloseSocket();
    }
    queue_.push_back(std::move(text));
    // writing_ allows only one async write or close in flight, which a Beast websocket stream
    // requires.
    if (!writing_) DoWrite();
  }

  void DoWrite() {
    // A pending close is sent as soon as the current write finishes, ahead of any queued messages.
    if (pendingClose_) {
      auto [code, reason] = std::move(*pendingClose_);
      pendingClose_.reset();
      writing_ = true;
      websocket::close_reason why;
      why.code = static_cast<std::uint16_t>(code);
      // The reason is cut to the fixed capacity of close_reason.
      why.reason = reason.substr(0, why.reason.max_size());
      ws_.async_close(why,
                      [self = this->shared_from_this()](error_code) {
                        self->writing_ = false;
                        // Messages still queued are dropped. closing_ already stops Queue from
                        // adding more.
                        self->queue_.clear();
                      });
      return;
    }
    if (queue_.empty()) return;
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front()), [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->writing_ = false;
      // A failed write closes the socket. The pending read then fails, which leads to Finish.
      if (ec) return self->CloseSocket();
      self->queue_.pop_front();
      self->DoWrite();
    });
  }

  // Only the first close request counts. Later Close calls and new messages are ignored once
  // closing_ is set.
  void StartClose(int code, std::string reason) {
    if (closing_ || finished_) return;
    closing_ = true;
    pendingClose_.emplace(code, std::move(reason));
    if (!writing_) DoWrite();
  }

  void CloseSocket() {
    error_code ignored;
    // Closing the lowest-layer socket cancels pending operations with an error. The error from
    // closing is ignored, so repeated calls do no harm.
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void Finish(error_code ec) {
    // finished_ ensures the service is detached at most once, and only if Attach happened.
    if (finished_) return;
    finished_ = true;
    if (attached_) {
      srv_.svc.Detach(device_.id, conn_);
      const std::string why = ec == websocket::error::message_too_big ? " (message too big)" : "";
      core::Logf("ws {} {} closed{}", ip_, device_.id.String(), why);
    }
    CloseSocket();
  }

  Server::Impl& srv_;
  websocket::stream<Stream> ws_;
  Device device_;
  std::string ip_;
  http::request<http::string_body> req_;
  beast::flat_buffer rbuf_;
  std::deque<std::string> queue_;
  std::optional<std::pair<int, std::string>> pendingClose_;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
  std::atomic<bool> attached_{false};
  uint64_t conn_ = 0;
  uint64_t id_ = 0;
};

// One HTTP connection: requests one after another (keep-alive when the client asks),
// until an upgrade hands the stream to a WSSession.
template <class Stream>
class HTTPSession final : public SessionBase, public std::enable_shared_from_this<HTTPSession<Stream>> {
 public:
  HTTPSession(Server::Impl& srv, Stream&& stream, std::string ip, bool loopback)
      : srv_(srv), stream_(std::move(stream)), exec_(stream_.get_executor()), ip_(std::move(ip)), loopback_(loopback) {}

  ~HTTPSession() override { srv_.Unregister(id_); }

  void Run() {
    id_ = srv_.Register(this->shared_from_this());
    // The first step runs through the connection's strand, like every later handler.
    asio::dispatch(exec_, [self = this->shared_from_this()] { self->Start(); });
  }

  // Plain HTTP has no goodbye to send, so stopping an HTTP session simply closes its socket.
  void Shutdown() override { Kill(); }
  void Kill() override {
    asio::post(exec_, [self = this->shared_from_this()] {
      // After a hand-off the stream belongs to the WSSession, which Stop reaches through its own
      // registry entry.
      if (!self->handedOff_) self->CloseSocket();
    });
  }

 private:
  static constexpr bool kTLS = std::is_same_v<Stream, TLSStream>;

  void Start() {
    if constexpr (kTLS) {
      // The timer on the tcp_stream bounds the TLS handshake. A failure closes the socket without
      // a reply.
      beast::get_lowest_layer(stream_).expires_after(kHandshakeTime);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
        if (ec) return self->CloseSocket();
        self->DoRead();
      });
    } else {
      DoRead();
    }
  }

  void DoRead() {
    // This check runs between requests, so a keep-alive connection closes instead of waiting for
    // another request while the server stops.
    if (srv_.stopping) return CloseSocket();
    // A parser handles one message, so each request gets a new parser, and the limits are set
    // again on it.
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    parser_->header_limit(kMaxHeader);
    beast::get_lowest_layer(stream_).expires_after(kIdleTime);
    http::async_read(stream_, buf_, *parser_, beast::bind_front_handler(&HTTPSession::OnRead, this->shared_from_this()));
  }

  void OnRead(error_code ec, std::size_t) {
    // The header has been parsed, so the reply can use its version, method and target. keepAlive
    // is false because the rest of the body is still unread on the stream.
    if (ec == http::error::body_limit) {
      const auto& head = parser_->get();
      return Reply(ErrorReply(Fail(413, "payload_too_large", "treść żądania jest za duża")), head.version(), false,
                   std::string(head.method_string()), std::string(head.target()));
    }
    // Any other error, such as a timeout, end of stream or malformed request, ends the connection
    // without a reply.
    if (ec) return End();
    http::request<http::string_body> req = parser_->release();
    const std::string method(req.method_string());
    const std::string target(req.target());

    HttpRequest r;
    r.method = method;
    r.target = target;
    r.authorization = std::string(req[http::field::authorization]);
    r.body = req.body();
    r.peerIP = ip_;
    r.peerLoopback = loopback_;
    r.upgrade = websocket::is_upgrade(req);

    // An upgrade request to any other target is treated as ordinary HTTP and goes to Handle.
    if (r.upgrade && Service::IsWSTarget(target)) {
      auto admitted = srv_.svc.AdmitWS(r);
      // AdmitWS returns either a refusal to send over HTTP or the Device to attach. After a
      // refusal the connection ends.
      if (auto* refusal = std::get_if<HttpReply>(&admitted)) {
        return Reply(*refusal, req.version(), false, method, target);
      }
      core::Logf("http {} {} {} 101", ip_, method, PathOf(target));
      // This is set before the stream is moved, so a Kill that runs later leaves the moved-from
      // stream alone.
      handedOff_ = true;
      // This HTTPSession keeps no handler pending after the hand-off, so it is destroyed once this
      // call returns and unregisters itself.
      auto ws = std::make_shared<WSSession<Stream>>(srv_, std::move(stream_), std::move(std::get<Device>(admitted)), ip_);
      ws->Run(std::move(req));
      return;
    }
    // The connection is kept alive only when the client asks for it and the server is not
    // stopping.
    Reply(srv_.svc.Handle(r), req.version(), req.keep_alive() && !srv_.stopping, method, target);
  }

  void Reply(const HttpReply& reply, unsigned version, bool keepAlive, const std::string& method,
             const std::string& target) {
    core::Logf("http {} {} {} {}", ip_, method, PathOf(target), reply.status);
    // res_ is a member because async_write reads it until the write completes.
    res_ = MakeResponse(reply, version, keepAlive);
    beast::get_lowest_layer(stream_).expires_after(kWriteTime);
    http::async_write(stream_, res_, [self = this->shared_from_this(), keepAlive](error_code ec, std::size_t) {
      if (ec || !keepAlive) return self->End();
      self->DoRead();
    });
  }

  // The client is done or gone: a TLS goodbye where there is TLS, then the socket.
  void End() {
    if constexpr (kTLS) {
      beast::get_lowest_layer(stream_).expires_after(kHandshakeTime);
      // The TLS close exchange is bounded by the handshake timer. The socket is closed whatever
      // the outcome.
      stream_.async_shutdown([self = this->shared_from_this()](error_code) { self->CloseSocket(); });
    } else {
      error_code ignored;
      // Shutting down the send side first sends FIN before the socket is closed.
      beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
      CloseSocket();
    }
  }

  void CloseSocket() {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

  Server::Impl& srv_;
  Stream stream_;
  typename Stream::executor_type exec_;  // the connection's strand
  std::string ip_;
  bool loopback_;
  bool handedOff_ = false;  // the stream went to a WSSession (strand only)
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  uint64_t id_ = 0;
};

}  // namespace

void Server::Impl::Accept() {
  // Each accepted socket gets a new strand, which becomes that connection's executor.
  acceptor.async_accept(asio::make_strand(ioc), [this](error_code ec, tcp::socket sock) { OnAccept(ec, std::move(sock)); });
}

void Server::Impl::OnAccept(error_code ec, tcp::socket sock) {
  // After Stop has closed the acceptor, the aborted accept handler returns without starting
  // another accept.
  if (stopping || !acceptor.is_open()) return;
  if (ec) {
    // Any other accept error is logged, and accepting continues.
    if (ec != asio::error::operation_aborted) core::Logf("qmh-cloud: accept: {}", ec.message());
    return Accept();
  }
  error_code epErr;
  const tcp::endpoint peer = sock.remote_endpoint(epErr);
  // If the peer's address cannot be read or the connection limit has been reached, the socket is
  // closed before any session exists.
  if (epErr || Live() >= kMaxConnections) {
    sock.close(epErr);
    return Accept();
  }
  const std::string ip = AddressText(peer.address());
  const bool loopback = IsLoopback(peer.address());
  if (ssl) {
    std::make_shared<HTTPSession<TLSStream>>(*this, TLSStream(std::move(sock), *ssl), ip, loopback)->Run();
  } else {
    std::make_shared<HTTPSession<PlainStream>>(*this, PlainStream(std::move(sock)), ip, loopback)->Run();
  }
  // The next accept is started right away, so the listener keeps accepting.
  Accept();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop runs under call_once, so this does nothing after an explicit Stop.
Server::~Server() { Stop(); }

core::Result<std::unique_ptr<Server>> Server::Start(Service& svc, ServerOptions opts) {
  auto impl = std::make_unique<Impl>(svc, std::move(opts));
  // Binding happens before any thread starts. On failure the Impl is destroyed with nothing
  // running.
  if (core::Error err = platform::ListenTCP(impl->acceptor, impl->opts.host, impl->opts.port)) return err;
  error_code ec;
  if (impl->opts.tls) {
    SSL_CTX_up_ref(impl->opts.tls.get());  // the wrapper releases one reference
    impl->ssl.emplace(impl->opts.tls.get());
  }
  // The first accept is queued before the threads start, so ioc.run has work and does not return
  // at once.
  impl->Accept();
  for (int i = 0; i < std::max(1, impl->opts.threads); ++i) {
    impl->threads.emplace_back([p = impl.get()] { p->ioc.run(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// The port is taken from the bound acceptor, so with -listen port 0 it is the port the system
// picked.
uint16_t Server::port() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

std::string Server::URL() const {
  const std::string& h = impl_->opts.host;
  const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  return fmt::format("{}://{}:{}", impl_->opts.tls ? "https" : "http", host, port());
}

void Server::Stop() {
  Impl& m = *impl_;
  std::call_once(m.stopOnce, [&m] {
    // stopping is set first so that accept, read and WebSocket-accept handlers stop creating new
    // sessions.
    m.stopping = true;
    std::promise<void> closed;
    // The acceptor is closed on its own strand so it does not race a running accept handler. Stop
    // blocks until a serving thread has run the close.
    asio::post(m.acceptor.get_executor(), [&m, &closed] {
      error_code ignored;
      m.acceptor.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
    // A close handshake for the signalling connections, the socket for the others;
    // whoever has not gone when the wait is over is cut off.
    m.svc.CloseAll();
    // Each session is asked to end: signalling connections with a close handshake, HTTP
    // connections by closing the socket.
    m.EachSession([](SessionBase& s) { s.Shutdown(); });
    {
      std::unique_lock lk(m.mu);
      // Stop first waits up to kStopWait for every session to unregister. If some remain, it kills
      // them and waits up to kStopWait once more, so stopping takes at most about twice kStopWait.
      if (!m.cv.wait_for(lk, kStopWait, [&m] { return m.sessions.empty(); })) {
        lk.unlock();
        m.EachSession([](SessionBase& s) { s.Kill(); });
        lk.lock();
        m.cv.wait_for(lk, kStopWait, [&m] { return m.sessions.empty(); });
      }
    }
    // After the threads are joined, any handlers still queued are destroyed with the io_context.
    // The sessions they hold unregister at that point.
    m.ioc.stop();
    for (auto& t : m.threads) t.join();
    // Connections cut off without ending in time must not outlive the io_context.
    m.svc.ForgetConnections();
  });
}

}  // namespace qmh::clouddev
