// Boost.Beast lives in this unit only. Each connection has a thread and an io_context
// of its own: its reads and writes run that context until they finish or time out, so
// a slow request holds up only its own connection. A page's socket runs each call on
// a thread of its own, so a slow call holds up no other, not even the same page's.
#include "ui/serve.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <deque>
#include <functional>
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
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;
using namespace std::chrono_literals;

constexpr auto kReadTime = 10s;   // a whole request, and the wait for the next one
constexpr auto kWriteTime = 10s;  // one answer
constexpr auto kSocketIdle = 30s;  // a page's socket that answers no ping for this long is gone
constexpr std::size_t kMaxConnections = 64;
constexpr std::uint64_t kMaxBody = 1 << 20;
constexpr std::uint32_t kMaxHeader = 16 * 1024;
constexpr std::size_t kMaxQueued = 256;  // events and replies waiting for one page
constexpr int kMaxCallsPerPage = 8;      // running at once; its socket is not read meanwhile
constexpr std::string_view kCookie = "qmh_t";
constexpr std::string_view kTokenHeader = "X-QMH-Token";
constexpr std::string_view kCallPrefix = "/qmh/call/";
constexpr std::string_view kSocketPath = "/qmh/ws";
constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kCSP =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

enum class Page { kMain, kToast };

// What waits to go to one open page (events, and the replies to its calls) and a
// descriptor that wakes the page's thread. Shared with the threads running its calls.
class Outbox {
 public:
  struct Item {
    std::string text;
    bool reply = false;
  };

  explicit Outbox(Page p) : page(p), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Outbox() {
    if (wake_ >= 0) ::close(wake_);
  }
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  const Page page;

  void Push(std::string text, bool reply) {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (queue_.size() >= kMaxQueued) {
      closed_ = true;  // a page this far behind is gone; it reconnects when it is not
    } else {
      queue_.push_back(Item{std::move(text), reply});
    }
    Signal();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    Signal();
  }
  // Everything waiting; `closed` once nothing more will come.
  std::deque<Item> Take(bool* closed) {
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
  std::deque<Item> queue_;
  bool closed_ = false;
  int wake_;
};

// What a request is answered with.
struct Answer {
  http::status status = http::status::ok;
  std::string type;
  std::string body;
  std::vector<std::pair<http::field, std::string>> headers;
  std::optional<Page> socket;  // the answer is this page's socket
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

template <class Fields>
void SetCommon(http::header<false, Fields>& res) {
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

// One page's socket, run by its connection's thread: reads the page's calls and hands
// each to `start`, and writes what the outbox gathers, one message at a time. Taken
// from the outbox only once the last batch is out, so a page that does not read holds
// at most two batches here before its outbox overflows and the socket closes.
class PageSocket {
 public:
  using Start = std::function<void(PageCall)>;

  PageSocket(asio::io_context& ioc, beast::tcp_stream stream, std::shared_ptr<Outbox> box, Start start,
             std::function<void()> forget)
      : ioc_(ioc), ws_(std::move(stream)), wake_(ioc), box_(std::move(box)), start_(std::move(start)),
        forget_(std::move(forget)) {}

  // Returns once the socket is done.
  void Run(http::request<http::string_body> req) {
    // The socket's own limits take over from the stream's.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = kReadTime;
    limits.idle_timeout = kSocketIdle;
    limits.keep_alive_pings = true;
    ws_.set_option(limits);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { SetCommon(res); }));
    ws_.read_message_max(kMaxBody);
    ws_.text(true);
    // A descriptor of its own: the stream_descriptor closes what it holds.
    error_code failed;
    wake_.assign(::fcntl(box_->fd(), F_DUPFD_CLOEXEC, 0), failed);
    if (failed) return Finish();
    ws_.async_accept(req, [this](error_code ec) {
      if (ec) return Finish();
      Read();
      Wait();
    });
    ioc_.restart();
    ioc_.run();
    Finish();
  }

 private:
  void Read() {
    if (done_ || reading_ || running_ >= kMaxCallsPerPage) return;
    reading_ = true;
    ws_.async_read(in_, [this](error_code ec, std::size_t) {
      reading_ = false;
      if (ec || !ws_.got_text()) return Finish();
      auto call = ParsePageCall(beast::buffers_to_string(in_.data()));
      in_.consume(in_.size());
      // Our own runtime sends nothing else: whatever does is not one of our pages.
      if (!call.ok()) {
        core::Logf("strony: złe wywołanie strony: {}", call.error().text());
        return Finish();
      }
      ++running_;
      start_(std::move(*call));
      Read();
    });
  }

  void Wait() {
    wake_.async_wait(asio::posix::descriptor_base::wait_read, [this](error_code ec) {
      if (ec || done_) return;
      box_->Drain();
      Pump();
      Wait();
    });
  }

  void Pump() {
    if (done_ || writing_) return;
    if (out_.empty()) {
      bool closed = false;
      for (Outbox::Item& item : box_->Take(&closed)) {
        if (item.reply) --running_;
        out_.push_back(std::move(item.text));
      }
      if (closed) return Finish();
      Read();  // a call may have ended
    }
    if (out_.empty()) return;
    writing_ = true;
    ws_.async_write(asio::buffer(out_.front()), [this](error_code ec, std::size_t) {
      writing_ = false;
      if (ec) return Finish();
      out_.pop_front();
      Pump();
    });
  }

  // Ends everything at once; nothing here waits for a page to close politely.
  void Finish() {
    if (done_) return;
    done_ = true;
    forget_();  // before the descriptor is closed: Stop shuts down the ones it knows
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    wake_.close(ignored);
    ioc_.stop();
  }

  asio::io_context& ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::posix::stream_descriptor wake_;
  std::shared_ptr<Outbox> box_;
  Start start_;
  std::function<void()> forget_;
  beast::flat_buffer in_;
  std::deque<std::string> out_;
  int running_ = 0;  // calls started and not yet answered
  bool reading_ = false;
  bool writing_ = false;
  bool done_ = false;
};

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
  std::vector<std::shared_ptr<Outbox>> pages;  // the open sockets
  std::once_flag stopOnce;
  core::TaskGroup tasks;  // the connections' threads; waited for by Stop

  explicit Impl(ServeOptions o) : opts(std::move(o)) {}

  void Accept();
  void Admit(const std::shared_ptr<asio::io_context>& ioc, tcp::socket sock);
  void Serve(asio::io_context& ioc, tcp::socket sock, std::uint64_t id);
  void Forget(std::uint64_t id);
  Answer Handle(const http::request<http::string_body>& req);
  Answer Route(http::verb method, std::string_view path, const std::map<std::string, std::string>& query,
               const std::string& body, bool upgrade);
  void ServeSocket(asio::io_context& ioc, beast::tcp_stream stream, http::request<http::string_body> req, Page page,
                   std::uint64_t id);
  core::Result<core::Json> Call(std::string_view method, const core::Json& arg);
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
    if (a.socket) {
      ServeSocket(ioc, std::move(stream), parser.release(), *a.socket, id);
      return;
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
  Forget(id);
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
}

void PageServer::Impl::Forget(std::uint64_t id) {
  std::lock_guard lk(mu);
  conns.erase(id);
}

Answer PageServer::Impl::Handle(const http::request<http::string_body>& req) {
  const std::string_view target = SV(req.target());
  const auto mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  const std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  const bool isGet = req.method() == http::verb::get;
  const bool upgrade = websocket::is_upgrade(req);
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
  } else if (!isGet || upgrade) {
    // Browsers send it with every socket: one without it is no page of ours.
    return refuse("brak Origin");
  }

  auto params = ParseQuery(query);
  if (!params.ok()) return Plain(http::status::bad_request, "bad query");
  // The URL the user opened carries the token once; from then on it is a cookie the
  // page's scripts cannot read.
  if (auto t = params->find("t"); isGet && t != params->end()) {
    if (!SameSecret(t->second, opts.token)) return refuse("zły token");
    Answer a = Plain(http::status::see_other, "see other");
    a.headers.emplace_back(http::field::location, std::string(RedirectTarget(path)));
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

  return Route(req.method(), path, *params, req.body(), upgrade);
}

Answer PageServer::Impl::Route(http::verb method, std::string_view path,
                               const std::map<std::string, std::string>& query, const std::string& body,
                               bool upgrade) {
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
  if (path == kSocketPath) {
    if (method != http::verb::get) return NotAllowed("GET");
    if (!upgrade) {
      Answer a = Plain(http::status::upgrade_required, "websocket only");
      a.headers.emplace_back(http::field::upgrade, "websocket");
      return a;
    }
    const std::string page = param("page");
    if (page != "" && page != "main" && page != "toast") return Plain(http::status::bad_request, "unknown page");
    Answer a;
    a.socket = page == "toast" ? Page::kToast : Page::kMain;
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
    auto r = Call(path.substr(kCallPrefix.size()), arg);
    if (!r.ok()) return JsonAnswer(core::Json{{"error", r.error().text()}});
    return JsonAnswer(core::Json{{"result", std::move(*r)}});
  }
  return Plain(http::status::not_found, "not found");
}

core::Result<core::Json> PageServer::Impl::Call(std::string_view method, const core::Json& arg) {
  return opts.call ? opts.call(method, arg) : core::Result<core::Json>(core::Error::New("network"));
}

void PageServer::Impl::ServeSocket(asio::io_context& ioc, beast::tcp_stream stream, http::request<http::string_body> req,
                                   Page page, std::uint64_t id) {
  auto box = std::make_shared<Outbox>(page);
  {
    std::lock_guard lk(mu);
    if (stopping) box->Close();
    pages.push_back(box);
  }
  auto start = [this, box](PageCall c) {
    tasks.Go([this, box, c = std::move(c)] { box->Push(PageReply(c.id, Call(c.method, c.arg)), true); });
  };
  PageSocket(ioc, std::move(stream), box, start, [this, id] { Forget(id); }).Run(std::move(req));
  std::lock_guard lk(mu);
  std::erase(pages, box);
}

void PageServer::Impl::Send(const std::string& text, std::optional<Page> only) {
  std::lock_guard lk(mu);
  for (const auto& box : pages) {
    if (!only || box->page == *only) box->Push(text, false);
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
  impl_->Send(PageEvent(name, data), std::nullopt);
  // What the desktop shell does with a phone's arrival: the toast shows itself.
  if (name == "qmh:incoming") impl_->Send(PageEvent("toast:show", data), Page::kToast);
}

void PageServer::AddPhone() { impl_->Send(PageEvent("app:add-phone", nullptr), Page::kMain); }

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
      for (const auto& box : m.pages) box->Close();
    }
    m.tasks.Wait();
  });
}

}  // namespace qmh::ui
