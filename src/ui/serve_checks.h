// The checks `qmh-tray --serve` makes before it answers anyone: loopback only (where it
// listens, who connects, what the browser thinks the host is), the secret token in a
// cookie or a header, where a redirect may lead, and what a page may send over its
// socket. Pure functions, kept apart from the sockets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace qmh::ui {

struct ListenAddress {
  std::string host = "127.0.0.1";  // numeric
  uint16_t port = 0;               // 0: any free port
};

// "ADDR:PORT", "ADDR" (any free port), "[::1]:PORT" or "::1". ADDR must be a loopback
// address: 127.0.0.0/8, ::1, or "localhost" (127.0.0.1); empty ADDR is 127.0.0.1.
core::Result<ListenAddress> ParseListen(std::string_view text);

// Whether a numeric peer address (as the socket reports it) is loopback; IPv4 mapped
// into IPv6 counts as IPv4.
bool IsLoopbackPeer(std::string_view address);

// Whether a Host header names this machine by loopback: 127.x.x.x, localhost or [::1],
// with any numeric port or none. A DNS name that merely resolves there does not count.
bool IsLoopbackHost(std::string_view host);

// The value of cookie `name` in a Cookie header, or nothing.
std::optional<std::string> CookieValue(std::string_view header, std::string_view name);

// Equal secrets, compared in time independent of where they differ.
bool SameSecret(std::string_view a, std::string_view b);

// A query string's parameters, percent-decoded ("+" is a blank); a later duplicate
// replaces an earlier one. An invalid escape is an error.
core::Result<std::map<std::string, std::string>> ParseQuery(std::string_view query);

// Where the redirect that turns "?t=" into a cookie sends the browser: `path` itself
// when it is one of the pages ("/", "/index.html", "/toast.html"), "/" otherwise.
// Nothing else of the request reaches the Location, so no spelling of a path
// ("//host", "/\host", escapes, line breaks) leads off this server.
std::string_view RedirectTarget(std::string_view path);

// A call a page sends over its socket: {"id": N, "method": "Name", "arg": ...}; N a
// whole number the page's reply is matched by, Name letters and digits only, arg
// optional (null).
struct PageCall {
  std::uint64_t id = 0;
  std::string method;
  core::Json arg;
};
core::Result<PageCall> ParsePageCall(std::string_view text);

// The answer to call `id`: {"id": N, "result": ...} or {"id": N, "error": "code"}.
std::string PageReply(std::uint64_t id, const core::Result<core::Json>& r);

// A backend event for the pages: {"name": ..., "data": ...}.
std::string PageEvent(const std::string& name, const core::Json& data);

// 32 bytes from the system's random source as 64 lower-case hex digits.
std::string NewToken();

}  // namespace qmh::ui
