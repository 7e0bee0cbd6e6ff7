// A small HTTP/1.1 + WebSocket server on 127.0.0.1 for the client's tests: every
// request is recorded, answered by the test's handler, and may be upgraded to a
// WebSocket run by the handler. Plain sockets (optionally TLS), one thread per
// connection; stopping it ends every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

namespace qmh::cloud::testing {

class Conn;

struct Request {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (any letter case), or nullptr.
  const std::string* Header(std::string_view name) const;
};

// The server end of an accepted WebSocket.
class WSPeer {
 public:
  enum Opcode { kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };
  struct Message {
    int opcode = 0;
    std::string payload;
    // For a close frame: the status code in its first two bytes (0 when absent).
    int CloseCode() const;
  };
  // The next data message (continuations joined; pings answered) or a close frame;
  // nullopt when the connection ends.
  std::optional<Message> Read();
  bool Write(int opcode, std::string_view payload);

 private:
  friend class TestServer;
  explicit WSPeer(Conn& c) : c_(c) {}
  Conn& c_;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hang = false;                      // never answer; wait until the client goes
  std::function<void(WSPeer&)> upgrade;   // answer 101 and hand the socket over
};

class TestServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  // `tls`: serve HTTPS with this server context (the server takes a reference).
  explicit TestServer(Handler handler, ssl_ctx_st* tls = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string Base() const;

  std::vector<Request> Requests() const;
  // Waits until at least `n` requests have been recorded; false after `limit`.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until `n` connections have ended; false after `limit`.
  bool WaitForClosed(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  ssl_ctx_st* tls_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<Request> requests_;
  std::size_t closed_ = 0;
  std::set<int> open_;
  std::vector<std::thread> conns_;
};

}  // namespace qmh::cloud::testing
