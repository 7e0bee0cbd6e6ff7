#include "proto/qr.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "proto/proto.h"

namespace qmh::proto {

namespace {

// ASCII ranges only, so the result does not depend on the locale.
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

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is not a hex digit.
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a broken escape fails.
std::optional<std::string> FormUnescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] != '%') {
      out += v[i];
    } else {
      // A '%' needs two characters after it: "%4" at the end fails, while "%41" passes (0 + 2 <
      // 3).
      if (i + 2 >= v.size()) return std::nullopt;
      const int hi = HexValue(v[i + 1]), lo = HexValue(v[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Escapes are decoded once, so "%2B" gives a plus sign, not a space.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    }
  }
  return out;
}

core::Error QRError(std::string_view why) { return core::Error::New(fmt::format("kod QR: {}", why)); }

core::Result<core::UUID> QRUUID(std::string_view key, const std::string& v) {
  // Only the hyphenated form: the braces and bare hex UUID::Parse also takes are no QR's.
  auto id = core::UUID::Parse(v);
  // Parse runs first, but the length check is what refuses the brace form (38 characters) and the
  // bare hex form (32).
  if (v.size() != 36 || !id.ok()) return QRError(fmt::format("\"{}\" nie jest identyfikatorem UUID", key));
  return id;
}

// Secrets are never quoted back: the text may be a genuine code with one bad character.
core::Result<core::Bytes> QRKey(std::string_view key, const std::string& v) {
  auto b = UnB64(v);
  // Valid Base64url of any size other than 32 bytes is refused too, and the message names only the
  // key.
  if (!b.ok() || b->size() != 32) {
    return QRError(fmt::format("\"{}\" nie jest 32 bajtami w Base64url", key));
  }
  return b;
}

}  // namespace

core::Result<QR> ParseQR(std::string_view text) {
  constexpr std::string_view kPrefix = "qmh1://pair?";
  // The prefix must match exactly, case included.
  if (text.substr(0, kPrefix.size()) != kPrefix) return QRError("to nie jest kod parowania (qmh1://pair?…)");
  constexpr std::array<std::string_view, 5> kKeys = {"d", "k", "p", "pk", "s"};
  // vals[i] holds the value for kKeys[i], so the indexes below follow the order d, k, p, pk, s.
  std::array<std::optional<std::string>, kKeys.size()> vals;
  std::string_view query = text.substr(kPrefix.size());
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // When no '&' is left, this pair is the last one and the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "&&" or a trailing '&', are skipped.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    auto key = FormUnescape(pair.substr(0, eq));
    // A key without '=' gets an empty value, which later counts as missing if the key is known.
    auto val = FormUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !val) return QRError("błędne kodowanie procentowe");
    const auto it = std::find(kKeys.begin(), kKeys.end(), *key);
    if (it == kKeys.end()) continue;  // room for keys of later versions
    auto& slot = vals[static_cast<std::size_t>(it - kKeys.begin())];
    // Any second occurrence is refused, even one with the same or an empty value. "d=&d=x" fails
    // here, because the first slot already holds an empty string.
    if (slot) return QRError(fmt::format("klucz \"{}\" powtórzony", *key));
    slot = std::move(*val);
  }
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    // An empty value is treated exactly like a missing key.
    if (!vals[i] || vals[i]->empty()) return QRError(fmt::format("brak klucza \"{}\"", kKeys[i]));
  }
  QR q;
  // The fields are checked in key order, so only the first bad one is reported.
  auto device = QRUUID("d", *vals[0]);
  if (!device.ok()) return device.error();
  auto secret = QRKey("k", *vals[1]);
  if (!secret.ok()) return secret.error();
  auto pairing = QRUUID("p", *vals[2]);
  if (!pairing.ok()) return pairing.error();
  auto pcKey = QRKey("pk", *vals[3]);
  if (!pcKey.ok()) return pcKey.error();
  q.DeviceID = *device;
  q.Secret = std::move(*secret);
  q.PairingID = *pairing;
  q.PCSignPub = std::move(*pcKey);
  // The s value is taken as decoded, with no check of its own.
  q.Origin = std::move(*vals[4]);
  return q;
}

std::string FormEscape(std::string_view value) {
  // Unreserved characters pass, and a space becomes '+'. Everything else, '+' included, becomes
  // '%' and two uppercase hex digits, so a plus sign cannot decode back as a space.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (char ch : value) {
    // The unsigned value keeps the shift right for bytes of 0x80 and above: 0xC3 gives "%C3".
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
  // UUID text and Base64url hold only unreserved characters, so FormEscape leaves them as they
  // are. In practice only the origin gets escaped, for example its ':' and '/' as %3A and %2F.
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
  // The authority ends at the first '/', '?' or '#'.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information never belongs in an origin.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    // "[]" (close at index 1) and an unclosed bracket both leave the URL unchanged.
    if (close == std::string_view::npos || close == 1) return whole;
    const std::string_view inside = authority.substr(1, close - 1);
    // A bracketed host may hold only hex digits, ':' and '.'. The brackets stay in the host that
    // is written out.
    if (!std::all_of(inside.begin(), inside.end(), [](char c) {
          return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        })) {
      return whole;
    }
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      // After ']' only ":port" may follow. Anything else returns the whole URL.
      if (rest[0] != ':') return whole;
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || !ValidPort(port)) return whole;
  if (host[0] != '[' && !std::all_of(host.begin(), host.end(), ValidHostChar)) return whole;

  // The port is copied as written, so a default port such as 443 stays in the origin.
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
