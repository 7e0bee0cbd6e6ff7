// Boost.Beast lives in this unit only. Each connection has a thread and an io_context
// of its own: its reads and writes run that context until they finish or time out, so
// a slow page call holds up only its own connection.
#include "ui/serve.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.h"
#include "platform/tcp_listen.h"
#include "core/tasks.h"
#include "ui/assets.h"
#include "ui/homedirs.h"

namespace qmh::ui {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;
using namespace std::chrono_literals;

constexpr auto kReadTime = 10s;   // a whole request, and the wait for the next one
constexpr auto kWriteTime = 10s;  // one answer, or one event to a page
constexpr auto kPingEvery = 15s;  // a comment line keeps an idle event stream open
constexpr std::size_t kMaxConnections = 64;
constexpr std::uint64_t kMaxBody = 1 << 20;
constexpr std::uint32_t kMaxHeader = 16 * 1024;
constexpr std::size_t kMaxQueued = 256;  // events waiting for one page
constexpr std::string_view kCookie = "qmh_t";
constexpr std::string_view kTokenHeader = "X-QMH-Token";
constexpr std::string_view kCallPrefix = "/qmh/call/";
constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

enum class Page { kMain, kToast };

std::string EventText(const std::string& name, const core::Json& data) {
  return "data: " + core::DumpJson(core::Json{{"name", name}, {"data", data}}) + "\n\n";
}

// One open event stream: what waits for its thread, and a descriptor that wakes it.
class EventQueue {
 public:
  explicit EventQueue(Page p) : page(p), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~EventQueue() {
    if (wake_ >= 0) ::close(wake_);
  }
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  const Page page;

  void Push(const std::string& text) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (queue_.size() >= kMaxQueued) {
      closed_ = true;  // a page this far behind is gone; it reconnects when it is not
    } else {
      queue_.push_back(text);
    }
    Signal();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    Signal();
  }
  // Everything waiting; `closed` once nothing more will come.
  std::deque<std::string> Take(bool* closed) {
    std::lock_guard lk(mu_);
    *closed = closed_;
    return std::exchange(queue_, {});
  }
  int fd() const { return wake_; }
  void Drain() {
    std::uint64_t n = 0;
    if (wake_ >= 0) (void)!::read(wake_, &n, sizeof n);
  }

 private:
  void Signal() {
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  std::mutex mu_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  int wake_;
};

// What a request is answered with.
struct Answer {
  http::status status = http::status::ok;
  std::string type;
  std::string body;
  std::vector<std::pair<http::field, std::string>> headers;
  std::optional<Page> events;  // the answer is this page's event stream
};

Answer Plain(http::status s, std::string text) { return Answer{s, kText, std::move(text) + "\n", {}, {}}; }

Answer JsonAnswer(const core::Json& j) { return Answer{http::status::ok, kJson, core::DumpJson(j), {}, {}}; }

Answer NotAllowed(const char* allow) {
  Answer a = Plain(http::status::method_not_allowed, "method not allowed");
  a.headers.emplace_back(http::field::allow, allow);
  return a;
}

// Beast of Boost 1.74 has a string_view of its own.
std::string_view SV(beast::string_view s) { return {s.data(), s.size()}; }

template <class Body>
void SetCommon(http::response<Body>& res) {
  res.set("Content-Security-Policy", kCSP);
  res.set("X-Frame-Options", "DENY");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::cache_control, "no-store");
  res.set("Referrer-Policy", "no-referrer");
}

// Starts one operation on the connection's own context and runs the context until it
// is done: blocking I/O with the stream's time limit.
template <class Start>
error_code RunOne(asio::io_context& ioc, Start start) {
  error_code result;
  start([&result](error_code ec, std::size_t) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace

struct PageServer::Impl {
  ServeOptions opts;

  asio::io_context acceptIoc{1};
  tcp::acceptor acceptor{acceptIoc};
  uint16_t port = 0;  // the bound one
  std::thread acceptThread;

  std::mutex mu;
  bool stopping = false;
  std::map<std::uint64_t, int> conns;  // live sockets, for Stop to shut down
  std::uint64_t nextConn = 0;
  std::vector<std::shared_ptr<EventQueue>> streams;
  std::once_flag stopOnce;
  core::TaskGroup tasks;  // the connections' threads; waited for by Stop

  explicit Impl(ServeOptions o) : opts(std::move(o)) {}

  void Accept();
  void Admit(const std::shared_ptr<asio::io_context>& ioc, tcp::socket sock);
  void Serve(asio::io_context& ioc, tcp::socket sock, std::uint64_t id);
  Answer Handle(const http::request<http::string_body>& req);
  Answer Route(http::verb method, std::string_view path, const std::map<std::string, std::string>& query,
               const std::string& body);
  void StreamEvents(asio::io_context& ioc, beast::tcp_stream& stream, unsigned version, Page page);
  void Send(const std::string& text, std::optional<Page> only);
};

void PageServer::Impl::Accept() {
  // Each connection's socket belongs to the context its own thread will run.
  auto ioc = std::make_shared<asio::io_context>(1);
  acceptor.async_accept(*ioc, [this, ioc](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      core::Logf("strony: przyjęcie połączenia: {}", ec.message());
    } else {
      Admit(ioc, std::move(sock));
    }
    Accept();
  });
}

void PageServer::Impl::Admit(const std::shared_ptr<asio::io_context>& ioc, tcp::socket sock) {
  error_code ec;
  const tcp::endpoint peer = sock.remote_endpoint(ec);
  if (ec || !IsLoopbackPeer(peer.address().to_string())) {
    core::Logf("strony: połączenie spoza pętli zwrotnej ({}) zamknięte", ec ? ec.message() : peer.address().to_string());
    sock.close(ec);
    return;
  }
  std::lock_guard lk(mu);
  if (stopping || conns.size() >= kMaxConnections) {
    sock.close(ec);
    return;
  }
  const std::uint64_t id = ++nextConn;
  conns[id] = sock.native_handle();
  tasks.Go([this, ioc, sock = std::move(sock), id]() mutable { Serve(*ioc, std::move(sock), id); });
}

void PageServer::Impl::Serve(asio::io_context& ioc, tcp::socket sock, std::uint64_t id) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (stopping) break;
    }
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    parser.header_limit(kMaxHeader);
    stream.expires_after(kReadTime);
    error_code ec = RunOne(ioc, [&](auto done) { http::async_read(stream, buf, parser, std::move(done)); });
    if (ec == http::error::body_limit) {
      http::response<http::string_body> res{http::status::payload_too_large, parser.get().version()};
      SetCommon(res);
      res.set(http::field::content_type, kText);
      res.body() = "request too large\n";
      res.keep_alive(false);
      res.prepare_payload();
      stream.expires_after(kWriteTime);
      RunOne(ioc, [&](auto done) { http::async_write(stream, res, std::move(done)); });
      break;
    }
    if (ec) break;
    const http::request<http::string_body>& req = parser.get();
    Answer a = Handle(req);
    if (a.events) {
      StreamEvents(ioc, stream, req.version(), *a.events);
      break;
    }
    http::response<http::string_body> res{a.status, req.version()};
    SetCommon(res);
    if (!a.type.empty()) res.set(http::field::content_type, a.type);
    for (auto& [field, value] : a.headers) res.insert(field, value);
    res.body() = std::move(a.body);
    bool keepAlive = req.keep_alive();
    {
      std::lock_guard lk(mu);
      keepAlive = keepAlive && !stopping;
    }
    res.keep_alive(keepAlive);
    res.prepare_payload();
    stream.expires_after(kWriteTime);
    ec = RunOne(ioc, [&](auto done) { http::async_write(stream, res, std::move(done)); });
    if (ec || !keepAlive) break;
  }
  {
    std::lock_guard lk(mu);
    conns.erase(id);
  }
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

Answer PageServer::Impl::Handle(const http::request<http::string_body>& req) {
  const std::string_view target = SV(req.target());
  const auto mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  const bool isGet = req.method() == http::verb::get;
  auto refuse = [&](const char* why) {
    core::Logf("strony: odmowa {} {}: {}", std::string(req.method_string()), std::string(path), why);
    return Plain(http::status::forbidden, "forbidden");
  };

  // A page of another site that reaches us by a name of its own (DNS rebinding) sends
  // that name as the Host.
  const std::string_view host = SV(req[http::field::host]);
  if (!IsLoopbackHost(host)) return refuse("Host spoza pętli zwrotnej");
  if (auto origin = req.find(http::field::origin); origin != req.end()) {
    if (SV(origin->value()) != "http://" + std::string(host)) return refuse("obcy Origin");
  } else if (!isGet) {
    return refuse("brak Origin");
  }

  auto params = ParseQuery(query);
  if (!params.ok()) return Plain(http::status::bad_request, "bad query");
  // The URL the user opened carries the token once; from then on it is a cookie the
  // page's scripts cannot read.
  if (auto t = params->find("t"); isGet && t != params->end()) {
    if (!SameSecret(t->second, opts.token)) return refuse("zły token");
    Answer a = Plain(http::status::see_other, "see other");
    // "//host/…" would send the browser to another site.
    const bool local = path.size() >= 1 && path[0] == '/' && (path.size() == 1 || path[1] != '/');
    a.headers.emplace_back(http::field::location, local ? std::string(path) : std::string("/"));
    a.headers.emplace_back(http::field::set_cookie,
                           fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, opts.token));
    return a;
  }
  bool known = false;
  for (auto [it, end] = req.equal_range(http::field::cookie); it != end && !known; ++it) {
    if (auto v = CookieValue(SV(it->value()), kCookie)) known = SameSecret(*v, opts.token);
  }
  if (auto h = req.find(beast::string_view(kTokenHeader.data(), kTokenHeader.size())); !known && h != req.end()) {
    known = SameSecret(SV(h->value()), opts.token);
  }
  if (!known) return refuse("brak tokenu");

  return Route(req.method(), path, *params, req.body());
}

Answer PageServer::Impl::Route(http::verb method, std::string_view path,
                               const std::map<std::string, std::string>& query, const std::string& body) {
  const Asset* asset = FindPage(path);
  if (asset == nullptr && path == ServeRuntime().path) asset = &ServeRuntime();
  if (asset != nullptr) {
    if (method != http::verb::get) return NotAllowed("GET");
    return Answer{http::status::ok, std::string(asset->contentType), std::string(asset->bytes), {}, {}};
  }
  if (path == "/favicon.ico" && !opts.favicon.empty()) {
    if (method != http::verb::get) return NotAllowed("GET");
    return Answer{http::status::ok, "image/png", opts.favicon, {}, {}};
  }
  auto param = [&query](const char* key) {
    auto it = query.find(key);
    return it != query.end() ? it->second : std::string();
  };
  if (path == "/qmh/events") {
    if (method != http::verb::get) return NotAllowed("GET");
    const std::string page = param("page");
    if (page != "" && page != "main" && page != "toast") return Plain(http::status::bad_request, "unknown page");
    Answer a;
    a.events = page == "toast" ? Page::kToast : Page::kMain;
    return a;
  }
  if (path == "/qmh/dirs") {
    if (method != http::verb::get) return NotAllowed("GET");
    auto listing = ListHomeFolder(opts.home, param("path"));
    if (!listing.ok()) return JsonAnswer(core::Json{{"error", kCodeInvalidFolder}});
    return JsonAnswer(ListingJson(*listing));
  }
  if (path.substr(0, kCallPrefix.size()) == kCallPrefix && path.size() > kCallPrefix.size()) {
    if (method != http::verb::post) return NotAllowed("POST");
    core::Json arg;
    if (body.find_first_not_of(" \t\r\n") != std::string::npos) {
      auto parsed = core::ParseJson(body);
      if (!parsed.ok()) return Plain(http::status::bad_request, "the body is not JSON");
      arg = std::move(*parsed);
    }
    const std::string name(path.substr(kCallPrefix.size()));
    auto r = opts.call ? opts.call(name, arg) : core::Result<core::Json>(core::Error::New("network"));
    if (!r.ok()) return JsonAnswer(core::Json{{"error", r.error().text()}});
    return JsonAnswer(core::Json{{"result", std::move(*r)}});
  }
  return Plain(http::status::not_found, "not found");
}

void PageServer::Impl::StreamEvents(asio::io_context& ioc, beast::tcp_stream& stream, unsigned version, Page page) {
  auto q = std::make_shared<EventQueue>(page);
  {
    std::lock_guard lk(mu);
    if (stopping) return;
    streams.push_back(q);
  }
  // No length and no chunks: the stream ends when the connection does.
  http::response<http::empty_body> res{http::status::ok, version};
  SetCommon(res);
  res.set(http::field::content_type, "text/event-stream");
  res.keep_alive(false);
  stream.expires_after(kWriteTime);
  error_code ec = RunOne(ioc, [&](auto done) { http::async_write(stream, res, std::move(done)); });
  auto write = [&](const std::string& text) {
    stream.expires_after(kWriteTime);
    return RunOne(ioc, [&](auto done) { asio::async_write(stream, asio::buffer(text), std::move(done)); });
  };
  auto nextPing = std::chrono::steady_clock::now() + kPingEvery;
  const int sock = stream.socket().native_handle();
  while (!ec) {
    bool closed = false;
    for (const std::string& text : q->Take(&closed)) {
      if ((ec = write(text))) break;
    }
    if (ec || closed) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= nextPing) {
      if ((ec = write(": keep-alive\n\n"))) break;
      nextPing = now + kPingEvery;
    }
    // The page sends nothing on this connection: anything readable is its end.
    pollfd fds[2] = {{sock, POLLIN | POLLRDHUP, 0}, {q->fd(), POLLIN, 0}};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextPing - now).count() + 1;
    const int n = ::poll(fds, 2, static_cast<int>(wait));
    if (n > 0 && fds[0].revents != 0) break;
    if (n > 0 && (fds[1].revents & POLLIN) != 0) q->Drain();
  }
  std::lock_guard lk(mu);
  std::erase(streams, q);
}

void PageServer::Impl::Send(const std::string& text, std::optional<Page> only) {
  std::lock_guard lk(mu);
  for (const auto& q : streams) {
    if (!only || q->page == *only) q->Push(text);
  }
}

PageServer::PageServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PageServer::~PageServer() { Stop(); }

core::Result<std::unique_ptr<PageServer>> PageServer::Start(ServeOptions o) {
  // Checked again here: the address may not have come through ParseListen.
  if (!IsLoopbackPeer(o.listen.host)) {
    return core::Error::New(fmt::format("adres nasłuchu {}: dozwolone są tylko adresy pętli zwrotnej", o.listen.host));
  }
  if (o.home.empty()) o.home = UserHome();
  if (o.token.empty()) o.token = NewToken();
  auto impl = std::make_unique<Impl>(std::move(o));
  if (core::Error err = platform::ListenTCP(impl->acceptor, impl->opts.listen.host, impl->opts.listen.port)) return err;
  error_code ec;
  impl->port = impl->acceptor.local_endpoint(ec).port();
  impl->Accept();
  impl->acceptThread = std::thread([p = impl.get()] { p->acceptIoc.run(); });
  std::unique_ptr<PageServer> s(new PageServer(std::move(impl)));
  const std::string& h = s->impl_->opts.listen.host;
  core::Logf("strony: nasłuch na http://{}:{}/", h.find(':') != std::string::npos ? "[" + h + "]" : h, s->port());
  return s;
}

uint16_t PageServer::port() const { return impl_->port; }

std::string PageServer::URL() const {
  const std::string& h = impl_->opts.listen.host;
  const std::string host = h.find(':') != std::string::npos ? "[" + h + "]" : h;
  return fmt::format("http://{}:{}/?t={}", host, port(), impl_->opts.token);
}

const std::string& PageServer::token() const { return impl_->opts.token; }

void PageServer::Broadcast(const std::string& name, const core::Json& data) {
  impl_->Send(EventText(name, data), std::nullopt);
  // What the desktop shell does with a phone's arrival: the toast shows itself.
  if (name == "qmh:incoming") impl_->Send(EventText("toast:show", data), Page::kToast);
}

void PageServer::AddPhone() { impl_->Send(EventText("app:add-phone", nullptr), Page::kMain); }

void PageServer::Stop() {
  Impl& m = *impl_;
  std::call_once(m.stopOnce, [&m] {
    std::promise<void> closed;
    asio::post(m.acceptIoc, [&m, &closed] {
      error_code ignored;
      m.acceptor.close(ignored);
      closed.set_value();
    });
    closed.get_future().wait();
    m.acceptThread.join();
    {
      std::lock_guard lk(m.mu);
      m.stopping = true;
      for (const auto& [id, fd] : m.conns) ::shutdown(fd, SHUT_RDWR);
      for (const auto& q : m.streams) q->Close();
    }
    m.tasks.Wait();
  });
}

}  // namespace qmh::ui
