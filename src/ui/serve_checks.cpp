/*
 * Implements the pure checks behind `--serve`: whether listen addresses, peers and Host headers
 * are loopback, reading the token from a cookie or query string, where a redirect may point, and
 * validating socket calls and building their JSON replies and events. The file-local helpers do
 * the low-level work. inet_pton-based address tests, ASCII case folding, a digit test and
 * percent-decoding are combined by the exported functions. Nothing here keeps state, so any
 * function may be called from any connection thread in any order.
 */
#include "ui/serve_checks.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/uuid.h"

namespace qmh::ui {

namespace {

bool IsLoopbackV4(std::string_view text) {
  in_addr a{};
  const std::string s(text);
  // inet_pton accepts only the full dotted-quad form here, so names and partial forms such as
  // "127.1" return false instead of being treated as loopback.
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

bool IsLoopbackV6(std::string_view text) {
  in6_addr a{};
  const std::string s(text);
  if (::inet_pton(AF_INET6, s.c_str(), &a) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An empty string yields true; IsLoopbackHost relies on this to accept a Host header with no port.
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

core::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both hex digits must exist: "%4" at the end gives i+2 == size, so it is an error, while
      // "%41" decodes to 'A'.
      const int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return core::Error::New("zły znak % w zapytaniu");
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

core::Result<ListenAddress> ParseListen(std::string_view text) {
  std::string_view host = text, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return core::Error::New(fmt::format("adres nasłuchu {}: brak \"]\"", text));
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return core::Error::New(fmt::format("adres nasłuchu {}: zły port", text));
      port = rest.substr(1);
      if (port.empty()) return core::Error::New(fmt::format("adres nasłuchu {}: zły port", text));
    }
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return core::Error::New(fmt::format("adres nasłuchu {}: zły port", text));
  }
  ListenAddress out;
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // This rejects trailing junk, overflow and values above 65535, e.g. "70000"; "0" is accepted
    // and means any free port.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535 || !AllDigits(port)) {
      return core::Error::New(fmt::format("adres nasłuchu {}: zły port", text));
    }
    out.port = static_cast<uint16_t>(value);
  }
  if (host.empty() || AsciiEqualFold(host, "localhost")) {
    out.host = "127.0.0.1";
  } else if (IsLoopbackV4(host) || IsLoopbackV6(host)) {
    out.host = std::string(host);
  } else {
    return core::Error::New(fmt::format(
        "adres nasłuchu {}: dozwolone są tylko adresy pętli zwrotnej (127.0.0.0/8, ::1, localhost)", text));
  }
  return out;
}

bool IsLoopbackPeer(std::string_view address) { return IsLoopbackV4(address) || IsLoopbackV6(address); }

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = host, port;
  // A bracketed host must be IPv6 loopback, optionally followed by ":port"; an unbracketed host is
  // split at its first colon, so "::1" without brackets gives an empty name and is refused.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    if (!IsLoopbackV6(name)) return false;
  } else {
    if (const auto colon = host.find(':'); colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    if (!AsciiEqualFold(name, "localhost") && !IsLoopbackV4(name)) return false;
  }
  // The port may be empty ("localhost" or "localhost:") or up to five digits; its value is not
  // compared with 65535.
  return port.size() <= 5 && AllDigits(port);
}

std::optional<std::string> CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!pair.empty() && (pair.front() == ' ' || pair.front() == '\t')) pair.remove_prefix(1);
    while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.remove_suffix(1);
    const auto eq = pair.find('=');
    // Names match exactly, including letter case, and the first matching pair wins; a pair without
    // '=' is skipped.
    if (eq == std::string_view::npos || pair.substr(0, eq) != name) continue;
    std::string_view value = pair.substr(eq + 1);
    // Surrounding double quotes are dropped, so c="abc" yields abc; an empty value is returned as
    // "", not as nothing.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

bool SameSecret(std::string_view a, std::string_view b) {
  // The length is no secret: every token has the same one.
  if (a.size() != b.size() || a.empty()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

core::Result<std::map<std::string, std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty parts, as in "a=1&&b=2", are skipped; a part without '=' gets an empty value.
    if (part.empty()) continue;
    const auto eq = part.find('=');
    auto key = Unescape(part.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!key.ok()) return key.error();
    if (!value.ok()) return value.error();
    out[*key] = *value;
  }
  return out;
}

std::string_view RedirectTarget(std::string_view path) {
  for (std::string_view page : {"/index.html", "/toast.html"}) {
    // Only exact matches are returned, and they point into string literals, so the view stays
    // valid after the call.
    if (path == page) return page;
  }
  return "/";
}

core::Result<PageCall> ParsePageCall(std::string_view text) {
  auto j = core::ParseJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return core::Error::New("wywołanie strony nie jest obiektem");
  // A number the page can hold exactly: its reply is matched by it.
  constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 53) - 1;
  const auto id = j->find("id");
  // Negative, fractional and non-numeric ids are all refused here.
  if (id == j->end() || !id->is_number_unsigned() || id->get<std::uint64_t>() > kMaxId) {
    return core::Error::New("wywołanie strony bez numeru");
  }
  const auto method = j->find("method");
  if (method == j->end() || !method->is_string()) return core::Error::New("wywołanie strony bez metody");
  PageCall c;
  c.id = id->get<std::uint64_t>();
  c.method = method->get<std::string>();
  // Between 1 and 64 ASCII letters or digits: "GetPhones" passes, while "Get_Phones" fails on the
  // underscore.
  const bool name = !c.method.empty() && c.method.size() <= 64 &&
                    c.method.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
                        std::string::npos;
  if (!name) return core::Error::New("zła nazwa metody w wywołaniu strony");
  // Without "arg" the call keeps its default-constructed Json.
  if (const auto arg = j->find("arg"); arg != j->end()) c.arg = std::move(*arg);
  return c;
}

std::string PageReply(std::uint64_t id, const core::Result<core::Json>& r) {
  if (!r.ok()) return core::DumpJson(core::Json{{"id", id}, {"error", r.error().text()}});
  return core::DumpJson(core::Json{{"id", id}, {"result", *r}});
}

std::string PageEvent(const std::string& name, const core::Json& data) {
  return core::DumpJson(core::Json{{"name", name}, {"data", data}});
}

std::string NewToken() {
  std::array<unsigned char, 32> raw{};
  core::RandomBytes(raw.data(), raw.size());
  std::array<char, 65> hex{};
  // The output buffer has room for 64 hex digits plus the NUL that sodium_bin2hex writes; the raw
  // bytes are wiped once converted.
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  sodium_memzero(raw.data(), raw.size());
  return std::string(hex.data(), 64);
}

}  // namespace qmh::ui
