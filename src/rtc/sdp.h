// Session descriptions for a data-channel-only peer connection: reading a browser's
// offer or answer, and writing ours. Only what ICE, DTLS and SCTP need is read; audio
// and video sections are kept just far enough to reject them in an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qmh::rtc {

enum class DtlsSetup { kActpass, kActive, kPassive };

struct Fingerprint {
  std::string algorithm;  // lowercase, e.g. "sha-256"
  std::string value;      // uppercase hex pairs joined by ':'
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// One m= line as written: the fmt list is joined by single spaces.
struct MediaSection {
  std::string media;
  std::string port;   // digits, possibly "port/count"
  std::string proto;
  std::string fmt;
  std::string mid;    // empty when the section has no a=mid
  friend bool operator==(const MediaSection&, const MediaSection&) = default;
};

struct SessionDescription {
  std::string iceUfrag, icePwd;
  std::vector<Fingerprint> fingerprints;  // never empty after a successful parse
  // Absent a=setup reads as actpass, which leaves the choice to the answerer.
  DtlsSetup setup = DtlsSetup::kActpass;
  std::string mid;  // of the data section
  uint16_t sctpPort = 5000;
  // Absent: the peer accepts 65,536 bytes. 0: the peer takes messages of any size.
  std::optional<uint64_t> maxMessageSize;
  // "candidate:…" values of the data section (without "a="); the first 64 are kept.
  std::vector<std::string> candidates;
  std::vector<MediaSection> sections;  // every m= section in order
  std::size_t dataSection = 0;         // index of the data-channel section in `sections`
};

inline constexpr std::size_t kMaxSdpSize = 64 * 1024;
inline constexpr std::size_t kMaxCandidates = 64;
inline constexpr std::size_t kMaxCandidateSize = 1024;

// Parses an offer or answer (CRLF or LF line ends). The data section is the first
// application section carrying webrtc-datachannel (or the older sctpmap form) whose
// port is not 0, unless it is marked bundle-only. ICE credentials, fingerprints and
// setup given at session level apply to it unless it has its own. Errors begin "sdp: ".
core::Result<SessionDescription> ParseSdp(std::string_view sdp);

struct LocalDescription {
  std::string iceUfrag, icePwd;
  Fingerprint fingerprint;
  DtlsSetup setup = DtlsSetup::kActpass;
  uint16_t sctpPort = 5000;
  uint64_t maxMessageSize = 262144;  // 0: no limit
  uint64_t sessionId = 0;
};

// An offer with a single data section, mid "0", setup actpass (local.setup is not used).
std::string WriteOffer(const LocalDescription& local);

// The role an answerer takes against an offer's setup: active for actpass, otherwise
// the opposite of the offerer's.
DtlsSetup AnswerSetup(DtlsSetup offered);

// An answer to `offer`: the data section accepted with local.setup (actpass is not valid
// in an answer and is replaced by AnswerSetup(offer.setup)), every other section
// rejected with port 0, sections in the offer's order.
std::string WriteAnswer(const SessionDescription& offer, const LocalDescription& local);

// A trickled candidate from the peer ("candidate:…", printable ASCII, at most 1024
// bytes) as the attribute line the ICE agent parses: "a=candidate:…".
core::Result<std::string> CandidateForAgent(std::string_view cand);

// A candidate line from the ICE agent as the peer expects it: no "a=", no line end.
std::string CandidateForSignal(std::string_view agentLine);

}  // namespace qmh::rtc
