/*
 * Checks and splits the service's base URL for the transport. ParseBase accepts only http or https
 * and splits the authority into a bracketed IPv6 host or a name/IPv4 host plus an optional port.
 * It refuses any text that could reach a request line or header, and it fills in the scheme's
 * default port. TrimBase and WSURLFor produce the stored base and the WebSocket address.
 */
#include "cloud/url.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qmh::cloud {

namespace {

// Compares `s` lower-cased against `prefix` as written, so `prefix` must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

// Printable ASCII without blanks: nothing that could end a request line or a header.
bool IsPathChar(char c) { return c > 0x20 && c < 0x7f; }

core::Error Bad(std::string_view base, std::string_view why) {
  return core::Error::New(fmt::format("adres usługi \"{}\": {}", base, why));
}

}  // namespace

std::string TrimBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

core::Result<BaseURL> ParseBase(std::string_view base) {
  BaseURL u;
  std::string_view rest;
  if (StartsWithNoCase(base, "https://")) {
    u.tls = true;
    rest = base.substr(8);
  } else if (StartsWithNoCase(base, "http://")) {
    rest = base.substr(7);
  } else {
    return Bad(base, "nieobsługiwany schemat (oczekiwano http lub https)");
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // With no slash the path is empty, and the authority is the whole rest.
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return Bad(base, "dane logowania w adresie");
  // The check runs over the whole rest, so a '?' or '#' inside the authority is refused too.
  if (rest.find_first_of("?#") != std::string_view::npos) return Bad(base, "zapytanie lub fragment w adresie");
  if (!std::all_of(path.begin(), path.end(), IsPathChar)) return Bad(base, "niedozwolony znak w ścieżce");

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Bad(base, "niedomknięty adres IPv6");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Bad(base, "zły port");
      port = after.substr(1);
    }
    const bool ok = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
    });
    if (!ok) return Bad(base, "zły adres IPv6");
    u.hostIsIP = true;
  } else {
    // The last colon separates host from port: "host:8080" gives host "host" and port "8080". Any
    // other colon stays in the host, where IsNameChar refuses it.
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsNameChar)) {
      return Bad(base, "zła nazwa hosta");
    }
    u.hostIsIP = std::all_of(host.begin(), host.end(), [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '.';
    });
  }
  if (!port.empty()) {
    unsigned n = 0;
    // from_chars must consume the whole port. "0080" passes as 80 and is stored as "80", while
    // hostHeader keeps "0080".
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n == 0 || n > 65535) {
      return Bad(base, "zły port");
    }
    u.port = std::to_string(n);
  } else if (authority.back() == ':') {
    return Bad(base, "zły port");
  } else {
    u.port = u.tls ? "443" : "80";
  }
  u.host = std::string(host);
  u.hostHeader = std::string(authority);
  // A path of "/" or "/p//" becomes "" or "/p", so request paths can be appended directly.
  u.prefix = TrimBase(path);
  return u;
}

std::string WSURLFor(std::string_view trimmedBase) {
  std::string url(trimmedBase);
  if (StartsWithNoCase(url, "http")) url.replace(0, 4, "ws");
  return url + "/v1/ws?v=1";
}

}  // namespace qmh::cloud
