// `qmh-tray --serve`: the tray's pages over loopback HTTP/1.1, for a browser instead of
// the desktop windows. Every request needs the secret token (first as "?t=", then a
// cookie) and a loopback Host. Each page holds one WebSocket (/qmh/ws) that carries its
// calls (to `call`) and their replies, and the backend's events: browsers do not count
// those against their six connections to a host, so any number of tabs keeps working.
// One thread per connection: the pages make few.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "ui/serve_checks.h"

namespace qmh::ui {

struct ServeOptions {
  ListenAddress listen;  // from ParseListen: loopback only
  // A page call by its Pascal-case name: the answer, or an error whose text is the code.
  std::function<core::Result<core::Json>(std::string_view method, const core::Json& arg)> call;
  std::string home;   // the folder browsing stays below it; empty: UserHome()
  std::string token;  // empty: NewToken()
  std::string favicon;  // PNG served at /favicon.ico; empty: none (404)
};

class PageServer {
 public:
  // Listens and starts serving; a listen address that is not loopback is refused
  // before anything is bound.
  static core::Result<std::unique_ptr<PageServer>> Start(ServeOptions o);
  ~PageServer();  // stops
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  uint16_t port() const;
  // "http://HOST:PORT/?t=TOKEN" (an IPv6 host in brackets): what the user opens.
  std::string URL() const;
  const std::string& token() const;

  // The backend's emitter: every open page gets the event. "qmh:incoming" also shows
  // the toast pages, which get "toast:show" with the same data.
  void Broadcast(const std::string& name, const core::Json& data);
  // The tray menu's "add phone": "app:add-phone" to the main pages only.
  void AddPhone();

  // Stops listening, ends every connection and waits for their threads (a page call
  // still running is waited for). Safe to call more than once.
  void Stop();

  struct Impl;

 private:
  explicit PageServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qmh::ui
