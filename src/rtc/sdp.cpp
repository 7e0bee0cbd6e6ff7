/*
 * Parses a session description into what a data-channel connection needs, and writes offers and
 * answers that carry one data section. ParseSdp splits the text into lines and records attributes
 * per level: session level until the first m= line, then per section. It picks the first
 * acceptable data section, in either the webrtc-datachannel form or the older sctpmap form, and
 * fills ICE credentials, fingerprints, DTLS role, mid, SCTP port, size limit and candidates from
 * it, falling back to session level where allowed. WriteOffer and WriteAnswer build
 * CRLF-terminated text, and the answer mirrors every offered section, rejecting all but the data
 * one with port 0.
 */
#include "rtc/sdp.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>

namespace qmh::rtc {

namespace {

// Prefixes every parse error with "sdp: "; fmt::format_string checks the format against its
// arguments at compile time.
template <class... Args>
core::Error Fail(fmt::format_string<Args...> f, Args&&... args) {
  return core::Error::New("sdp: " + fmt::format(f, std::forward<Args>(args)...));
}

// RFC 8866 token characters.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == 0x21 || (u >= 0x23 && u <= 0x27) || u == 0x2a || u == 0x2b || u == 0x2d || u == 0x2e ||
         (u >= 0x30 && u <= 0x39) || (u >= 0x41 && u <= 0x5a) || (u >= 0x5e && u <= 0x7e);
}

// An empty string is not a token.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// token *("/" token), as in "UDP/DTLS/SCTP".
bool IsProto(std::string_view s) {
  // Every slash-separated part must be a non-empty token, so "UDP//SCTP" and a trailing slash both
  // fail.
  for (;;) {
    const std::size_t slash = s.find('/');
    if (!IsToken(s.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    s.remove_prefix(slash + 1);
  }
}

// Letters, digits, '+' and '/' are the only characters accepted in ICE credentials.
bool IsIceChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// IsDigits first allows digits only, so signs, spaces and empty text fail; from_chars then reports
// values beyond the uint64 range, which yield nothing instead of wrapping.
std::optional<uint64_t> ParseDecimal(std::string_view s) {
  if (!IsDigits(s)) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// 1..65535.
std::optional<uint16_t> ParsePort(std::string_view s) {
  const auto v = ParseDecimal(s);
  if (!v || *v == 0 || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

// Splits on single spaces and keeps empty fields, so two spaces in a row produce an empty field
// that the token checks later reject; text without spaces gives one field.
std::vector<std::string_view> SplitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t sp = s.find(' ');
    out.push_back(s.substr(0, sp));
    if (sp == std::string_view::npos) return out;
    s.remove_prefix(sp + 1);
  }
}

struct Line {
  char type;
  std::string_view value;
  std::size_t number;
};

// Accepts LF or CRLF endings and keeps a last line that has no newline; empty input gives no
// lines. Every line, including an empty one between others, must be a lowercase letter and '=',
// while the value after them may be empty. Line numbers count from 1 for error messages.
core::Result<std::vector<Line>> SplitLines(std::string_view sdp) {
  if (sdp.size() > kMaxSdpSize) return Fail("description of {} bytes is over the {} byte limit", sdp.size(), kMaxSdpSize);
  std::vector<Line> lines;
  std::size_t number = 0;
  while (!sdp.empty()) {
    ++number;
    const std::size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[0] < 'a' || line[0] > 'z' || line[1] != '=') {
      return Fail("line {} is not of the form x=value", number);
    }
    // A stray CR or NUL would let a value end a line of whatever we write from it.
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      return Fail("line {} holds a CR or NUL byte", number);
    }
    lines.push_back({line[0], line.substr(2), number});
  }
  return lines;
}

// The attributes of one level (session or a media section) that matter here.
struct Attributes {
  std::optional<std::string_view> ufrag, pwd, setup, mid, sctpPort, maxMessageSize;
  std::vector<std::string_view> fingerprints, candidates, sctpmaps;
  bool bundleOnly = false;
};

// Splits name and value at the first colon; an attribute without a colon gets an empty value.
// Single-valued attributes may appear once per level, list attributes accumulate, and unknown
// names are ignored. A candidate is kept whole because CheckCandidate requires its "candidate:"
// prefix.
core::Error Record(Attributes& a, std::string_view attr, std::size_t number) {
  const std::size_t colon = attr.find(':');
  const std::string_view name = attr.substr(0, colon);
  const std::string_view value = colon == std::string_view::npos ? std::string_view() : attr.substr(colon + 1);
  std::optional<std::string_view>* single = nullptr;
  if (name == "ice-ufrag") {
    single = &a.ufrag;
  } else if (name == "ice-pwd") {
    single = &a.pwd;
  } else if (name == "setup") {
    single = &a.setup;
  } else if (name == "mid") {
    single = &a.mid;
  } else if (name == "sctp-port") {
    single = &a.sctpPort;
  } else if (name == "max-message-size") {
    single = &a.maxMessageSize;
  } else if (name == "fingerprint") {
    a.fingerprints.push_back(value);
  } else if (name == "candidate") {
    a.candidates.push_back(attr);  // kept whole: "candidate:…"
  } else if (name == "sctpmap") {
    a.sctpmaps.push_back(value);
  } else if (name == "bundle-only") {
    a.bundleOnly = true;
  }
  if (single != nullptr) {
    // Two values for one attribute would leave the meaning to whichever reader wins.
    if (single->has_value()) return Fail("line {}: a={} given twice", number, name);
    *single = value;
  }
  return {};
}

struct Section {
  MediaSection m;
  Attributes attrs;
};

// Needs at least four space-separated fields: a media token, a port with an optional "/count", a
// slash-separated proto, and one or more fmt tokens, which are joined back with single spaces.
// Port 0 is accepted here because it marks a rejected section. Example: "application 9
// UDP/DTLS/SCTP webrtc-datachannel" gives port "9" and fmt "webrtc-datachannel".
core::Result<MediaSection> ParseMediaLine(std::string_view value, std::size_t number) {
  const auto f = SplitSpaces(value);
  if (f.size() < 4) return Fail("line {}: m= needs media, port, proto and fmt", number);
  const std::string_view port = f[1];
  const std::size_t slash = port.find('/');
  const auto base = ParseDecimal(port.substr(0, slash));
  const bool portOk = base && *base <= 65535 && (slash == std::string_view::npos || IsDigits(port.substr(slash + 1)));
  if (!IsToken(f[0]) || !portOk || !IsProto(f[2])) return Fail("line {}: malformed m= line", number);
  MediaSection m{std::string(f[0]), std::string(port), std::string(f[2]), {}, {}};
  for (std::size_t i = 3; i < f.size(); ++i) {
    if (!IsToken(f[i])) return Fail("line {}: malformed m= line", number);
    if (i > 3) m.fmt += ' ';
    m.fmt.append(f[i]);
  }
  return m;
}

// Reads only the part before any '/', so "0/2" counts as zero.
bool PortIsZero(const MediaSection& m) {
  const auto v = ParseDecimal(std::string_view(m.port).substr(0, m.port.find('/')));
  return v && *v == 0;
}

enum class DataForm { kNone, kCurrent, kLegacy };

// Recognises application sections whose proto is SCTP over DTLS. In the legacy form, fmt is a port
// number, and an a=sctpmap must repeat that number and name webrtc-datachannel, as in fmt 5000
// with a=sctpmap:5000 webrtc-datachannel 1024.
DataForm FormOf(const Section& s) {
  const MediaSection& m = s.m;
  if (m.media != "application") return DataForm::kNone;
  if (m.proto != "UDP/DTLS/SCTP" && m.proto != "TCP/DTLS/SCTP" && m.proto != "DTLS/SCTP") return DataForm::kNone;
  if (m.fmt == "webrtc-datachannel") return DataForm::kCurrent;
  // The older form names the SCTP port as fmt and maps it with a=sctpmap.
  if (!ParsePort(m.fmt)) return DataForm::kNone;
  for (std::string_view map : s.attrs.sctpmaps) {
    const auto f = SplitSpaces(map);
    if ((f.size() == 2 || f.size() == 3) && f[0] == m.fmt && f[1] == "webrtc-datachannel") return DataForm::kLegacy;
  }
  return DataForm::kNone;
}

// Digest length in bytes for each hash name; zero marks one that is not supported.
std::size_t DigestSize(std::string_view algorithm) {
  if (algorithm == "sha-1") return 20;
  if (algorithm == "sha-224") return 28;
  if (algorithm == "sha-256") return 32;
  if (algorithm == "sha-384") return 48;
  if (algorithm == "sha-512") return 64;
  return 0;
}

// The reason a fingerprint is unusable, or none.
std::optional<std::string> ReadFingerprint(std::string_view value, Fingerprint& fp) {
  // The hash name is lowercased, and the value must be exactly n colon-separated hex pairs, stored
  // in uppercase. For sha-256 that is 32 pairs in 32*3-1 = 95 characters, with a colon at every
  // index where i % 3 == 2.
  const std::size_t sp = value.find(' ');
  if (sp == std::string_view::npos) return "no hash function";
  fp.algorithm.clear();
  for (char c : value.substr(0, sp)) fp.algorithm += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const std::size_t n = DigestSize(fp.algorithm);
  if (n == 0) return fmt::format("unsupported hash function \"{}\"", value.substr(0, sp));
  const std::string_view hex = value.substr(sp + 1);
  const std::string notPairs = fmt::format("{} value is not {} hex pairs", fp.algorithm, n);
  if (hex.size() != n * 3 - 1) return notPairs;
  fp.value.clear();
  fp.value.reserve(hex.size());
  for (std::size_t i = 0; i < hex.size(); ++i) {
    char c = hex[i];
    if (i % 3 == 2) {
      if (c != ':') return notPairs;
    } else if (c >= 'a' && c <= 'f') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return notPairs;
    }
    fp.value += c;
  }
  return std::nullopt;
}

// The section's own value takes precedence over the session's. FillData asks for 4 to 256
// characters for the ufrag and 22 to 256 for the password, using ICE characters only.
core::Result<std::string> IceCredential(std::string_view what, std::optional<std::string_view> own,
                                        std::optional<std::string_view> session, std::size_t minLen) {
  const auto v = own ? own : session;
  if (!v) return Fail("missing a={}", what);
  if (v->size() < minLen || v->size() > 256) return Fail("a={} must be {} to 256 characters", what, minLen);
  for (char c : *v) {
    if (!IsIceChar(c)) return Fail("a={} holds a character outside letters, digits, '+' and '/'", what);
  }
  return std::string(*v);
}

// holdconn gets its own error; any other unknown value fails as well.
core::Result<DtlsSetup> ParseSetup(std::string_view v) {
  if (v == "actpass") return DtlsSetup::kActpass;
  if (v == "active") return DtlsSetup::kActive;
  if (v == "passive") return DtlsSetup::kPassive;
  if (v == "holdconn") return Fail("a=setup:holdconn: the peer holds the connection back");
  return Fail("a=setup: unknown role");
}

// Bounds the length and requires the "candidate:" prefix and printable ASCII only, so no CR, LF or
// other control byte can reach a written a= line.
core::Error CheckCandidate(std::string_view cand) {
  if (cand.size() > kMaxCandidateSize) return Fail("candidate longer than {} bytes", kMaxCandidateSize);
  if (!cand.starts_with("candidate:")) return Fail("candidate does not begin with \"candidate:\"");
  for (char c : cand) {
    if (c < 0x20 || c > 0x7e) return Fail("candidate holds a byte outside printable ASCII");
  }
  return {};
}

// Reads the data section's values, falling back to the session level where allowed.
core::Error FillData(SessionDescription& d, const Section& data, DataForm form, const Attributes& session) {
  const Attributes& a = data.attrs;
  auto ufrag = IceCredential("ice-ufrag", a.ufrag, session.ufrag, 4);
  if (!ufrag) return ufrag.error();
  auto pwd = IceCredential("ice-pwd", a.pwd, session.pwd, 22);
  if (!pwd) return pwd.error();
  d.iceUfrag = std::move(*ufrag);
  d.icePwd = std::move(*pwd);

  // A section's own fingerprints replace the session's, even when none of them is usable.
  const auto& fps = a.fingerprints.empty() ? session.fingerprints : a.fingerprints;
  // Unusable fingerprints are skipped as long as one is usable; only when none is does the first
  // reason become the error.
  if (fps.empty()) return Fail("missing a=fingerprint");
  std::optional<std::string> firstBad;
  for (std::string_view v : fps) {
    Fingerprint fp;
    if (auto bad = ReadFingerprint(v, fp)) {
      if (!firstBad) firstBad = std::move(bad);
    } else {
      d.fingerprints.push_back(std::move(fp));
    }
  }
  if (d.fingerprints.empty()) return Fail("no usable a=fingerprint ({})", *firstBad);

  // Without a=setup at either level, d.setup keeps its default.
  if (const auto setup = a.setup ? a.setup : session.setup) {
    auto s = ParseSetup(*setup);
    if (!s) return s.error();
    d.setup = *s;
  }

  // WriteAnswer reuses this mid in its BUNDLE group and data section.
  if (!a.mid) return Fail("the data section has no a=mid");
  d.mid = std::string(*a.mid);

  // FormOf has already checked that fmt parses as a port, so the value is present. In the current
  // form, a missing a=sctp-port leaves the default port.
  if (form == DataForm::kLegacy) {
    d.sctpPort = *ParsePort(data.m.fmt);
  } else if (a.sctpPort) {
    const auto port = ParsePort(*a.sctpPort);
    if (!port) return Fail("a=sctp-port:{} is not a port number", *a.sctpPort);
    d.sctpPort = *port;
  }
  // Any decimal value is taken, including 0.
  if (a.maxMessageSize) {
    const auto size = ParseDecimal(*a.maxMessageSize);
    if (!size) return Fail("a=max-message-size:{} is not a decimal size", *a.maxMessageSize);
    d.maxMessageSize = *size;
  }

  // Every candidate is checked and one bad candidate fails the whole description, but only the
  // first kMaxCandidates are kept.
  for (std::string_view cand : a.candidates) {
    if (auto err = CheckCandidate(cand)) return err;
    if (d.candidates.size() < kMaxCandidates) d.candidates.emplace_back(cand);
  }
  return {};
}

// kActpass falls through to "actpass".
std::string_view SetupName(DtlsSetup s) {
  switch (s) {
    case DtlsSetup::kActive:
      return "active";
    case DtlsSetup::kPassive:
      return "passive";
    case DtlsSetup::kActpass:
      break;
  }
  return "actpass";
}

// Every written line ends in CRLF.
void Put(std::string& out, std::string_view line) {
  out.append(line);
  out.append("\r\n");
}

// The origin line carries the caller's session id with a fixed version and address, and the BUNDLE
// group names the data section's mid.
void PutHeader(std::string& out, uint64_t sessionId, std::string_view bundleMid) {
  Put(out, "v=0");
  Put(out, fmt::format("o=- {} 2 IN IP4 127.0.0.1", sessionId));
  Put(out, "s=-");
  Put(out, "t=0 0");
  Put(out, fmt::format("a=group:BUNDLE {}", bundleMid));
  Put(out, "a=msid-semantic: WMS");
}

// Everything after the m= line of our data section, up to the SCTP attributes.
void PutTransport(std::string& out, const LocalDescription& local, DtlsSetup setup, std::string_view mid) {
  Put(out, "c=IN IP4 0.0.0.0");
  Put(out, fmt::format("a=ice-ufrag:{}", local.iceUfrag));
  Put(out, fmt::format("a=ice-pwd:{}", local.icePwd));
  Put(out, "a=ice-options:trickle");
  Put(out, fmt::format("a=fingerprint:{} {}", local.fingerprint.algorithm, local.fingerprint.value));
  Put(out, fmt::format("a=setup:{}", SetupName(setup)));
  Put(out, fmt::format("a=mid:{}", mid));
}

// Streams announced in the older sctpmap form; SCTP's own handshake settles the number.
constexpr int kLegacyStreams = 1024;

}  // namespace

// The first pass sorts lines into session attributes and sections, failing on a malformed m= line
// or a repeated attribute; line types other than m= and a= are accepted unchecked. The second pass
// requires every mid to be a token and uses the first data section not rejected by port 0, where
// bundle-only sections count as accepted. Later data sections are ignored.
core::Result<SessionDescription> ParseSdp(std::string_view sdp) {
  auto lines = SplitLines(sdp);
  if (!lines) return lines.error();
  if (lines->empty() || (*lines)[0].type != 'v' || (*lines)[0].value != "0") {
    return Fail("the description must begin with v=0");
  }

  Attributes session;
  std::vector<Section> sections;
  for (const Line& l : *lines) {
    if (l.type == 'm') {
      auto m = ParseMediaLine(l.value, l.number);
      if (!m) return m.error();
      sections.push_back({std::move(*m), {}});
    } else if (l.type == 'a') {
      Attributes& level = sections.empty() ? session : sections.back().attrs;
      if (auto err = Record(level, l.value, l.number)) return err;
    }
  }

  SessionDescription d;
  std::optional<std::size_t> data;
  DataForm form = DataForm::kNone;
  bool rejectedData = false;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    Section& s = sections[i];
    if (s.attrs.mid) {
      if (!IsToken(*s.attrs.mid)) return Fail("a=mid:{} is not a token", *s.attrs.mid);
      s.m.mid = std::string(*s.attrs.mid);
    }
    const DataForm f = FormOf(s);
    // Mids of later sections are still checked and copied after the data section is found.
    if (data || f == DataForm::kNone) continue;
    // Port 0 rejects a section, unless it shares the transport of a bundle.
    if (PortIsZero(s.m) && !s.attrs.bundleOnly) {
      rejectedData = true;
      continue;
    }
    data = i;
    form = f;
  }
  if (!data) {
    if (rejectedData) return Fail("the data channel section is rejected (port 0)");
    return Fail("no data channel section");
  }
  if (auto err = FillData(d, sections[*data], form, session)) return err;
  // dataSection indexes d.sections, which keeps every section in order so the answer can mirror
  // them.
  d.dataSection = *data;
  d.sections.reserve(sections.size());
  for (Section& s : sections) d.sections.push_back(std::move(s.m));
  return d;
}

// Offers one data section with mid 0 and role actpass, along with the local SCTP port and message
// limit.
std::string WriteOffer(const LocalDescription& local) {
  std::string out;
  PutHeader(out, local.sessionId, "0");
  Put(out, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  PutTransport(out, local, DtlsSetup::kActpass, "0");
  Put(out, fmt::format("a=sctp-port:{}", local.sctpPort));
  Put(out, fmt::format("a=max-message-size:{}", local.maxMessageSize));
  return out;
}

// An offer of active makes this side passive; actpass or passive makes it active.
DtlsSetup AnswerSetup(DtlsSetup offered) {
  return offered == DtlsSetup::kActive ? DtlsSetup::kPassive : DtlsSetup::kActive;
}

// A local actpass role is resolved against the offer, while a fixed role is used as given. The
// data section copies the offer's proto and form: a legacy offer gets the port as fmt with
// a=sctpmap, and a current one gets a=sctp-port. Every other section is repeated with port 0, its
// media, proto and fmt, and its mid, which rejects it.
std::string WriteAnswer(const SessionDescription& offer, const LocalDescription& local) {
  const DtlsSetup setup = local.setup == DtlsSetup::kActpass ? AnswerSetup(offer.setup) : local.setup;
  const std::string_view mid = offer.mid.empty() ? std::string_view("0") : std::string_view(offer.mid);
  std::string out;
  PutHeader(out, local.sessionId, mid);

  auto putData = [&](const MediaSection* m) {
    const std::string_view proto = m != nullptr ? std::string_view(m->proto) : "UDP/DTLS/SCTP";
    const bool legacy = m != nullptr && m->fmt != "webrtc-datachannel";
    if (legacy) {
      Put(out, fmt::format("m=application 9 {} {}", proto, local.sctpPort));
    } else {
      Put(out, fmt::format("m=application 9 {} webrtc-datachannel", proto));
    }
    PutTransport(out, local, setup, mid);
    if (legacy) {
      Put(out, fmt::format("a=sctpmap:{} webrtc-datachannel {}", local.sctpPort, kLegacyStreams));
    } else {
      Put(out, fmt::format("a=sctp-port:{}", local.sctpPort));
    }
    Put(out, fmt::format("a=max-message-size:{}", local.maxMessageSize));
  };

  if (offer.dataSection >= offer.sections.size()) {
    // Not a parsed offer; answer its data channel alone.
    putData(nullptr);
    return out;
  }
  for (std::size_t i = 0; i < offer.sections.size(); ++i) {
    const MediaSection& m = offer.sections[i];
    if (i == offer.dataSection) {
      putData(&m);
      continue;
    }
    Put(out, fmt::format("m={} 0 {} {}", m.media, m.proto, m.fmt));
    Put(out, "c=IN IP4 0.0.0.0");
    if (!m.mid.empty()) Put(out, fmt::format("a=mid:{}", m.mid));
  }
  return out;
}

// Validates a signalled candidate and prefixes it with "a=", so "candidate:1 1 udp …" becomes
// "a=candidate:1 1 udp …".
core::Result<std::string> CandidateForAgent(std::string_view cand) {
  if (auto err = CheckCandidate(cand)) return err;
  std::string line = "a=";
  line.append(cand);
  return line;
}

// The reverse conversion drops a leading "a=" and any trailing CR and LF, with no further checks.
std::string CandidateForSignal(std::string_view agentLine) {
  if (agentLine.starts_with("a=")) agentLine.remove_prefix(2);
  while (!agentLine.empty() && (agentLine.back() == '\r' || agentLine.back() == '\n')) agentLine.remove_suffix(1);
  return std::string(agentLine);
}

}  // namespace qmh::rtc
