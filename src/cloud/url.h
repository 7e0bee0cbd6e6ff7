// The service's base URL: trailing slashes dropped, split into what a connection needs
// (scheme, host, port, Host header, path prefix), and the WebSocket URL made from it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qmh::cloud {

struct BaseURL {
  bool tls = false;         // https
  std::string host;         // as resolved and verified; IPv6 without brackets
  std::string port;         // decimal, the scheme's default when the URL has none
  std::string hostHeader;   // host[:port] as written in the URL
  std::string prefix;       // path before the request paths, "" or "/…" without trailing "/"
  bool hostIsIP = false;    // an address literal: no SNI, the certificate must name the address
};

// The text with every trailing "/" removed.
std::string TrimBase(std::string_view base);

// Splits an http or https URL (already trimmed). User info, a query or a fragment, and
// characters that could break a request line or header are refused.
core::Result<BaseURL> ParseBase(std::string_view base);

// The base with its leading "http" replaced by "ws", followed by "/v1/ws?v=1".
std::string WSURLFor(std::string_view trimmedBase);

}  // namespace qmh::cloud
