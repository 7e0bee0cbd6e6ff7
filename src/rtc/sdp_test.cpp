/*
 * Tests the SDP reader and writers. Each test builds a description from a browser-style session
 * header and data section, edits it with Replace and Crlf, and then checks either the parsed
 * fields or part of the error text. Output of WriteOffer and WriteAnswer is fed back through
 * ParseSdp, so the writers are checked through the reader; one test also checks the exact offer
 * text. Parameterised suites cover line ends, refused inputs, max-message-size values, DTLS roles
 * and trickled candidates, and the lambda given to each INSTANTIATE_TEST_SUITE_P turns a case's
 * name into its test name. The fixture strings are const, so tests only ever edit copies of them.
 */
#include "rtc/sdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qmh::rtc {
namespace {

// kFp256 has 32 colon-separated hex pairs, the length a sha-256 fingerprint needs. kFp1 has 20,
// the sha-1 length, so it is refused where sha-256 is named.
const std::string kFp256 =
    "1A:2B:3C:4D:5E:6F:70:81:92:A3:B4:C5:D6:E7:F8:09:1A:2B:3C:4D:5E:6F:70:81:92:A3:B4:C5:D6:E7:F8:09";
const std::string kFp1 = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";

// As a browser writes it, with LF line ends; tests switch to CRLF where it matters.
const std::string kSession =
    "v=0\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\n"
    "s=-\n"
    "t=0 0\n"
    "a=group:BUNDLE 0\n"
    "a=extmap-allow-mixed\n"
    "a=msid-semantic: WMS\n";
// Many cases edit this text by exact search, so changing a line here can make Replace miss and
// fail those tests. The last line keeps its LF so that the NoFinalLineEnd case can cut just that
// one character.
const std::string kDataSection =
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
    "c=IN IP4 0.0.0.0\n"
    "a=ice-ufrag:Xdzi\n"
    "a=ice-pwd:8Nl9AHNUpP1DfZbaXNUdXhPA\n"
    "a=ice-options:trickle\n"
    "a=fingerprint:sha-256 " + kFp256 + "\n"
    "a=setup:actpass\n"
    "a=mid:0\n"
    "a=sctp-port:5000\n"
    "a=max-message-size:262144\n";
// A single data section at index 0, whose mid "0" matches the session's a=group:BUNDLE 0 line.
const std::string kOffer = kSession + kDataSection;

// A candidate as a browser trickles it: no "a=" and no line end. Its ufrag matches the one in
// kDataSection.
const std::string kChromeCandidate =
    "candidate:3062130643 1 udp 2113937151 10.213.9.2 57842 typ host generation 0 ufrag Xdzi network-cost 999";

// Puts a CR before every LF, so "s=-\n" becomes "s=-\r\n". Text that already has CRLF would get
// "\r\r\n", so only LF-only text should be passed in.
std::string Crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// `s` with the first occurrence of `from` replaced by `to` (which must be there).
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // A search text that is missing fails the calling test here. Without this check the case would
  // quietly run on the unedited description and could pass for the wrong reason.
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The credentials are the shortest the parser takes: a 4-character ufrag and a 22-character pwd,
// where the UfragShort and PwdShort cases show 3 and 21 are refused. This lets answers built from
// them parse back. sessionId 77 shows up in the o= line that ExactText expects.
LocalDescription Local(DtlsSetup setup = DtlsSetup::kActpass) {
  LocalDescription l;
  l.iceUfrag = "LocU";
  l.icePwd = "localpasswordlocalpass";
  l.fingerprint = {"sha-256", kFp256};
  l.setup = setup;
  l.sctpPort = 5000;
  l.maxMessageSize = 262144;
  l.sessionId = 77;
  return l;
}

// Reads every field from the CRLF form. The mid "0" appears both as d->mid and as the mid of
// sections[0], and candidates is empty because kOffer carries no a=candidate lines.
TEST(ParseSdp, ChromiumOffer) {
  auto d = ParseSdp(Crlf(kOffer));
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->iceUfrag, "Xdzi");
  EXPECT_EQ(d->icePwd, "8Nl9AHNUpP1DfZbaXNUdXhPA");
  ASSERT_EQ(d->fingerprints.size(), 1u);
  EXPECT_EQ(d->fingerprints[0], (Fingerprint{"sha-256", kFp256}));
  EXPECT_EQ(d->setup, DtlsSetup::kActpass);
  EXPECT_EQ(d->mid, "0");
  EXPECT_EQ(d->sctpPort, 5000);
  EXPECT_EQ(d->maxMessageSize, 262144u);
  EXPECT_TRUE(d->candidates.empty());
  ASSERT_EQ(d->sections.size(), 1u);
  EXPECT_EQ(d->sections[0], (MediaSection{"application", "9", "UDP/DTLS/SCTP", "webrtc-datachannel", "0"}));
  EXPECT_EQ(d->dataSection, 0u);
}

// One line-end variant of kOffer; name becomes the test name.
struct LineEndCase {
  std::string name;
  std::string text;
};

class LineEndTest : public ::testing::TestWithParam<LineEndCase> {};

// icePwd sits mid-section and max-message-size is the very last line. Checking both shows a wrong
// split in the middle or at the end of the text.
TEST_P(LineEndTest, SameDescription) {
  auto d = ParseSdp(GetParam().text);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->icePwd, "8Nl9AHNUpP1DfZbaXNUdXhPA");
  EXPECT_EQ(d->maxMessageSize, 262144u);  // the last line, with or without its line end
  EXPECT_EQ(d->fingerprints.at(0).value, kFp256);
}

// Mixed changes only the s= line to CRLF, so a parser that picks one line-end style for the whole
// text would mis-split the other lines.
INSTANTIATE_TEST_SUITE_P(All, LineEndTest,
                         ::testing::Values(LineEndCase{"Crlf", Crlf(kOffer)}, LineEndCase{"Lf", kOffer},
                                           LineEndCase{"NoFinalLineEnd", kOffer.substr(0, kOffer.size() - 1)},
                                           LineEndCase{"Mixed", Replace(kOffer, "s=-\n", "s=-\r\n")}),
                         [](const auto& tp) { return tp.param.name; });

// The four attributes come before the first m= line and the data section has only a=mid, so every
// value must come from session level. The second parse appends lines after a=mid:0, which places
// them inside the data section.
TEST(ParseSdp, SessionLevelAttributesApplyWhereTheSectionHasNone) {
  std::string text = kSession +
                     "a=ice-ufrag:SessU\n"
                     "a=ice-pwd:sessionpasswordsession\n"
                     "a=fingerprint:sha-1 " + kFp1 + "\n"
                     "a=setup:passive\n"
                     "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"
                     "a=mid:0\n";
  auto d = ParseSdp(text);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->iceUfrag, "SessU");
  EXPECT_EQ(d->icePwd, "sessionpasswordsession");
  EXPECT_EQ(d->fingerprints, (std::vector<Fingerprint>{{"sha-1", kFp1}}));
  EXPECT_EQ(d->setup, DtlsSetup::kPassive);

  // The section's own values win.
  auto own = ParseSdp(text + "a=ice-ufrag:MedU\na=ice-pwd:mediapasswordmediapass\na=fingerprint:sha-256 " + kFp256 +
                      "\na=setup:active\n");
  ASSERT_TRUE(own.ok()) << own.error().text();
  EXPECT_EQ(own->iceUfrag, "MedU");
  EXPECT_EQ(own->icePwd, "mediapasswordmediapass");
  EXPECT_EQ(own->fingerprints, (std::vector<Fingerprint>{{"sha-256", kFp256}}));
  EXPECT_EQ(own->setup, DtlsSetup::kActive);
}

// The setup field defaults to actpass, so this only fails if the parser sets some other role when
// no a=setup is present.
TEST(ParseSdp, AbsentSetupReadsAsActpass) {
  auto d = ParseSdp(Replace(kOffer, "a=setup:actpass\n", ""));
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->setup, DtlsSetup::kActpass);
}

// One text ParseSdp must refuse, with a piece of the error text that pins down which check refused
// it.
struct BadCase {
  std::string name;
  std::string text;
  std::string expect;  // part of the error text
};

class BadSdpTest : public ::testing::TestWithParam<BadCase> {};

// Every refusal must begin with "sdp: ", as the header promises, as well as contain the case's
// expected text.
TEST_P(BadSdpTest, Refused) {
  auto d = ParseSdp(GetParam().text);
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().text().starts_with("sdp: ")) << d.error().text();
  EXPECT_NE(d.error().text().find(GetParam().expect), std::string::npos) << d.error().text();
}

// Each padding line is 113 bytes (12 + 100 + LF). The loop stops on the first size above
// kMaxSdpSize, which is somewhere from 65,537 to 65,649 bytes.
std::string Oversized() {
  std::string s = kOffer;
  while (s.size() <= kMaxSdpSize) s += "a=x-padding:" + std::string(100, 'p') + "\n";
  return s;
}

// A valid audio section and nothing else, so only the search for a data section can refuse it.
std::string WithAudioOnly() {
  return kSession +
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\n"
         "a=mid:0\n";
}

// Cutting the last three characters (":09") leaves 31 pairs, one short of sha-256.
const std::string kFp256Short = kFp256.substr(0, kFp256.size() - 3);  // 31 pairs

INSTANTIATE_TEST_SUITE_P(
    All, BadSdpTest,
    ::testing::Values(
        BadCase{"Empty", "", "v=0"},
        BadCase{"NoVersionFirst", Replace(kOffer, "v=0\n", ""), "v=0"},
        BadCase{"VersionOne", Replace(kOffer, "v=0", "v=1"), "v=0"},
        BadCase{"NotXEqualsValue", Replace(kOffer, "s=-", "s -"), "line 3 is not of the form"},
        BadCase{"UppercaseType", Replace(kOffer, "s=-", "S=-"), "line 3"},
        BadCase{"EmptyLineInside", Replace(kOffer, "s=-\n", "s=-\n\n"), "line 4"},
        BadCase{"LeadingBlank", Replace(kOffer, "a=mid:0", " a=mid:0"), "not of the form"},
        BadCase{"StrayCr", Replace(kOffer, "a=mid:0", "a=mid:0\rb=x"), "CR or NUL"},
        BadCase{"Nul", Replace(kOffer, "s=-", std::string("s=-\0", 4)), "CR or NUL"},
        BadCase{"Oversized", Oversized(), "limit"},
        BadCase{"MissingUfrag", Replace(kOffer, "a=ice-ufrag:Xdzi\n", ""), "missing a=ice-ufrag"},
        BadCase{"MissingPwd", Replace(kOffer, "a=ice-pwd:8Nl9AHNUpP1DfZbaXNUdXhPA\n", ""), "missing a=ice-pwd"},
        BadCase{"MissingFingerprint", Replace(kOffer, "a=fingerprint:sha-256 " + kFp256 + "\n", ""),
                "missing a=fingerprint"},
        BadCase{"MissingMid", Replace(kOffer, "a=mid:0\n", ""), "no a=mid"},
        BadCase{"MidNotToken", Replace(kOffer, "a=mid:0", "a=mid:a(b)"), "a=mid"},
        BadCase{"SetupHoldconn", Replace(kOffer, "actpass", "holdconn"), "holdconn"},
        BadCase{"SetupUnknown", Replace(kOffer, "actpass", "ACTIVE"), "a=setup"},
        BadCase{"UfragBadChar", Replace(kOffer, "ice-ufrag:Xdzi", "ice-ufrag:Xd-i"), "a=ice-ufrag"},
        BadCase{"UfragShort", Replace(kOffer, "ice-ufrag:Xdzi", "ice-ufrag:Xdz"), "a=ice-ufrag"},
        BadCase{"UfragLong", Replace(kOffer, "ice-ufrag:Xdzi", "ice-ufrag:" + std::string(257, 'u')), "a=ice-ufrag"},
        BadCase{"PwdShort", Replace(kOffer, "8Nl9AHNUpP1DfZbaXNUdXhPA", "8Nl9AHNUpP1DfZbaXNUdX"), "a=ice-pwd"},
        BadCase{"PwdBadChar", Replace(kOffer, "8Nl9AHNUpP1DfZbaXNUdXhPA", "8Nd1AEUJyO8VyXgiRDZiRj=Y"), "a=ice-pwd"},
        BadCase{"UfragTwice", Replace(kOffer, "a=ice-ufrag:Xdzi\n", "a=ice-ufrag:Xdzi\na=ice-ufrag:Other\n"),
                "given twice"},
        BadCase{"FingerprintShort", Replace(kOffer, kFp256, kFp256Short), "no usable a=fingerprint"},
        BadCase{"FingerprintLong", Replace(kOffer, kFp256, kFp256 + ":00"), "no usable a=fingerprint"},
        BadCase{"FingerprintNotHex", Replace(kOffer, kFp256, "G" + kFp256.substr(1)), "no usable a=fingerprint"},
        BadCase{"FingerprintNoColons", Replace(kOffer, kFp256, std::string(95, 'A')), "no usable a=fingerprint"},
        BadCase{"FingerprintSha1LengthForSha256", Replace(kOffer, kFp256, kFp1), "no usable a=fingerprint"},
        BadCase{"FingerprintMd5Only", Replace(kOffer, "sha-256 " + kFp256, "md5 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF"),
                "unsupported hash function"},
        // The section's own (unusable) fingerprint hides a good one at session level.
        BadCase{"OwnFingerprintHidesSession",
                Replace(Replace(kOffer, kFp256, kFp256Short), "t=0 0\n", "t=0 0\na=fingerprint:sha-256 " + kFp256 + "\n"),
                "no usable a=fingerprint"},
        BadCase{"NoDataSection", WithAudioOnly(), "no data channel section"},
        BadCase{"DataProtoWrong", Replace(kOffer, "UDP/DTLS/SCTP", "UDP/TLS/RTP/SAVPF"), "no data channel section"},
        BadCase{"LegacyWithoutSctpmap", Replace(kOffer, "DTLS/SCTP webrtc-datachannel", "DTLS/SCTP 5000"),
                "no data channel section"},
        BadCase{"DataRejected", Replace(kOffer, "m=application 9", "m=application 0"), "rejected (port 0)"},
        BadCase{"MediaLineShort", Replace(kOffer, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=application 9 UDP/DTLS/SCTP"),
                "m= needs"},
        BadCase{"MediaPortNotNumber", Replace(kOffer, "m=application 9", "m=application x"), "malformed m= line"},
        BadCase{"MediaPortTooBig", Replace(kOffer, "m=application 9", "m=application 65536"), "malformed m= line"},
        BadCase{"MediaDoubleSpace", Replace(kOffer, "m=application 9", "m=application  9"), "malformed m= line"},
        BadCase{"SctpPortZero", Replace(kOffer, "sctp-port:5000", "sctp-port:0"), "a=sctp-port"},
        BadCase{"SctpPortTooBig", Replace(kOffer, "sctp-port:5000", "sctp-port:65536"), "a=sctp-port"},
        BadCase{"SctpPortSigned", Replace(kOffer, "sctp-port:5000", "sctp-port:+5000"), "a=sctp-port"},
        BadCase{"MaxMessageSizeNegative", Replace(kOffer, "max-message-size:262144", "max-message-size:-1"),
                "a=max-message-size"},
        BadCase{"MaxMessageSizeOverflow",
                Replace(kOffer, "max-message-size:262144", "max-message-size:18446744073709551616"),
                "a=max-message-size"},
        BadCase{"CandidateNotAscii", kOffer + "a=candidate:1 1 udp 1 10.0.0.1 5000 typ host \xc3\xa9\n",
                "printable ASCII"},
        BadCase{"CandidateTooLong", kOffer + "a=candidate:" + std::string(1015, '1') + "\n", "longer than 1024"}),
    [](const auto& tp) { return tp.param.name; });

// The padding length is the room left minus 12 for "a=x-padding:" and 1 for the LF, so the text is
// exactly 65,536 bytes. Together with Oversized this pins the limit at size <= kMaxSdpSize.
TEST(ParseSdp, SizeLimitIsInclusive) {
  std::string s = kOffer;
  const std::string pad = "a=x-padding:";
  s += pad + std::string(kMaxSdpSize - s.size() - pad.size() - 1, 'p') + "\n";
  ASSERT_EQ(s.size(), kMaxSdpSize);
  EXPECT_TRUE(ParseSdp(s).ok());
}

// Of the four lines, two are kept, in their given order. The capitalised algorithm comes back as
// "sha-256", and the lowercase sha-1 hex comes back uppercase as kFp1. The md5 line and the short
// sha-256 line are dropped without an error.
TEST(ParseSdp, KeepsEveryUsableFingerprint) {
  const std::string lines = "a=fingerprint:SHA-256 " + kFp256 + "\n" +             // algorithm in capitals
                            "a=fingerprint:md5 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\n" +
                            "a=fingerprint:sha-256 " + kFp256Short + "\n" +          // wrong length
                            "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33\n";
  auto d = ParseSdp(Replace(kOffer, "a=fingerprint:sha-256 " + kFp256 + "\n", lines));
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->fingerprints, (std::vector<Fingerprint>{{"sha-256", kFp256}, {"sha-1", kFp1}}));
}

// For each algorithm the value is "AB" repeated with colons to the exact pair count, for example
// 20 pairs for sha-1 and 64 for sha-512. That value must parse, and the same value with one more
// ":AB" must be refused.
TEST(ParseSdp, FingerprintLengthPerAlgorithm) {
  for (auto [alg, pairs] : std::vector<std::pair<std::string, std::size_t>>{
           {"sha-1", 20}, {"sha-224", 28}, {"sha-256", 32}, {"sha-384", 48}, {"sha-512", 64}}) {
    std::string value;
    for (std::size_t i = 0; i < pairs; ++i) value += i == 0 ? "AB" : ":AB";
    auto ok = ParseSdp(Replace(kOffer, "sha-256 " + kFp256, alg + " " + value));
    EXPECT_TRUE(ok.ok()) << alg << ": " << ok.error().text();
    EXPECT_FALSE(ParseSdp(Replace(kOffer, "sha-256 " + kFp256, alg + " " + value + ":AB")).ok()) << alg;
  }
}

struct MaxSizeCase {
  std::string name;
  std::string line;  // replaces a=max-message-size:262144
  std::optional<uint64_t> want;
};

class MaxMessageSizeTest : public ::testing::TestWithParam<MaxSizeCase> {};

// An empty line in a case removes the attribute altogether, so the Absent case tests nullopt
// rather than a parsed value.
TEST_P(MaxMessageSizeTest, Read) {
  auto d = ParseSdp(Replace(kOffer, "a=max-message-size:262144\n", GetParam().line));
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->maxMessageSize, GetParam().want);
}

// Largest is 2^64 - 1, the top of uint64_t. ZeroMeansUnlimited must come back as 0, not as absent.
INSTANTIATE_TEST_SUITE_P(All, MaxMessageSizeTest,
                         ::testing::Values(MaxSizeCase{"Absent", "", std::nullopt},
                                           MaxSizeCase{"Present", "a=max-message-size:1073741823\n", 1073741823u},
                                           MaxSizeCase{"ZeroMeansUnlimited", "a=max-message-size:0\n", 0u},
                                           MaxSizeCase{"Largest", "a=max-message-size:18446744073709551615\n",
                                                       18446744073709551615u}),
                         [](const auto& tp) { return tp.param.name; });

// The older form: proto DTLS/SCTP, the fmt is the SCTP port, and a=sctpmap names that same port.
// It has no a=sctp-port or a=max-message-size line.
const std::string kLegacyData =
    "m=application 9 DTLS/SCTP 6000\n"
    "c=IN IP4 0.0.0.0\n"
    "a=ice-ufrag:Xdzi\n"
    "a=ice-pwd:8Nl9AHNUpP1DfZbaXNUdXhPA\n"
    "a=fingerprint:sha-256 " + kFp256 + "\n"
    "a=setup:actpass\n"
    "a=mid:data\n"
    "a=sctpmap:6000 webrtc-datachannel 1024\n";

// The port is read from the fmt and map (6000, not the default 5000). The trailing 1024 of the
// sctpmap line is not taken as a maximum message size.
TEST(ParseSdp, LegacySctpmapForm) {
  auto d = ParseSdp(kSession + kLegacyData);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->sctpPort, 6000);
  EXPECT_EQ(d->mid, "data");
  EXPECT_EQ(d->maxMessageSize, std::nullopt);
  // The map must name the fmt's port.
  EXPECT_FALSE(ParseSdp(kSession + Replace(kLegacyData, "sctpmap:6000", "sctpmap:5000")).ok());
}

// Each text's data section has mid "0", even when it is not first. AfterRejectedData skips a
// port-0 section, while BundleOnlyPortZero accepts one because it is bundle-only. FirstOfTwo takes
// the earlier of two usable sections, and the TCP/DTLS and plain DTLS protos are both accepted.
TEST(ParseSdp, DataSectionChoice) {
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 111 63\nc=IN IP4 0.0.0.0\na=mid:a\n";
  const std::string rejected = "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\na=mid:old\n";
  struct Case {
    std::string name, text;
    std::size_t want;
  };
  for (const Case& c : std::vector<Case>{
           {"AfterAudio", kSession + audio + kDataSection, 1},
           {"AfterRejectedData", kSession + rejected + kDataSection, 1},
           {"FirstOfTwo", kSession + kDataSection + Replace(kDataSection, "a=mid:0", "a=mid:1"), 0},
           {"BundleOnlyPortZero", kSession + Replace(kDataSection, "application 9", "application 0") + "a=bundle-only\n", 0},
           {"TcpProto", kSession + Replace(kDataSection, "UDP/DTLS", "TCP/DTLS"), 0},
           {"PlainDtlsProto", kSession + Replace(kDataSection, "UDP/DTLS", "DTLS"), 0},
       }) {
    auto d = ParseSdp(c.text);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().text();
    EXPECT_EQ(d->dataSection, c.want) << c.name;
    EXPECT_EQ(d->mid, "0") << c.name;
  }
}

// The audio section's candidate and the a=end-of-candidates line are both left out. In the second
// part, 70 candidates still parse, and only the first 64 (numbers 0 to 63) are kept.
TEST(ParseSdp, CandidatesOfTheDataSectionOnly) {
  std::string text = kSession + "m=audio 9 UDP/TLS/RTP/SAVPF 111\na=mid:a\na=candidate:9 1 udp 1 10.0.0.9 9 typ host\n" +
                     kDataSection + "a=candidate:1 1 udp 2113937151 10.0.0.1 5000 typ host\n" + "a=end-of-candidates\n";
  auto d = ParseSdp(text);
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->candidates, (std::vector<std::string>{"candidate:1 1 udp 2113937151 10.0.0.1 5000 typ host"}));

  std::string many = kOffer;
  for (int i = 0; i < 70; ++i) many += "a=candidate:" + std::to_string(i) + " 1 udp 1 10.0.0.1 5000 typ host\n";
  auto m = ParseSdp(many);
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_EQ(m->candidates.size(), kMaxCandidates);
  EXPECT_EQ(m->candidates.front(), "candidate:0 1 udp 1 10.0.0.1 5000 typ host");
  EXPECT_EQ(m->candidates.back(), "candidate:63 1 udp 1 10.0.0.1 5000 typ host");
}

// Local asks for passive, yet the offer says actpass. It also has no a=extmap-allow-mixed line,
// unlike kSession.
TEST(WriteOffer, ExactText) {
  EXPECT_EQ(WriteOffer(Local(DtlsSetup::kPassive)),
            "v=0\r\n"
            "o=- 77 2 IN IP4 127.0.0.1\r\n"
            "s=-\r\n"
            "t=0 0\r\n"
            "a=group:BUNDLE 0\r\n"
            "a=msid-semantic: WMS\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=ice-ufrag:LocU\r\n"
            "a=ice-pwd:localpasswordlocalpass\r\n"
            "a=ice-options:trickle\r\n"
            "a=fingerprint:sha-256 " + kFp256 + "\r\n"
            "a=setup:actpass\r\n"
            "a=mid:0\r\n"
            "a=sctp-port:5000\r\n"
            "a=max-message-size:262144\r\n");
}

// A maxMessageSize of 0 is written out and read back as 0, not as absent. sctpPort 5001 checks
// that the port is taken from local rather than the default.
TEST(WriteOffer, ParsesBack) {
  LocalDescription l = Local();
  l.sctpPort = 5001;
  l.maxMessageSize = 0;
  auto d = ParseSdp(WriteOffer(l));
  ASSERT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d->iceUfrag, l.iceUfrag);
  EXPECT_EQ(d->icePwd, l.icePwd);
  EXPECT_EQ(d->fingerprints, std::vector<Fingerprint>{l.fingerprint});
  EXPECT_EQ(d->setup, DtlsSetup::kActpass);
  EXPECT_EQ(d->mid, "0");
  EXPECT_EQ(d->sctpPort, 5001);
  EXPECT_EQ(d->maxMessageSize, 0u);
}

// The check that a=mid:a is followed directly by m=application means the audio section's a=rtpmap
// is not copied into the answer. Rejected sections keep their proto, fmt, c= line and mid, and the
// video section, which has no mid, gets none. The answer bundles only mid 1 and carries the local
// ufrag and fingerprint.
TEST(WriteAnswer, RejectsAudioAndBundlesOnlyTheDataSection) {
  const std::string text = Replace(kSession, "BUNDLE 0", "BUNDLE a 1") +
                           "m=audio 9 UDP/TLS/RTP/SAVPF 111 63 9\n"
                           "c=IN IP4 0.0.0.0\n"
                           "a=mid:a\n"
                           "a=rtpmap:111 opus/48000/2\n" +
                           Replace(kDataSection, "a=mid:0", "a=mid:1") +
                           "m=video 9 UDP/TLS/RTP/SAVPF 96\n"  // no a=mid
                           "c=IN IP4 0.0.0.0\n";
  auto offer = ParseSdp(Crlf(text));
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  const std::string answer = WriteAnswer(*offer, Local(DtlsSetup::kActive));
  EXPECT_NE(answer.find("\r\na=group:BUNDLE 1\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nm=audio 0 UDP/TLS/RTP/SAVPF 111 63 9\r\nc=IN IP4 0.0.0.0\r\na=mid:a\r\n"
                        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"),
            std::string::npos)
      << answer;
  EXPECT_TRUE(answer.ends_with("\r\nm=video 0 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\n")) << answer;

  auto back = ParseSdp(answer);
  ASSERT_TRUE(back.ok()) << back.error().text();
  ASSERT_EQ(back->sections.size(), 3u);
  EXPECT_EQ(back->dataSection, 1u);
  EXPECT_EQ(back->mid, "1");
  EXPECT_EQ(back->sections[0], (MediaSection{"audio", "0", "UDP/TLS/RTP/SAVPF", "111 63 9", "a"}));
  EXPECT_EQ(back->sections[2], (MediaSection{"video", "0", "UDP/TLS/RTP/SAVPF", "96", ""}));
  EXPECT_EQ(back->setup, DtlsSetup::kActive);
  EXPECT_EQ(back->iceUfrag, "LocU");
  EXPECT_EQ(back->fingerprints, std::vector<Fingerprint>{Local().fingerprint});
}

// An offer using the plain DTLS/SCTP proto gets the same proto in its answer, and that answer
// parses.
TEST(WriteAnswer, KeepsTheOfferedProto) {
  auto offer = ParseSdp(kSession + Replace(kDataSection, "UDP/DTLS/SCTP", "DTLS/SCTP"));
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  const std::string answer = WriteAnswer(*offer, Local(DtlsSetup::kActive));
  EXPECT_NE(answer.find("\r\nm=application 9 DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(ParseSdp(answer).ok());
}

// The answer keeps the legacy form but uses the local port, 5000, in both the fmt and the sctpmap,
// and it keeps the offer's 1024. The offer's mid "data" is echoed back.
TEST(WriteAnswer, LegacyOfferGetsALegacyAnswer) {
  auto offer = ParseSdp(kSession + kLegacyData);
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  LocalDescription l = Local(DtlsSetup::kActive);
  const std::string answer = WriteAnswer(*offer, l);
  EXPECT_NE(answer.find("\r\nm=application 9 DTLS/SCTP 5000\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\na=sctpmap:5000 webrtc-datachannel 1024\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("a=sctp-port"), std::string::npos) << answer;
  auto back = ParseSdp(answer);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->mid, "data");
  EXPECT_EQ(back->sctpPort, 5000);
  EXPECT_EQ(back->sections.at(0).fmt, "5000");
}

// offered is the a=setup value put into kOffer. local is passed to Local, and want is the role the
// answer must state.
struct SetupCase {
  std::string name;
  std::string offered;
  DtlsSetup local, want;
};

class AnswerSetupTest : public ::testing::TestWithParam<SetupCase> {};

TEST_P(AnswerSetupTest, RoleInTheAnswer) {
  const SetupCase& c = GetParam();
  auto offer = ParseSdp(Replace(kOffer, "a=setup:actpass", "a=setup:" + c.offered));
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  auto back = ParseSdp(WriteAnswer(*offer, Local(c.local)));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->setup, c.want);
}

// A local active or passive is used as given. A local actpass becomes AnswerSetup of the offered
// role: actpass gives active, active gives passive, and passive gives active.
INSTANTIATE_TEST_SUITE_P(
    All, AnswerSetupTest,
    ::testing::Values(SetupCase{"Active", "actpass", DtlsSetup::kActive, DtlsSetup::kActive},
                      SetupCase{"Passive", "actpass", DtlsSetup::kPassive, DtlsSetup::kPassive},
                      // actpass is not an answerer's role: the answer takes the one the offer leaves.
                      SetupCase{"ActpassToActpass", "actpass", DtlsSetup::kActpass, DtlsSetup::kActive},
                      SetupCase{"ActpassToActive", "active", DtlsSetup::kActpass, DtlsSetup::kPassive},
                      SetupCase{"ActpassToPassive", "passive", DtlsSetup::kActpass, DtlsSetup::kActive}),
    [](const auto& tp) { return tp.param.name; });

// The offer's candidate is not echoed into the answer. The local SCTP port 5002 and the
// 65,536-byte limit both come back from the answer.
TEST(WriteAnswer, ChromiumOfferRoundTrip) {
  auto offer = ParseSdp(Crlf(kOffer) + "a=candidate:1 1 udp 1 10.0.0.1 5000 typ host\r\n");
  ASSERT_TRUE(offer.ok()) << offer.error().text();
  LocalDescription l = Local(DtlsSetup::kPassive);
  l.sctpPort = 5002;
  l.maxMessageSize = 65536;
  auto back = ParseSdp(WriteAnswer(*offer, l));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->iceUfrag, l.iceUfrag);
  EXPECT_EQ(back->icePwd, l.icePwd);
  EXPECT_EQ(back->setup, DtlsSetup::kPassive);
  EXPECT_EQ(back->mid, "0");
  EXPECT_EQ(back->sctpPort, 5002);
  EXPECT_EQ(back->maxMessageSize, 65536u);
  EXPECT_TRUE(back->candidates.empty());  // ours are trickled
}

struct CandidateCase {
  std::string name;
  std::string in;
  bool ok;
};

class CandidateForAgentTest : public ::testing::TestWithParam<CandidateCase> {};

// An accepted value must come back as "a=" plus the input, and CandidateForSignal must turn that
// line back into the input unchanged.
TEST_P(CandidateForAgentTest, Checked) {
  auto line = CandidateForAgent(GetParam().in);
  ASSERT_EQ(line.ok(), GetParam().ok) << (line.ok() ? *line : line.error().text());
  if (line.ok()) {
    EXPECT_EQ(*line, "a=" + GetParam().in);
    EXPECT_EQ(CandidateForSignal(*line), GetParam().in);
  } else {
    EXPECT_TRUE(line.error().text().starts_with("sdp: "));
  }
}

// LongestAllowed is 10 + 1014 = 1024 bytes and TooLong is 1025. Tab, NUL, DEL, LF and UTF-8 bytes
// are outside printable ASCII. AlreadyPrefixed and OtherAttribute do not begin with "candidate:",
// and TrailingCrlf adds control characters at the end.
INSTANTIATE_TEST_SUITE_P(
    All, CandidateForAgentTest,
    ::testing::Values(CandidateCase{"Chromium", kChromeCandidate, true},
                      CandidateCase{"LongestAllowed", "candidate:" + std::string(1014, '1'), true},
                      CandidateCase{"TooLong", "candidate:" + std::string(1015, '1'), false},
                      CandidateCase{"Empty", "", false},
                      CandidateCase{"AlreadyPrefixed", "a=" + kChromeCandidate, false},
                      CandidateCase{"OtherAttribute", "end-of-candidates", false},
                      CandidateCase{"TrailingCrlf", kChromeCandidate + "\r\n", false},
                      CandidateCase{"EmbeddedLf", "candidate:1 1 udp 1 10.0.0.1 5000 typ host\na=x", false},
                      CandidateCase{"Tab", "candidate:1\t1 udp", false},
                      CandidateCase{"Nul", std::string("candidate:1\0", 12), false},
                      CandidateCase{"NotAscii", "candidate:1 1 udp 1 h\xc3\xa9st 5000 typ host", false},
                      CandidateCase{"Del", "candidate:1\x7f", false}),
    [](const auto& tp) { return tp.param.name; });

// A CRLF or LF at the end is stripped, and text without "a=" passes through unchanged. Only one
// leading "a=" is removed, so "a=a=x" gives "a=x".
TEST(CandidateForSignal, StripsPrefixAndLineEnd) {
  EXPECT_EQ(CandidateForSignal("a=" + kChromeCandidate + "\r\n"), kChromeCandidate);
  EXPECT_EQ(CandidateForSignal("a=" + kChromeCandidate + "\n"), kChromeCandidate);
  EXPECT_EQ(CandidateForSignal(kChromeCandidate), kChromeCandidate);
  EXPECT_EQ(CandidateForSignal("a=a=x"), "a=x");  // one prefix only
}

}  // namespace
}  // namespace qmh::rtc
