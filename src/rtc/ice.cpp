/*
 * Builds a session's ICE server list and parses STUN and TURN URIs into scheme, host, port and
 * transport. ParseIceUrl sets the defaults from the scheme, then strips an optional TURN transport
 * query, splits the host from the port with support for bracketed IPv6, and checks each part
 * before filling the result.
 */
#include "rtc/ice.h"

#include <charconv>

#include <fmt/format.h>

namespace qmh::rtc {

std::vector<IceServer> ICE(std::string_view stun, const std::vector<std::string>& turnURLs,
                           std::string_view username, std::string_view credential) {
  std::vector<IceServer> out;
  if (!stun.empty()) out.push_back(IceServer{{fmt::format("stun:{}", stun)}, {}, {}});
  // TURN needs both URLs and a user name; an empty credential is still passed on.
  if (!turnURLs.empty() && !username.empty()) {
    out.push_back(IceServer{turnURLs, std::string(username), std::string(credential)});
  }
  return out;
}

Config config(std::vector<IceServer> servers) {
  Config c;
  c.iceServers = std::move(servers);
  return c;
}

core::Result<IceUrl> ParseIceUrl(std::string_view url) {
  // Every refusal quotes the URL together with its reason.
  auto bad = [&](std::string_view why) {
    return core::Error::New(fmt::format("ice: bad server URL {:?}: {}", std::string(url), why));
  };
  IceUrl u;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return bad("no scheme");
  const std::string_view scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  if (scheme == "stun") {
    u.scheme = IceScheme::kStun;
  } else if (scheme == "stuns") {
    u.scheme = IceScheme::kStuns;
  } else if (scheme == "turn") {
    u.scheme = IceScheme::kTurn;
  } else if (scheme == "turns") {
    u.scheme = IceScheme::kTurns;
  } else {
    return bad("unknown scheme");
  }
  const bool secure = u.scheme == IceScheme::kStuns || u.scheme == IceScheme::kTurns;
  // stuns and turns default to 5349 and TCP; the plain schemes default to 3478 and UDP.
  u.port = secure ? 5349 : 3478;
  u.transport = secure ? IceTransport::kTcp : IceTransport::kUdp;

  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    // Only these two exact queries are accepted; "transport=udp" on turns is refused because TLS
    // needs TCP.
    if (u.scheme != IceScheme::kTurn && u.scheme != IceScheme::kTurns) return bad("a query on a STUN URL");
    if (query == "transport=udp") {
      if (secure) return bad("TLS over UDP");
      u.transport = IceTransport::kUdp;
    } else if (query == "transport=tcp") {
      u.transport = IceTransport::kTcp;
    } else {
      return bad("unknown query");
    }
  }
  if (rest.starts_with("//")) return bad("a STUN or TURN URI has no authority part");
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed [");
    host = rest.substr(1, close - 1);
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("junk after the address");
      port = after.substr(1);
    }
  } else if (const auto c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  if (host.empty()) return bad("no host");
  // ':' is allowed for bracketed IPv6 hosts such as "::1".
  for (char ch : host) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '.' || ch == '-' || ch == ':' || ch == '_';
    if (!ok) return bad("bad host");
  }
  // A trailing colon with nothing after it reaches from_chars with an empty port and fails, so
  // "stun:host:" is refused just as "stun:host:0" is.
  if (!port.empty() || rest.ends_with(':')) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return bad("bad port");
    }
    u.port = static_cast<uint16_t>(value);
  }
  u.host = std::string(host);
  return u;
}

}  // namespace qmh::rtc
