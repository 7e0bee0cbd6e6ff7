#include "proto/qr.h"

#include <algorithm>

#include "proto/proto.h"

namespace qmh::proto {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )
bool ValidScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; });
}

// Characters a host may hold (registered names, IPv4, percent-encoded bytes); an IPv6
// literal is checked separately.
bool ValidHostChar(char c) {
  return IsAlpha(c) || IsDigit(c) || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool ValidPort(std::string_view p) { return std::all_of(p.begin(), p.end(), IsDigit); }

}  // namespace

std::string FormEscape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (char ch : value) {
    const auto b = static_cast<unsigned char>(ch);
    if (IsAlpha(ch) || IsDigit(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string QR::String() const {
  // Keys in ascending order: d, k, p, pk, s.
  std::string out = "qmh1://pair?";
  out += "d=" + FormEscape(DeviceID.String());
  out += "&k=" + FormEscape(B64(Secret));
  out += "&p=" + FormEscape(PairingID.String());
  out += "&pk=" + FormEscape(B64(PCSignPub));
  out += "&s=" + FormEscape(Origin);
  return out;
}

std::string ServiceOrigin(std::string_view url) {
  const std::string whole(url);
  const auto sep = url.find("://");
  if (sep == std::string_view::npos || !ValidScheme(url.substr(0, sep))) return whole;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information never belongs in an origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return whole;
    const std::string_view inside = authority.substr(1, close - 1);
    if (!std::all_of(inside.begin(), inside.end(), [](char c) {
          return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        })) {
      return whole;
    }
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return whole;
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || !ValidPort(port)) return whole;
  if (host[0] != '[' && !std::all_of(host.begin(), host.end(), ValidHostChar)) return whole;

  std::string out(url.substr(0, sep));
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  out += "://";
  out += host;
  if (!port.empty()) {
    out += ':';
    out += port;
  }
  return out;
}

}  // namespace qmh::proto
