/*
 * Parses and checks the qmh-cloud command line. The kFlags table is the one list of options:
 * FindFlag serves it to core::ParseFlags, which needs to know whether a flag takes a value, and
 * UsageText prints it. ParseFlags hands each name and value to Set, which checks the value and
 * stores it in Options, or returns a non-empty error text. Once every flag has been read,
 * ParseOptions runs CheckTogether for the rules that involve more than one option. ParseListen
 * splits host and port and marks loopback addresses; Set, CheckTogether and main all call it.
 */
#include "options.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "core/flags.h"
#include "duration.h"

namespace qmh::clouddev {

namespace {

struct Flag {
  const char* name;
  core::FlagKind kind;
  const char* type;  // shown in the usage text after the name
  const char* help;
};

const Flag kFlags[] = {
    {"listen", core::FlagKind::kValue, "addr",
     "address to listen on: IPv4:PORT, [IPv6]:PORT or localhost:PORT; port 0 picks a free one "
     "(default \"127.0.0.1:8440\")"},
    {"public", core::FlagKind::kBool, "", "allow a -listen address that is not loopback"},
    {"state", core::FlagKind::kValue, "file",
     "keep accounts, sessions, devices, device tokens and links in this file across restarts: read at start "
     "when it exists, written on SIGTERM or SIGINT"},
    {"test-api", core::FlagKind::kBool, "", "enable the test-control roads under /test/ (loopback clients only)"},
    {"tls-cert", core::FlagKind::kValue, "file", "PEM certificate chain; serve HTTPS and WSS (needs -tls-key)"},
    {"tls-key", core::FlagKind::kValue, "file", "PEM private key of -tls-cert"},
    {"token-ttl", core::FlagKind::kValue, "duration", "lifetime of device tokens, e.g. 90s, 15m, 1h (default 15m0s)"},
    {"turn-secret", core::FlagKind::kValue, "secret", "shared secret of the TURN server's REST scheme (needs -turn-url)"},
    {"turn-url", core::FlagKind::kValue, "url", "TURN server URI handed out by GET /v1/turn (needs -turn-secret)"},
};

// This is a linear search over kFlags. A name that matches nothing gives null, which the lookup in
// ParseOptions turns into nullopt, so core::ParseFlags treats the flag as undefined.
const Flag* FindFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Returns an empty string on success and the refusal text otherwise. The tests show that this text
// ends up after "invalid value "v" for flag -name: ". A name that matches no branch falls through
// as a success.
std::string Set(Options& o, std::string_view name, std::string_view value) {
  const std::string v(value);
  if (name == "listen") {
    auto l = ParseListen(v);
    if (!l.ok()) return l.error().text();
    // The raw text is stored rather than the parsed result, because CheckTogether and main parse
    // it again.
    o.listen = v;
  } else if (name == "public") {
    // Only the exact text "true" sets the flag; any other value clears it.
    o.publicListen = v == "true";
  } else if (name == "state") {
    if (v.empty()) return "empty file name";
    o.stateFile = v;
  } else if (name == "test-api") {
    o.testAPI = v == "true";
  } else if (name == "tls-cert") {
    o.tlsCert = v;
  } else if (name == "tls-key") {
    o.tlsKey = v;
  } else if (name == "token-ttl") {
    auto d = ParseDuration(v);
    if (!d.ok()) return d.error().text();
    // ParseDuration accepts a sign, so "-1m" parses and has to be refused here. Zero is allowed.
    if (d->count() < 0) return "negative duration";
    o.tokenTTL = *d;
  } else if (name == "turn-secret") {
    o.turnSecret = v;
  } else if (name == "turn-url") {
    o.turnURL = v;
  }
  return "";
}

// What cannot be judged one option at a time.
std::string CheckTogether(const Options& o) {
  // Comparing the two empty() results with != is true when exactly one of the pair was given.
  if (o.tlsCert.empty() != o.tlsKey.empty()) return "-tls-cert and -tls-key go together";
  if (o.turnURL.empty() != o.turnSecret.empty()) return "-turn-url and -turn-secret go together";
  // The default listen address never passes through Set, so it is checked here, on the final
  // value.
  auto l = ParseListen(o.listen);
  if (!l.ok()) return l.error().text();
  if (!l->loopback && !o.publicListen) {
    return fmt::format("-listen {}: not a loopback address (add -public to allow it)", o.listen);
  }
  return "";
}

bool IsLoopback(int family, const void* addr) {
  if (family == AF_INET) return static_cast<const uint8_t*>(addr)[0] == 127;
  const auto* b = static_cast<const uint8_t*>(addr);
  static constexpr std::array<uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kV6Loopback.data(), 16) == 0) return true;
  return std::memcmp(b, kMapped.data(), 12) == 0 && b[12] == 127;
}

}  // namespace

core::Result<ListenAddr> ParseListen(std::string_view addr) {
  // The last colon is used as the split point, because a bracketed IPv6 host contains colons of
  // its own. For example, "[::1]:2" gives host "[::1]" and port "2".
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return core::Error::New(fmt::format("address {}: missing port", addr));
  std::string host(addr.substr(0, colon));
  const std::string_view port = addr.substr(colon + 1);
  // Digits only and at most 5 characters are checked before stoul, so stoul cannot throw here. A
  // value like "65536" still gets through those checks and is then refused by the upper bound.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535) {
    return core::Error::New(fmt::format("address {}: bad port", addr));
  }
  ListenAddr out;
  out.port = static_cast<uint16_t>(std::stoul(std::string(port)));
  // Both brackets must be present. For "[::1:2" the split gives the host "[::1", which has no
  // closing bracket; it then fails the IPv4 parse below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::array<uint8_t, 16> b{};
    if (inet_pton(AF_INET6, host.c_str(), b.data()) != 1) {
      return core::Error::New(fmt::format("address {}: bad IPv6 address", addr));
    }
    out.loopback = IsLoopback(AF_INET6, b.data());
  } else if (host.empty()) {
    // An empty host means every address, so it is stored as 0.0.0.0. loopback stays false.
    host = "0.0.0.0";
  } else if (host == "localhost") {
    // localhost is replaced by a literal address and no name lookup is done, so ListenAddr.host is
    // always numeric.
    host = "127.0.0.1";
    out.loopback = true;
  } else {
    std::array<uint8_t, 4> b{};
    if (inet_pton(AF_INET, host.c_str(), b.data()) != 1) {
      return core::Error::New(fmt::format("address {}: host must be an IP address or localhost", addr));
    }
    out.loopback = IsLoopback(AF_INET, b.data());
  }
  out.host = std::move(host);
  return out;
}

// The outcomes are checked in a fixed order: help, then a flag error, then a leftover argument
// (r.next is the index of the first argument not used as a flag), and only then CheckTogether. As
// a result, "-tls-cert c extra" reports the stray argument, not the missing key.
ParseOutcome ParseOptions(const std::vector<std::string>& args) {
  ParseOutcome out;
  const auto r = core::ParseFlags(
      args,
      [](std::string_view name) -> std::optional<core::FlagKind> {
        const Flag* f = FindFlag(name);
        if (f == nullptr) return std::nullopt;
        return f->kind;
      },
      [&out](std::string_view name, std::string_view value) { return Set(out.opt, name, value); });
  if (r.kind == core::FlagsOutcome::kHelp) {
    out.kind = ParseOutcome::kHelp;
  } else if (r.kind == core::FlagsOutcome::kBad) {
    out.kind = ParseOutcome::kBad;
    out.message = r.message;
  } else if (r.next < args.size()) {
    out.kind = ParseOutcome::kBad;
    out.message = "unexpected argument: " + args[r.next];
  } else if (std::string why = CheckTogether(out.opt); !why.empty()) {
    out.kind = ParseOutcome::kBad;
    out.message = std::move(why);
  }
  return out;
}

std::string UsageText() {
  std::string out = "Usage of qmh-cloud:\n";
  for (const auto& f : kFlags) {
    // The type and its leading space appear only when type is non-empty. This gives "-listen addr"
    // but a bare "-public".
    out += fmt::format("  -{}{}{}\n    \t{}\n", f.name, *f.type != '\0' ? " " : "", f.type, f.help);
  }
  // -help is not in kFlags, so its line is added by hand.
  out += "  -help\n    \tprint this text and exit\n";
  return out;
}

}  // namespace qmh::clouddev
