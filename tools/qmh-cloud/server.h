// The HTTP/1.1 and WebSocket front of the service (Boost.Beast, kept inside server.cpp):
// a pool of threads serves every connection, each on a strand of its own. Requests go
// to Service::Handle; upgrades of /v1/ws become signalling connections on the hub.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "service.h"

struct ssl_ctx_st;

namespace qmh::clouddev {

struct ServerOptions {
  std::string host = "127.0.0.1";  // numeric
  uint16_t port = 0;               // 0: any free port
  std::shared_ptr<ssl_ctx_st> tls; // null: plain HTTP
  int threads = 4;
};

class Server {
 public:
  // Listens and starts serving; `svc` must outlive the server.
  static core::Result<std::unique_ptr<Server>> Start(Service& svc, ServerOptions opts);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // "http://HOST:PORT" or "https://…" (an IPv6 host in brackets).
  std::string URL() const;

  // Stops accepting, closes every connection (WebSockets with 1001) and waits for the
  // threads. Safe to call more than once.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmh::clouddev
