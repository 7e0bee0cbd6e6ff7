/*
 * A loopback HTTP and WebSocket server for tests, plain or over TLS. The constructor binds a port
 * chosen by the kernel and starts an accept thread. Each accepted socket gets its own thread
 * running Serve, which reads one request through Conn, records it, and answers with what the
 * handler returns: a plain reply, a connection held open, or a WebSocket upgrade handed over as a
 * WSPeer. requests_, open_, conns_ and closed_ are shared under mu_, and cv_ wakes the Wait
 * functions. The destructor stops accepting, shuts down open sockets and joins every thread.
 */
#include "cloud/testserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

#include "core/base64.h"

namespace qmh::cloud::testing {

// One accepted connection, plain or TLS.
class Conn {
 public:
  // Conn frees the SSL object but never closes fd; Serve closes it.
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  // Some bytes, or 0 at the end of the stream or on an error.
  std::size_t ReadSome(char* p, std::size_t n) {
    if (ssl_ != nullptr) {
      const int r = SSL_read(ssl_, p, static_cast<int>(n));
      // SSL_read returns zero or less both on close and on error; both map to 0, so callers treat
      // them alike as the end.
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    const ssize_t r = ::recv(fd_, p, n, 0);
    return r > 0 ? static_cast<std::size_t>(r) : 0;
  }
  // Returns false when the stream ends before n bytes arrive.
  bool ReadExact(char* p, std::size_t n) {
    while (n > 0) {
      // Bytes read ahead while looking for the end of the header come first.
      if (!pending_.empty()) {
        const std::size_t k = std::min(n, pending_.size());
        std::memcpy(p, pending_.data(), k);
        pending_.erase(0, k);
        p += k;
        n -= k;
        continue;
      }
      const std::size_t k = ReadSome(p, n);
      if (k == 0) return false;
      p += k;
      n -= k;
    }
    return true;
  }
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t k;
      if (ssl_ != nullptr) {
        // SSL_write takes an int length, so each call is capped at 1<<30 bytes and the loop writes
        // the rest.
        k = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
      } else {
        // With MSG_NOSIGNAL, writing to a peer that has gone yields an error instead of a SIGPIPE
        // to the process.
        k = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      }
      if (k <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(k));
    }
    return true;
  }
  // The request head up to the blank line; anything read past it is kept for later.
  std::optional<std::string> ReadHead() {
    std::string buf;
    char tmp[4096];
    for (;;) {
      const std::size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        // Bytes after the blank line, such as the start of a body that arrived together with the
        // head, go to pending_ for ReadExact. The head keeps its last header's CRLF, so ParseHead
        // finds "\r\n" after every line.
        pending_ = buf.substr(end + 4);
        buf.resize(end + 2);
        return buf;
      }
      // A head still without its blank line past 64 KiB is abandoned.
      if (buf.size() > 64 * 1024) return std::nullopt;
      const std::size_t k = ReadSome(tmp, sizeof tmp);
      if (k == 0) return std::nullopt;
      buf.append(tmp, k);
    }
  }
  // Blocks until the peer closes (or the server shuts the socket down).
  void Drain() {
    char tmp[4096];
    while (ReadSome(tmp, sizeof tmp) > 0) {
    }
  }

 private:
  int fd_;
  SSL* ssl_;
  std::string pending_;
};

namespace {

const char* Reason(int status) {
  switch (status) {
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Other statuses get a generic reason phrase; the status number is still written.
    default: return "Status";
  }
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

std::optional<Request> ParseHead(const std::string& head) {
  Request r;
  std::size_t pos = head.find("\r\n");
  const std::string line = head.substr(0, pos);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  // The request line needs at least two spaces. The method is what comes before the first, the
  // target what lies between the first and the last; the version is dropped.
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  pos += 2;
  while (pos < head.size()) {
    const std::size_t end = head.find("\r\n", pos);
    const std::string h = head.substr(pos, end - pos);
    pos = end + 2;
    const std::size_t colon = h.find(':');
    // One header line without a colon refuses the whole request.
    if (colon == std::string::npos) return std::nullopt;
    r.headers.emplace_back(h.substr(0, colon), Trim(std::string_view(h).substr(colon + 1)));
  }
  return r;
}

std::string WSAccept(const std::string& key) {
  // The accept value is the Base64 of the SHA-1 of the client's key followed by the fixed
  // WebSocket suffix.
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return core::StdB64Encode(digest, sizeof digest);
}

}  // namespace

const std::string* Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Names compare without regard to case, and the first match wins.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return &v;
  }
  return nullptr;
}

int WSPeer::Message::CloseCode() const {
  if (opcode != kClose || payload.size() < 2) return 0;
  // The first two payload bytes form a big-endian code, e.g. 0x03 0xE8 gives 1000. A close frame
  // with fewer than two bytes, or a frame that is not a close, gives 0.
  return static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
}

std::optional<WSPeer::Message> WSPeer::Read() {
  Message msg;
  for (;;) {
    unsigned char h[2];
    // Fragments of one message are joined in msg; ping and pong frames between fragments are
    // handled inline and do not end the loop.
    if (!c_.ReadExact(reinterpret_cast<char*>(h), 2)) return std::nullopt;
    const bool fin = (h[0] & 0x80) != 0;
    const int opcode = h[0] & 0x0f;
    const bool masked = (h[1] & 0x80) != 0;
    uint64_t len = h[1] & 0x7f;
    // A length byte of 126 means two more length bytes follow, and 127 means eight, both
    // big-endian.
    if (len >= 126) {
      unsigned char ext[8];
      const std::size_t n = len == 126 ? 2 : 8;
      if (!c_.ReadExact(reinterpret_cast<char*>(ext), n)) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = len << 8 | ext[i];
    }
    // A frame above 16 MiB (16 << 20 bytes) ends the read as if the stream had closed.
    if (len > (16u << 20)) return std::nullopt;
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked && !c_.ReadExact(reinterpret_cast<char*>(mask), 4)) return std::nullopt;
    std::string payload(len, '\0');
    if (len > 0 && !c_.ReadExact(payload.data(), len)) return std::nullopt;
    // Unmasked frames keep the all-zero mask, so the XOR leaves them unchanged.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    if (opcode == kPing) {
      // The pong echoes the ping's payload and is never returned to the caller.
      if (!Write(kPong, payload)) return std::nullopt;
      continue;
    }
    if (opcode == kPong) continue;
    if (opcode == kClose) return Message{kClose, std::move(payload)};
    // Continuation frames carry opcode 0, so the first frame's opcode is kept.
    if (opcode != 0) msg.opcode = opcode;
    msg.payload += payload;
    if (fin) return msg;
  }
}

bool WSPeer::Write(int opcode, std::string_view payload) {
  std::string frame;
  // Every frame is sent unmasked with FIN set; Write never fragments.
  frame += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    frame += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff);
  }
  frame += payload;
  return c_.WriteAll(frame);
}

TestServer::TestServer(Handler handler, ssl_ctx_st* tls) : handler_(std::move(handler)), tls_(tls) {
  // The extra reference keeps the context alive for as long as the server runs; the destructor
  // releases it.
  if (tls_ != nullptr) SSL_CTX_up_ref(tls_);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("bind/listen");
  }
  // sin_port is still zero from addr{}, so the kernel picked the port, and getsockname reads it
  // back.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  {
    std::lock_guard lk(mu_);
    // AcceptLoop checks stopping_ under this same lock after every accept, so once conns_ is
    // swapped out below, no new connection thread can start.
    stopping_ = true;
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(mu_);
    // Shutting the sockets down unblocks reads inside Serve, including Drain, held connections and
    // WebSocket handlers.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    conns.swap(conns_);
  }
  // The threads are joined outside the lock because each Serve takes mu_ as it finishes; joining
  // while holding it would deadlock.
  for (auto& t : conns) t.join();
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::string TestServer::Base() const {
  return fmt::format("{}://127.0.0.1:{}", tls_ != nullptr ? "https" : "http", port_);
}

std::vector<Request> TestServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool TestServer::WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

bool TestServer::WaitForClosed(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return closed_ >= n; });
}

void TestServer::AcceptLoop() {
  for (;;) {
    // accept4 blocks without the lock held; the lock is taken only afterwards, so the destructor
    // can set stopping_ meanwhile.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lk(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    open_.insert(fd);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TestServer::Serve(int fd) {
  SSL* ssl = nullptr;
  bool ok = true;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    ok = SSL_accept(ssl) == 1;
  }
  {
    Conn c(fd, ssl);
    // A failed TLS handshake skips the request, and the connection is closed and counted.
    std::optional<std::string> head = ok ? c.ReadHead() : std::nullopt;
    std::optional<Request> req = head ? ParseHead(*head) : std::nullopt;
    if (req) {
      std::size_t length = 0;
      // Without Content-Length the body is empty.
      if (const std::string* cl = req->Header("Content-Length")) length = std::stoul(*cl);
      req->body.resize(length);
      if (length == 0 || c.ReadExact(req->body.data(), length)) {
        {
          std::lock_guard lk(mu_);
          // The request is recorded and waiters are woken before the handler runs, so
          // WaitForRequests returns even when the handler blocks or the connection is held open.
          requests_.push_back(*req);
        }
        cv_.notify_all();
        Response resp = handler_(*req);
        if (resp.upgrade) {
          const std::string* key = req->Header("Sec-WebSocket-Key");
          std::string out = fmt::format(
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: {}\r\n\r\n",
              WSAccept(key != nullptr ? *key : ""));
          if (c.WriteAll(out)) {
            WSPeer peer(c);
            resp.upgrade(peer);
          }
        } else if (resp.hang) {
          // No reply is sent. The thread blocks until the client closes or the destructor shuts
          // the socket down.
          c.Drain();
        } else {
          std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, Reason(resp.status));
          for (const auto& [k, v] : resp.headers) out += fmt::format("{}: {}\r\n", k, v);
          // Each connection carries one request, so every plain reply says Connection: close.
          out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", resp.body.size());
          out += resp.body;
          c.WriteAll(out);
        }
      }
    }
    // The TLS shutdown comes before the block ends and Conn frees the SSL object; the socket is
    // closed only after that.
    if (ssl != nullptr) SSL_shutdown(ssl);
  }
  std::lock_guard lk(mu_);
  ::close(fd);
  open_.erase(fd);
  // Every finished connection counts, failed handshakes and unparsed requests included.
  ++closed_;
  cv_.notify_all();
}

}  // namespace qmh::cloud::testing
