// The checks `qmh-tray --serve` makes before it answers anyone: loopback only (where it
// listens, who connects, what the browser thinks the host is) and the secret token in
// a cookie or a header. Pure functions, kept apart from the sockets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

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

// 32 bytes from the system's random source as 64 lower-case hex digits.
std::string NewToken();

}  // namespace qmh::ui
