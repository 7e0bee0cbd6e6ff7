// The page server over real TCP on loopback, with a backend that has no agent (its
// agent calls answer "network"), and the qmh-tray program around it.
#include "ui/serve.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "core/testing.h"
#include "e2e/process.h"
#include "e2e/waitwrite.h"
#include "ui/backend.h"

namespace qmh::ui {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Response = http::response<http::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Each single network step of Conn and Socket, and each wait in the tests below, gets this
// deadline, so a server that never answers turns into an error after ten seconds instead of a hung
// test.
constexpr auto kLimit = 10s;

// One client connection; every operation gives up after kLimit.
class Conn {
 public:
  explicit Conn(uint16_t port) : stream_(ioc_) {
    stream_.expires_after(kLimit);
    // async_connect's handler takes only an error code, so it is wrapped to pass a byte count of 0
    // to the two-argument handler that Run supplies.
    Run([&](auto done) {
      stream_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                            [done = std::move(done)](beast::error_code ec) mutable { done(ec, 0); });
    });
  }

  // Writes one request and reads one response on the same connection. The read overwrites the
  // write's error in ec_, so error() reports the read. buf_ is kept across calls, so bytes that
  // arrive past one response stay for the next Do.
  Response Do(http::verb method, const std::string& target, const Headers& headers, const std::string& body = "") {
    Send(method, target, headers, body);
    Response res;
    // The deadline is set again before each step, so every step gets the full kLimit, not what is
    // left over from the earlier ones.
    stream_.expires_after(kLimit);
    ec_ = Run([&](auto done) { http::async_read(stream_, buf_, res, std::move(done)); });
    return res;
  }

  // AtMost64Connections relies on this to see that a connection got no answer: the read ends with
  // an error, whether the server closed the connection or the deadline passed.
  beast::error_code error() const { return ec_; }

 private:
  // Builds an HTTP/1.1 request (11 is version 1.1). Headers are inserted exactly as given, so a
  // case can leave out Host. prepare_payload runs only for a body or a POST, so a GET carries no
  // Content-Length and an empty POST carries Content-Length: 0, which Calls uses to send no
  // argument.
  void Send(http::verb method, const std::string& target, const Headers& headers, const std::string& body) {
    http::request<http::string_body> req{method, target, 11};
    for (const auto& [k, v] : headers) req.insert(k, v);
    req.body() = body;
    if (!body.empty() || method == http::verb::post) req.prepare_payload();
    stream_.expires_after(kLimit);
    ec_ = Run([&](auto done) { http::async_write(stream_, req, std::move(done)); });
  }

  // Starts one asynchronous operation whose handler records its error, then drives the private
  // io_context until no work is left. That makes each operation block the calling thread. restart
  // is needed because run() leaves the context stopped after the previous operation. The byte
  // count is dropped.
  template <class Start>
  beast::error_code Run(Start start) {
    beast::error_code result;
    start([&result](beast::error_code ec, std::size_t) { result = ec; });
    ioc_.restart();
    ioc_.run();
    return result;
  }

  // Declared before stream_, which is built on it, so it is constructed first and destroyed last.
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  beast::error_code ec_;
};

// A page's socket: the upgrade with exactly `headers`, then JSON messages both ways.
// Every operation gives up after kLimit.
class Socket {
 public:
  // Connects, then sends the WebSocket upgrade. If the connect fails it returns early, res_ stays
  // unfilled and open() is false.
  Socket(uint16_t port, const std::string& target, Headers headers) : ws_(ioc_) {
    auto& tcp = beast::get_lowest_layer(ws_);
    tcp.expires_after(kLimit);
    ec_ = Run([&](auto done) {
      tcp.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                        [done = std::move(done)](beast::error_code ec) mutable { done(ec, 0); });
    });
    if (ec_) return;
    // The decorator removes the Host that Beast would add and then sets each given header. A case
    // without Host therefore sends none, as SocketRefusals needs for "no Host", and the "unused"
    // host passed to the handshake never reaches the server.
    ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
      req.erase(http::field::host);
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    tcp.expires_after(kLimit);
    ec_ = Run([&](auto done) {
      // Passing res_ makes Beast keep the server's answer even when the upgrade is refused, so
      // tests can read the 403 or 400 and its headers.
      ws_.async_handshake(res_, "unused", target, [done = std::move(done)](beast::error_code ec) mutable { done(ec, 0); });
    });
  }

  // The handshake's answer: 101 when the socket is open.
  const websocket::response_type& answer() const { return res_; }
  // Both conditions are needed: a refused upgrade can leave no error code set yet still carry a
  // status that is not 101.
  bool open() const { return !ec_ && res_.result() == http::status::switching_protocols; }
  beast::error_code error() const { return ec_; }

  void Send(const std::string& text) {
    beast::get_lowest_layer(ws_).expires_after(kLimit);
    ec_ = Run([&](auto done) { ws_.async_write(asio::buffer(text), std::move(done)); });
  }

  // The next message; empty once the socket has ended (error() says how).
  std::string Next() {
    // A fresh buffer for each message keeps leftovers of an earlier message out of the returned
    // text.
    beast::flat_buffer buf;
    beast::get_lowest_layer(ws_).expires_after(kLimit);
    ec_ = Run([&](auto done) { ws_.async_read(buf, std::move(done)); });
    // An empty string stands for the end of the socket, so a message that is itself empty cannot
    // be told apart except through error().
    return ec_ ? std::string() : beast::buffers_to_string(buf.data());
  }

  // Messages until one holds `needle`, that one included; all of them.
  std::vector<std::string> Until(const std::string& needle) {
    // Stops at the first read error as well. On a closed socket or a passed deadline it returns
    // what it had so far, without the needle, and callers test the result with Has or compare it
    // whole.
    std::vector<std::string> got;
    for (;;) {
      std::string m = Next();
      if (ec_) break;
      got.push_back(m);
      if (m.find(needle) != std::string::npos) break;
    }
    return got;
  }

  // A call and its reply (events that come first are skipped).
  core::Json Call(std::uint64_t id, const std::string& method, const core::Json& arg = nullptr) {
    // The default arg of nullptr is sent as "arg":null.
    Send(core::DumpJson(core::Json{{"id", id}, {"method", method}, {"arg", arg}}));
    // The needle matches the start of a reply as PageReply writes it. For id 3 it is {"id":3, so
    // events, which begin with {"name":, are skipped. The comma keeps id 1 from matching a reply
    // to id 12.
    auto got = Until(R"({"id":)" + std::to_string(id) + ",");
    // When no message came, an error Result is built, so this returns an empty Json, as it also
    // does when the message is not valid JSON.
    auto j = got.empty() ? core::Result<core::Json>(core::Error::New("none")) : core::ParseJson(got.back());
    return j.ok() ? *j : core::Json();
  }

 private:
  // The same blocking pattern as Conn::Run, on this socket's own io_context.
  template <class Start>
  beast::error_code Run(Start start) {
    beast::error_code result;
    start([&result](beast::error_code ec, std::size_t) { result = ec; });
    ioc_.restart();
    ioc_.run();
    return result;
  }

  asio::io_context ioc_;
  // Built on ioc_, which is declared before it and so outlives it.
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type res_;
  beast::error_code ec_;
};

// Compares whole messages, unlike Until, which looks for a part of one.
bool Has(const std::vector<std::string>& messages, const std::string& text) {
  return std::find(messages.begin(), messages.end(), text) != messages.end();
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // canonical resolves any links in the temporary path, so home_ can be compared as it stands
    // with the paths the server reports in Folders.
    home_ = std::filesystem::canonical(tmp_.path()).string() + "/home";
    std::filesystem::create_directories(home_ + "/Muzyka");
    std::filesystem::create_directories(tmp_.path() + "/outside");
    Backend::Options bo;
    // A path in the temporary directory where nothing listens.
    bo.pipe = tmp_.at("none.sock");
    // The backend is given the test's own effective uid as the service's uid.
    bo.serviceUid = ::geteuid();
    backend_ = std::make_unique<Backend>(std::move(bo));
    // The server's call hook forwards every method to the backend. Tests that need a slow method
    // stop this server and start another with their own hook.
    Start([this](std::string_view m, const core::Json& a) { return backend_->Invoke(m, a); });
  }
  void TearDown() override {
    // server_ is null when Start's assertion failed, so Stop is only called on a server that
    // started.
    if (server_) server_->Stop();
  }

  // ASSERT_TRUE in a void function only returns from it, so on failure server_ stays null and
  // port_ and host_ stay unset. The listen address is left at its default, and the port actually
  // bound is read back from port().
  void Start(std::function<core::Result<core::Json>(std::string_view, const core::Json&)> call) {
    ServeOptions so;
    so.home = home_;
    so.call = std::move(call);
    so.favicon = "\x89PNG icon";
    auto s = PageServer::Start(std::move(so));
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(*s);
    port_ = server_->port();
    host_ = "127.0.0.1:" + std::to_string(port_);
  }

  // Host and the token's cookie, as the page's browser sends them; `extra` after.
  Headers Page(Headers extra = {}) {
    // extra is appended, so a header given in it is added next to these, not put in their place.
    Headers h = {{"Host", host_}, {"Cookie", "qmh_t=" + server_->token()}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
  // The same and the Origin, as the page's browser opens its socket.
  Headers SocketHeaders() { return Page({{"Origin", "http://" + host_}}); }
  std::unique_ptr<Socket> Open(const std::string& page = "main") {
    // Each call opens a new TCP connection and upgrade. page picks main or toast, and the server
    // answers any other name with 400.
    return std::make_unique<Socket>(port_, "/qmh/ws?page=" + page, SocketHeaders());
  }
  // A temporary Conn per request, so each request has its own connection, closed when the Conn is
  // destroyed.
  Response Get(const std::string& target, const Headers& h) { return Conn(port_).Do(http::verb::get, target, h); }
  Response Post(const std::string& target, const std::string& body) {
    // A POST must carry the page's Origin, as the "POST without Origin" refusal shows, so Post
    // always sends it along with the cookie.
    return Conn(port_).Do(http::verb::post, target, Page(Headers{{"Origin", "http://" + host_}, {"Content-Type", "application/json"}}), body);
  }
  // Expects 200 even when the method fails, because errors from the backend come back inside the
  // JSON body, e.g. {"error":"network"}. Only a body that is not JSON gets a 400. A body that does
  // not parse gives an empty Json, so the caller's comparison fails instead of throwing.
  core::Json CallJson(const std::string& method, const std::string& body) {
    Response r = Post("/qmh/call/" + method, body);
    EXPECT_EQ(r.result_int(), 200) << method << ": " << r.body();
    auto j = core::ParseJson(r.body());
    return j.ok() ? *j : core::Json();
  }

  core::testing::TempDir tmp_;
  std::string home_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<PageServer> server_;
  uint16_t port_ = 0;
  std::string host_;
};

// A template so it takes both an HTTP response and the WebSocket handshake's answer. It is applied
// to refusals, redirects, pages, calls, errors and upgrades alike.
template <class Message>
void ExpectSafetyHeaders(const Message& r, const std::string& what) {
  EXPECT_EQ(r["Content-Security-Policy"],
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'")
      << what;
  EXPECT_EQ(r["X-Frame-Options"], "DENY") << what;
  EXPECT_EQ(r["X-Content-Type-Options"], "nosniff") << what;
  EXPECT_EQ(r[http::field::cache_control], "no-store") << what;
  EXPECT_EQ(r["Referrer-Policy"], "no-referrer") << what;
}

TEST_F(ServeTest, Refusals) {
  const std::string token = server_->token();
  const std::string cookie = "qmh_t=" + token;
  const std::string origin = "http://" + host_;
  struct Case {
    const char* what;
    http::verb method;
    std::string target;
    Headers headers;
  } cases[] = {
      {"no token", http::verb::get, "/", {{"Host", host_}}},
      {"wrong token in the URL", http::verb::get, "/?t=" + std::string(64, '0'), {{"Host", host_}}},
      {"token in the URL of a POST", http::verb::post, "/qmh/call/AppInfo?t=" + token, {{"Host", host_}, {"Origin", origin}}},
      {"wrong cookie", http::verb::get, "/", {{"Host", host_}, {"Cookie", "qmh_t=" + std::string(64, 'a')}}},
      {"cookie of another name", http::verb::get, "/", {{"Host", host_}, {"Cookie", "other=" + token}}},
      {"wrong header", http::verb::get, "/", {{"Host", host_}, {"X-QMH-Token", token.substr(1) + "0"}}},
      {"no Host", http::verb::get, "/", {{"Cookie", cookie}}},
      {"foreign Host", http::verb::get, "/", {{"Host", "evil.example:" + std::to_string(port_)}, {"Cookie", cookie}}},
      {"foreign Host with the URL token", http::verb::get, "/?t=" + token, {{"Host", "evil.example:" + std::to_string(port_)}}},
      {"foreign Origin on GET", http::verb::get, "/", {{"Host", host_}, {"Cookie", cookie}, {"Origin", "http://evil.example"}}},
      {"foreign Origin on POST", http::verb::post, "/qmh/call/AppInfo", {{"Host", host_}, {"Cookie", cookie}, {"Origin", "http://evil.example"}}},
      {"Origin of another loopback name", http::verb::post, "/qmh/call/AppInfo",
       {{"Host", host_}, {"Cookie", cookie}, {"Origin", "http://localhost:" + std::to_string(port_)}}},
      {"null Origin", http::verb::post, "/qmh/call/AppInfo", {{"Host", host_}, {"Cookie", cookie}, {"Origin", "null"}}},
      {"POST without Origin", http::verb::post, "/qmh/call/AppInfo", {{"Host", host_}, {"Cookie", cookie}}},
      {"socket without token", http::verb::get, "/qmh/ws?page=main", {{"Host", host_}, {"Origin", origin}}},
      {"folders without token", http::verb::get, "/qmh/dirs", {{"Host", host_}}},
  };
  for (const Case& c : cases) {
    // POST cases carry "null", a valid argument, so the refusal can only come from the headers.
    Response r = Conn(port_).Do(c.method, c.target, c.headers, c.method == http::verb::post ? "null" : "");
    EXPECT_EQ(r.result_int(), 403) << c.what;
    // The refusal must not give away what AppInfo would have answered.
    EXPECT_EQ(r.body().find("0.2.17"), std::string::npos) << c.what;
    // A refused request must never receive the token as a cookie.
    EXPECT_TRUE(r[http::field::set_cookie].empty()) << c.what;
    ExpectSafetyHeaders(r, c.what);
  }
}

// The redirect leads to one of the pages, whatever else the request says.
TEST_F(ServeTest, TokenInURLBecomesCookie) {
  // Each path is requested with the right token in the URL and only a Host header. The Location
  // may only be "/", "/index.html" or "/toast.html", the same as RedirectTarget. Encoded slashes
  // and backslashes, CR LF, absolute URLs, dot segments and paths that are not pages all become
  // "/".
  struct Case {
    std::string path;
    const char* location;
  } cases[] = {
      {"/", "/"},
      {"/index.html", "/index.html"},
      {"/toast.html", "/toast.html"},
      {"//evil.example/", "/"},
      {"/\\evil.example/", "/"},
      {"/\\/evil.example/", "/"},
      {"/%5Cevil.example/", "/"},
      {"/%5C%5Cevil.example/", "/"},
      {"/%2F%2Fevil.example/", "/"},
      {"/%2F/evil.example/", "/"},
      {"/%0D%0ASet-Cookie:%20qmh_t=x", "/"},
      {"/%0D%0ALocation:%20//evil.example", "/"},
      {"http://evil.example/", "/"},
      {"/toast.html/../../evil", "/"},
      {"/qmh/ws", "/"},
      {"/nothing.html", "/"},
  };
  for (const Case& c : cases) {
    // The token query is appended after the path, so an encoded sequence such as %0D%0A stays
    // encoded on the request line.
    Response r = Get(c.path + "?t=" + server_->token(), {{"Host", host_}});
    EXPECT_EQ(r.result_int(), 303) << c.path;
    EXPECT_EQ(std::string(r[http::field::location]), c.location) << c.path;
    // HttpOnly keeps the token away from page scripts, and SameSite=Strict keeps other sites'
    // requests from carrying it.
    EXPECT_EQ(r[http::field::set_cookie], "qmh_t=" + server_->token() + "; Path=/; HttpOnly; SameSite=Strict") << c.path;
    // An exact count, so a header slipped in through the path, such as a decoded CR LF adding a
    // Set-Cookie line, would raise it above 9.
    EXPECT_EQ(std::distance(r.begin(), r.end()), 9) << c.path << ": a header more than the redirect's own";
    ExpectSafetyHeaders(r, c.path);
  }
  // The URL qmh-tray prints is this one.
  EXPECT_EQ(server_->URL(), "http://" + host_ + "/?t=" + server_->token());
}

TEST_F(ServeTest, PagesAndRuntime) {
  // QMH_SOURCE_DIR comes from the build and names the source tree. Each page must equal its file
  // on disk byte for byte.
  const std::string src = QMH_SOURCE_DIR;
  struct Case {
    const char* path;
    std::vector<std::string> files;  // served joined
    const char* type;
  } cases[] = {
      {"/", {src + "/web/index.html"}, "text/html; charset=utf-8"},
      {"/index.html", {src + "/web/index.html"}, "text/html; charset=utf-8"},
      {"/toast.html", {src + "/web/toast.html"}, "text/html; charset=utf-8"},
      {"/i18n.js", {src + "/web/i18n.js"}, "text/javascript; charset=utf-8"},
      {"/qmh/runtime.js", {src + "/src/ui/runtime_events.js", src + "/src/ui/serve_runtime.js"},
       "text/javascript; charset=utf-8"},
  };
  for (const Case& c : cases) {
    Response r = Get(c.path, Page());
    EXPECT_EQ(r.result_int(), 200) << c.path;
    EXPECT_EQ(r[http::field::content_type], c.type) << c.path;
    std::string want;
    // /qmh/runtime.js is runtime_events.js followed by serve_runtime.js, in that order.
    for (const std::string& f : c.files) want += core::testing::ReadFile(f);
    // EXPECT_TRUE with == instead of EXPECT_EQ, so a mismatch prints only the two sizes and not
    // both files.
    EXPECT_TRUE(r.body() == want) << c.path << ": " << r.body().size() << " bytes served, " << want.size()
                                  << " in " << c.files.back() << " (built from an older copy?)";
    ExpectSafetyHeaders(r, c.path);
  }
  Response icon = Get("/favicon.ico", Page());
  EXPECT_EQ(icon[http::field::content_type], "image/png");
  EXPECT_EQ(icon.body(), "\x89PNG icon");
}

TEST_F(ServeTest, OtherLoopbackHostsAndTheTokenHeader) {
  // Any loopback Host passes: localhost with a port other than the server's, another 127 address
  // with no port, and a bracketed IPv6 address. The token may come in a cookie among others, or in
  // the X-QMH-Token header.
  const Headers cases[] = {
      {{"Host", "localhost:1"}, {"Cookie", "qmh_t=" + server_->token()}},  // an SSH forward's port
      {{"Host", "127.0.0.2"}, {"Cookie", "a=b; qmh_t=" + server_->token()}},
      {{"Host", "[::1]:8080"}, {"X-QMH-Token", server_->token()}},
  };
  for (const Headers& h : cases) {
    Response r = Get("/", h);
    EXPECT_EQ(r.result_int(), 200) << h[0].second;
  }
  // Origin follows the Host the browser used.
  Response r = Conn(port_).Do(http::verb::post, "/qmh/call/AppInfo",
                              {{"Host", "localhost:1"}, {"Origin", "http://localhost:1"}, {"Cookie", "qmh_t=" + server_->token()}},
                              "null");
  EXPECT_EQ(r.result_int(), 200);
}

TEST_F(ServeTest, Calls) {
  core::Json info = CallJson("AppInfo", "null");
  EXPECT_EQ(info["result"]["version"], "0.2.17");
  // An empty body is taken as no argument, so AppInfo still answers.
  EXPECT_EQ(CallJson("AppInfo", "")["result"]["version"], "0.2.17");  // no body: no argument
  // Status needs the agent, which is unreachable here, so it fails with "network" inside a 200.
  EXPECT_EQ(CallJson("Status", "null"), (core::Json{{"error", "network"}}));
  // An unknown method and an argument of the wrong shape both give bad_request in the JSON, while
  // a body that is not JSON at all is an HTTP 400.
  EXPECT_EQ(CallJson("NoSuchMethod", "{}"), (core::Json{{"error", "bad_request"}}));
  EXPECT_EQ(CallJson("Login", "[1]"), (core::Json{{"error", "bad_request"}}));
  EXPECT_EQ(Post("/qmh/call/AppInfo", "{not json").result_int(), 400);
  Response r = Post("/qmh/call/AppInfo", "null");
  EXPECT_EQ(r[http::field::content_type], "application/json");
  ExpectSafetyHeaders(r, "call");
}

// GET cases send no body and the others send "null". Every answer, errors included, must carry the
// safety headers. A GET of /qmh/ws without an upgrade gets 426, and pages are found only at their
// own paths, not by where they sit in the source tree or through "..".
TEST_F(ServeTest, MethodsAndPaths) {
  struct Case {
    http::verb method;
    const char* target;
    int status;
  } cases[] = {
      {http::verb::get, "/qmh/call/AppInfo", 405},
      {http::verb::post, "/", 405},
      {http::verb::post, "/qmh/ws", 405},
      {http::verb::get, "/qmh/ws", 426},  // not an upgrade
      {http::verb::get, "/qmh/events", 404},
      {http::verb::delete_, "/index.html", 405},
      {http::verb::get, "/nothing.html", 404},
      {http::verb::get, "/qmh/call/", 404},
      {http::verb::get, "/web/index.html", 404},
      {http::verb::get, "/../web/index.html", 404},

      {http::verb::get, "/qmh/dirs?path=%zz", 400},
  };
  for (const Case& c : cases) {
    Response r = Conn(port_).Do(c.method, c.target, Page({{"Origin", "http://" + host_}}),
                                c.method == http::verb::get ? "" : "null");
    EXPECT_EQ(r.result_int(), c.status) << c.target;
    ExpectSafetyHeaders(r, c.target);
  }
}

TEST_F(ServeTest, BodyLimit) {
  // A JSON string of 1 << 20 = 1048576 letters plus two quotes, 1048578 bytes, is valid JSON, so
  // the 413 comes from its size alone.
  Response r = Post("/qmh/call/AppInfo", "\"" + std::string(1 << 20, 'a') + "\"");
  EXPECT_EQ(r.result_int(), 413);
}

TEST_F(ServeTest, AtMost64Connections) {
  std::vector<std::unique_ptr<Conn>> held;
  // Each Conn finishes its connect in the constructor, so all 64 connections are open and idle
  // before the next one.
  for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<Conn>(port_));
  // Accepted in order, so the 65th comes after all of these have been counted.
  Conn extra(port_);
  extra.Do(http::verb::get, "/", Page());
  // The 65th connection gets no answer, either closed or timed out after kLimit.
  EXPECT_TRUE(extra.error()) << "a 65th connection was served";
  // A held connection is still served afterwards, so the limit turns away new connections and not
  // the ones already counted.
  EXPECT_EQ(held.back()->Do(http::verb::get, "/", Page()).result_int(), 200);
  EXPECT_FALSE(held.back()->error());
}

TEST_F(ServeTest, Folders) {
  // With no path the listing starts at home_. parent is null there, and only Muzyka is listed.
  core::Json j = core::ParseJson(Get("/qmh/dirs", Page()).body()).value_or(core::Json());
  EXPECT_EQ(j["path"], home_);
  EXPECT_TRUE(j["parent"].is_null());
  ASSERT_EQ(j["dirs"].size(), 1u);
  EXPECT_EQ(j["dirs"][0]["name"], "Muzyka");

  // home_ is sent as it is, and only the last separator is encoded as %2F; the server decodes it
  // before use.
  j = core::ParseJson(Get("/qmh/dirs?path=" + home_ + "%2FMuzyka", Page()).body()).value_or(core::Json());
  EXPECT_EQ(j["path"], home_ + "/Muzyka");
  EXPECT_EQ(j["parent"], home_);

  // home_/.., the root and a relative ".." all lead outside home. They get 200 with an
  // invalid_folder error in the body, not an HTTP error.
  for (const std::string& p : {home_ + "/..", std::string("/"), std::string("..")}) {
    Response r = Get("/qmh/dirs?path=" + p, Page());
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body(), R"({"error":"invalid_folder"})") << p;
  }
}

// The upgrade passes the same checks as every request, and Origin is required.
TEST_F(ServeTest, SocketRefusals) {
  const std::string token = server_->token();
  const std::string cookie = "qmh_t=" + token;
  const std::string origin = "http://" + host_;
  const std::string evil = "evil.example:" + std::to_string(port_);
  struct Case {
    const char* what;
    Headers headers;
    int status;
  } cases[] = {
      {"no token", {{"Host", host_}, {"Origin", origin}}, 403},
      {"wrong cookie", {{"Host", host_}, {"Origin", origin}, {"Cookie", "qmh_t=" + std::string(64, 'a')}}, 403},
      {"wrong header", {{"Host", host_}, {"Origin", origin}, {"X-QMH-Token", std::string(64, '0')}}, 403},
      {"no Origin", {{"Host", host_}, {"Cookie", cookie}}, 403},
      {"foreign Origin", {{"Host", host_}, {"Origin", "http://evil.example"}, {"Cookie", cookie}}, 403},
      {"Origin of another port", {{"Host", host_}, {"Origin", "http://127.0.0.1:1"}, {"Cookie", cookie}}, 403},
      {"Origin of another loopback name",
       {{"Host", host_}, {"Origin", "http://localhost:" + std::to_string(port_)}, {"Cookie", cookie}}, 403},
      {"null Origin", {{"Host", host_}, {"Origin", "null"}, {"Cookie", cookie}}, 403},
      {"foreign Host (DNS rebinding)", {{"Host", evil}, {"Origin", "http://" + evil}, {"Cookie", cookie}}, 403},
      {"no Host", {{"Origin", origin}, {"Cookie", cookie}}, 403},
  };
  for (const Case& c : cases) {
    Socket s(port_, "/qmh/ws?page=main", c.headers);
    EXPECT_FALSE(s.open()) << c.what;
    EXPECT_EQ(s.answer().result_int(), c.status) << c.what;
    ExpectSafetyHeaders(s.answer(), c.what);
  }
  // The same checks passed: the page's cookie, or a tool's header.
  for (const Headers& h : {SocketHeaders(), Headers{{"Host", host_}, {"Origin", origin}, {"X-QMH-Token", token}}}) {
    Socket s(port_, "/qmh/ws?page=main", h);
    EXPECT_TRUE(s.open()) << s.error().message();
    EXPECT_EQ(s.Call(1, "AppInfo")["result"]["version"], "0.2.17");
  }
  // A page name other than main or toast passes every check above and is still refused, with 400.
  EXPECT_EQ(Socket(port_, "/qmh/ws?page=other", SocketHeaders()).answer().result_int(), 400);
}

TEST_F(ServeTest, SocketCalls) {
  // Errors come back as a reply with the call's id and leave the socket open.
  auto s = Open();
  ASSERT_TRUE(s->open()) << s->error().message();
  ExpectSafetyHeaders(s->answer(), "upgrade");
  EXPECT_EQ(s->Call(1, "AppInfo")["result"]["version"], "0.2.17");
  EXPECT_EQ(s->Call(2, "Status"), (core::Json{{"id", 2}, {"error", "network"}}));
  EXPECT_EQ(s->Call(3, "NoSuchMethod", core::Json::object()), (core::Json{{"id", 3}, {"error", "bad_request"}}));
  EXPECT_EQ(s->Call(4, "Login", core::Json::array({1})), (core::Json{{"id", 4}, {"error", "bad_request"}}));
  // What no page of ours sends ends the socket.
  for (const std::string bad : {"{not json", R"({"method":"AppInfo"})", R"({"id":5,"method":"a/b"})"}) {
    // Each bad message gets a socket of its own, because the server ends the socket it came on:
    // Next returns "" and error() is set.
    auto t = Open();
    ASSERT_TRUE(t->open());
    t->Send(bad);
    EXPECT_EQ(t->Next(), "") << bad;
    EXPECT_TRUE(t->error()) << bad;
  }
  // Closing the sockets that sent bad messages leaves s working.
  EXPECT_EQ(s->Call(6, "AppInfo")["result"]["version"], "0.2.17");
}

TEST_F(ServeTest, EventsReachTheirPages) {
  auto main = Open("main"), toast = Open("toast");
  ASSERT_TRUE(main->open());
  ASSERT_TRUE(toast->open());
  // A reply means the socket is counted among the pages.
  ASSERT_EQ(main->Call(1, "AppInfo")["id"], 1);
  ASSERT_EQ(toast->Call(1, "AppInfo")["id"], 1);

  server_->Broadcast("qmh:link", core::Json{{"connected", true}});
  const std::string link = R"({"name":"qmh:link","data":{"connected":true}})";
  EXPECT_TRUE(Has(main->Until(link), link));
  EXPECT_TRUE(Has(toast->Until(link), link));

  // A phone connects: both pages hear of it, the toast is also told to show itself.
  server_->Broadcast("qmh:incoming", core::Json{{"name", "Telefon"}});
  // AddPhone tells each kind of page something different: toast gets toast:show with the same data
  // as the qmh:incoming before it, and main gets app:add-phone with null. The closing test:end
  // lets Until stop, and the exact lists check both the order and that nothing else was sent.
  server_->AddPhone();
  server_->Broadcast("test:end", nullptr);
  const auto toastGot = toast->Until(R"("name":"test:end")");
  const auto mainGot = main->Until(R"("name":"test:end")");
  EXPECT_EQ(toastGot, (std::vector<std::string>{R"({"name":"qmh:incoming","data":{"name":"Telefon"}})",
                                                R"({"name":"toast:show","data":{"name":"Telefon"}})",
                                                R"({"name":"test:end","data":null})"}));
  EXPECT_EQ(mainGot, (std::vector<std::string>{R"({"name":"qmh:incoming","data":{"name":"Telefon"}})",
                                               R"({"name":"app:add-phone","data":null})",
                                               R"({"name":"test:end","data":null})"}));

  // Stopping ends open sockets.
  server_->Stop();
  // Stop ends sockets that are still open: Next returns "" with an error instead of waiting out
  // kLimit.
  EXPECT_EQ(main->Next(), "");
  EXPECT_TRUE(main->error()) << "the socket did not end";
}

// More pages than a browser's six connections to a host, each with its socket open, and
// plain requests still answered.
TEST_F(ServeTest, ManyPagesAtOnce) {
  std::vector<std::unique_ptr<Socket>> pages;
  // i % 4 == 0 makes pages 0, 4 and 8 toasts and the other nine main pages. Each is checked with a
  // call before the next one opens.
  for (int i = 0; i < 12; ++i) {
    pages.push_back(Open(i % 4 == 0 ? "toast" : "main"));
    ASSERT_TRUE(pages.back()->open()) << i;
    ASSERT_EQ(pages.back()->Call(1, "AppInfo")["result"]["version"], "0.2.17") << i;
  }
  // A plain GET is still answered while all twelve sockets are open.
  EXPECT_EQ(Get("/", Page()).result_int(), 200);
  server_->Broadcast("test:all", nullptr);
  for (auto& p : pages) EXPECT_TRUE(Has(p->Until("test:all"), R"({"name":"test:all","data":null})"));
}

TEST_F(ServeTest, SlowCallBlocksNoOther) {
  // The server is restarted with a hook where Slow blocks until release is set. Any other method
  // goes to the backend.
  server_->Stop();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  Start([&](std::string_view m, const core::Json& a) -> core::Result<core::Json> {
    if (m == "Slow") {
      entered.set_value();
      released.wait();
      return core::Json("slow");
    }
    return backend_->Invoke(m, a);
  });
  // The slow call runs on a thread of its own. Waiting on entered makes sure it is inside the hook
  // before AppInfo is sent, so AppInfo only gets its answer if calls are served side by side.
  auto slow = std::async(std::launch::async, [&] { return CallJson("Slow", "null"); });
  ASSERT_EQ(entered.get_future().wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(CallJson("AppInfo", "null")["result"]["version"], "0.2.17");
  // Only after release can the slow call return and slow.get() finish.
  release.set_value();
  EXPECT_EQ(slow.get(), (core::Json{{"result", "slow"}}));
}

// A page's calls share its socket, and a slow one holds up neither the others nor events.
TEST_F(ServeTest, SlowCallOnASocketBlocksNoOther) {
  // The same blocking hook as SlowCallBlocksNoOther, but here every call shares one socket.
  server_->Stop();
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  Start([&](std::string_view m, const core::Json& a) -> core::Result<core::Json> {
    if (m == "Slow") {
      entered.set_value();
      released.wait();
      return core::Json("slow");
    }
    return backend_->Invoke(m, a);
  });
  auto s = Open();
  ASSERT_TRUE(s->open());
  // Sent without waiting for the reply, so call 2 and the event below go out while call 1 is still
  // blocked.
  s->Send(R"({"id":1,"method":"Slow"})");
  ASSERT_EQ(entered.get_future().wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(s->Call(2, "AppInfo")["result"]["version"], "0.2.17");
  server_->Broadcast("test:meanwhile", nullptr);
  // The event must be the very next message, so nothing from call 1 arrives before release.
  EXPECT_EQ(s->Next(), R"({"name":"test:meanwhile","data":null})");
  release.set_value();
  // The reply to call 1 comes last, after call 2's reply, so replies can arrive in another order
  // than their ids.
  EXPECT_EQ(s->Next(), R"({"id":1,"result":"slow"})");
}

TEST(ServeListen, NonLoopbackRefusedBeforeBinding) {
  // Start must fail for each non-loopback host, and its error text must name the host.
  for (const char* host : {"0.0.0.0", "192.0.2.1", "::", "10.1.2.3"}) {
    ServeOptions so;
    so.listen.host = host;
    auto s = PageServer::Start(std::move(so));
    ASSERT_FALSE(s.ok()) << host;
    EXPECT_NE(s.error().text().find(host), std::string::npos) << s.error().text();
  }
}

// The program as a user starts it, against no agent.
class TrayProgram : public ::testing::Test {
 protected:
  // QMH_PIPE points where nothing listens, HOME is the temporary directory, and QMH_SERVICE_USER
  // is set empty.
  std::map<std::string, std::string> Env() {
    // No display: the desktop windows fail at once instead of opening on a developer's screen.
    return {{"QMH_PIPE", tmp_.at("none.sock")}, {"QMH_SERVICE_USER", ""}, {"HOME", tmp_.path()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  }
  core::testing::TempDir tmp_;
};

TEST_F(TrayProgram, CommandLine) {
  // out must match exactly, and "" means stdout must stay empty. err only has to occur somewhere
  // in stderr.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // exactly; nullptr: not checked
    const char* err;  // a part of it
  } cases[] = {
      {{"--serve", "0.0.0.0:0"}, 2, "", "pętli zwrotnej"},
      {{"--serve", "192.0.2.1:8080"}, 2, "", "pętli zwrotnej"},
      {{"--serve=[::]:0"}, 2, "", "pętli zwrotnej"},
      {{"--serve", "127.0.0.1:99999"}, 2, "", "zły port"},
      // The desktop windows, with no display to open them on.
      {{}, 1, "", "cannot open display"},
      {{"--tray"}, 1, "", "cannot open display"},
      {{"--version"}, 0, "qmh-tray 0.2.17\n", ""},
      {{"--grant"}, 0, "", ""},                           // the helper with nothing to grant
      {{"--version", "--grant"}, 0, "qmh-tray 0.2.17\n", ""},  // only first counts
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {QMH_TRAY_PROGRAM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = e2e::RunToEnd(argv, Env(), tmp_.path());
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
    if (c.out != nullptr) {
      EXPECT_EQ(r.out, c.out) << what;
    }
    // An empty err is found at position 0 of any stderr, so for those cases stderr is not checked.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
  }
}

// The grant helper runs elevated, from pkexec: it must not reach the user's session bus
// or the agent, even where both are there to reach (and the desktop mode would).
TEST_F(TrayProgram, TheGrantHelperReachesNoBusAndNoAgent) {
  // The sockets are non-blocking, so the accept calls at the end return at once with an error when
  // nobody connected, instead of blocking. snprintf cuts a path that does not fit sun_path.
  auto listen = [](const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
  };
  const int bus = listen(tmp_.at("bus"));
  const int agent = listen(tmp_.at("agent.sock"));
  auto env = Env();
  // The session bus and the agent both point at these listening sockets, so any connect from the
  // helper would sit in a backlog where accept finds it.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + tmp_.at("bus");
  env["QMH_PIPE"] = tmp_.at("agent.sock");
  for (const auto& args : std::vector<std::vector<std::string>>{{"--grant"}, {"--grant", "--tray"}}) {
    std::vector<std::string> argv = {QMH_TRAY_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = e2e::RunToEnd(argv, env, tmp_.path());
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Nobody knocked on either socket.
  EXPECT_LT(::accept(bus, nullptr, nullptr), 0);
  EXPECT_LT(::accept(agent, nullptr, nullptr), 0);
  ::close(bus);
  ::close(agent);
}

TEST_F(TrayProgram, ServesTheURLItPrints) {
  e2e::Process p({QMH_TRAY_PROGRAM, "--serve"}, Env(), tmp_.path());
  // regex_match must cover the whole of stdout, so any other output besides the one URL line keeps
  // the wait going.
  const std::regex line(R"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]{64})\n)");
  std::smatch m;
  std::string out;
  // The second function keeps the wait going only while the program is running (Wait(0ms) has no
  // exit status yet), so a program that exits early ends the wait with printed false.
  const bool printed = e2e::WaitForWrite(
      tmp_.path(), std::chrono::steady_clock::now() + kLimit,
      [&] {
        out = p.Stdout();
        return std::regex_match(out, m, line);
      },
      [&] { return !p.Wait(0ms).has_value(); });
  ASSERT_TRUE(printed) << "stdout: " << out << "\nstderr: " << p.Stderr();
  // m refers into out, which is not written again after the wait, so its groups stay valid here.
  const uint16_t port = static_cast<uint16_t>(std::stoi(m[1]));
  const std::string host = "127.0.0.1:" + m[1].str();
  // The printed token in the URL gets the 303 redirect, and the same token as a cookie then
  // reaches AppInfo and the real icon.
  Response r = Conn(port).Do(http::verb::get, "/?t=" + m[2].str(), {{"Host", host}});
  EXPECT_EQ(r.result_int(), 303);
  r = Conn(port).Do(http::verb::post, "/qmh/call/AppInfo",
                    {{"Host", host}, {"Origin", "http://" + host}, {"Cookie", "qmh_t=" + m[2].str()}}, "null");
  EXPECT_NE(r.body().find(R"("version":"0.2.17")"), std::string::npos) << r.body();
  r = Conn(port).Do(http::verb::get, "/favicon.ico", {{"Host", host}, {"Cookie", "qmh_t=" + m[2].str()}});
  EXPECT_EQ(r.body().substr(0, 4), "\x89PNG");
  // The token stays out of the log.
  EXPECT_EQ(p.Stderr().find(m[2].str()), std::string::npos);

  // After SIGTERM the program must exit with status 0 within kLimit.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(kLimit), std::optional<int>(0)) << p.Stderr();
}

}  // namespace
}  // namespace qmh::ui
