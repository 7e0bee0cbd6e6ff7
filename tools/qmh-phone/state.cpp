/*
 * Keeps the phone simulator's identity and pairings in one JSON file. EncodeState seals both
 * private keys through a platform::Protector and writes everything else as plain JSON. DecodeState
 * reverses this, checking the version, the server, the device id, the exact key lengths and every
 * pairing before returning. Load and Save wrap the two with the file work: Load reads the whole
 * file and reports kNoState when it is missing, and Save encodes first and only then creates the
 * folder and writes. DefaultStatePath and NewProtector supply the path and protector that callers
 * can pass in.
 */
#include "state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs.h"

namespace qmh::phone {

const core::Error kNoState = core::Error::New("brak pliku stanu telefonu");

namespace {

// The only version DecodeState accepts; any other value is rejected.
constexpr int kVersion = 1;
// Lengths the unsealed keys must have exactly, matching the key layouts described in State.
constexpr std::size_t kSignPrivSize = 64;
constexpr std::size_t kDHPrivSize = 32;
constexpr std::size_t kPubSize = 32;

core::Error StateError(std::string_view why) { return core::Error::New(fmt::format("stan telefonu: {}", why)); }

core::Result<core::Bytes> Seal(platform::Protector& seal, const core::SecretBytes& secret) {
  return seal.Protect(secret.bytes());
}

// A missing or empty sealed value is reported by name before unsealing is tried, and an unseal
// failure is wrapped with the member's name. A result of the wrong length, say 48 bytes for
// "sign_priv_enc" instead of 64, is rejected, so the State never holds a key of the wrong size.
core::Result<core::SecretBytes> Unseal(platform::Protector& seal, const core::B64Bytes& sealed, const char* what,
                                       std::size_t size) {
  if (sealed.empty()) return StateError(fmt::format("brak \"{}\"", what));
  auto plain = seal.Unprotect(sealed.bytes);
  if (!plain.ok()) return core::Error::Wrap(fmt::format("stan telefonu: \"{}\"", what), plain.error());
  core::SecretBytes out(std::move(*plain));
  if (out.size() != size) return StateError(fmt::format("\"{}\": {} bajtów zamiast {}", what, out.size(), size));
  return out;
}

core::Json EncodePairing(const Pairing& p) {
  core::ObjectWriter w;
  w.field("computer_id", p.computerID)
      .field("link_id", p.linkID)
      .field("computer_name", p.computerName)
      .field("sign_pub", core::B64Bytes{p.computerSignPub})
      .field("dh_pub", core::B64Bytes{p.computerDHPub})
      .field("paired_at", p.pairedAt);
  return w.take();
}

core::Result<Pairing> DecodePairing(const core::Json& j) {
  if (!j.is_object()) return StateError("parowanie nie jest obiektem JSON");
  Pairing p;
  core::B64Bytes sign, dh;
  core::ObjectReader r(j);
  r.field("computer_id", p.computerID)
      .field("link_id", p.linkID)
      .field("computer_name", p.computerName)
      .field("sign_pub", sign)
      .field("dh_pub", dh)
      .field("paired_at", p.pairedAt);
  // The reader's error is checked once, after the whole chain of fields.
  if (!r.error().ok()) return core::Error::Wrap("stan telefonu: parowanie", r.error());
  // Both ids must be non-nil before the key lengths are even looked at.
  if (p.computerID.IsNil() || p.linkID.IsNil()) return StateError("parowanie bez komputera albo powiązania");
  // File commands encrypt to these keys: a damaged one must not get that far.
  if (sign.bytes.size() != kPubSize || dh.bytes.size() != kPubSize) {
    return StateError("parowanie z kluczem komputera innej długości niż 32 bajty");
  }
  p.computerSignPub = std::move(sign.bytes);
  p.computerDHPub = std::move(dh.bytes);
  return p;
}

// HOME is used only when it is an absolute path. Otherwise the password entry for the effective
// user is looked up, and an empty result means no usable home.
std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return h;
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may give -1 when it has no fixed limit, hence the 16384-byte fallback.
  std::string buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir != nullptr &&
      pw.pw_dir[0] == '/') {
    return pw.pw_dir;
  }
  return {};
}

}  // namespace

core::Bytes State::SignPub() const {
  if (signPriv.size() != kSignPrivSize) return {};
  // The public key is the second half of the 64-byte value, bytes 32 to 63, after the seed.
  return core::Bytes(signPriv.data() + 32, signPriv.data() + kSignPrivSize);
}

core::Bytes State::DHPub() const {
  if (dhPriv.size() != kDHPrivSize) return {};
  core::Bytes pub(crypto_scalarmult_BYTES);
  // The public key is derived from the private scalar on each call. A libsodium failure gives
  // empty bytes, the same as a key of the wrong length.
  if (sodium_init() < 0 || crypto_scalarmult_base(pub.data(), dhPriv.data()) != 0) return {};
  return pub;
}

// A pairing for a known computer replaces the old one in place, keeping its position, and a new
// computer is appended. Only computerID is compared, so a new link for the same computer
// overwrites the old link.
void State::AddPairing(Pairing p) {
  for (auto& old : pairings) {
    if (old.computerID == p.computerID) {
      old = std::move(p);
      return;
    }
  }
  pairings.push_back(std::move(p));
}

// Both keys are sealed before any JSON is built, so a sealing failure returns without a partial
// document.
core::Result<core::Json> EncodeState(const State& s, platform::Protector& seal) {
  auto sign = Seal(seal, s.signPriv);
  if (!sign.ok()) return core::Error::Wrap("stan telefonu: pieczętowanie klucza", sign.error());
  auto dh = Seal(seal, s.dhPriv);
  if (!dh.ok()) return core::Error::Wrap("stan telefonu: pieczętowanie klucza", dh.error());
  core::Json pairings = core::Json::array();
  for (const auto& p : s.pairings) pairings.push_back(EncodePairing(p));
  core::ObjectWriter w;
  w.field("version", kVersion)
      .field("server", s.server)
      .field("email", s.email)
      .field("device_id", s.deviceID)
      .field("name", s.name)
      .field("sign_priv_enc", core::B64Bytes{std::move(*sign)})
      .field("dh_priv_enc", core::B64Bytes{std::move(*dh)})
      .field("pairings", pairings);
  return w.take();
}

// The checks run in order: parsing, member types, version, server and device id, the two keys,
// then pairings. The first failure is returned, never a partly filled State.
core::Result<State> DecodeState(std::string_view text, platform::Protector& seal) {
  auto doc = core::ParseJson(text);
  if (!doc.ok()) return core::Error::Wrap("stan telefonu", doc.error());
  if (!doc->is_object()) return StateError("to nie jest obiekt JSON");
  State s;
  int version = 0;
  core::B64Bytes sign, dh;
  core::Json pairings = core::Json::array();
  core::ObjectReader r(*doc);
  r.field("version", version)
      .field("server", s.server)
      .field("email", s.email)
      .field("device_id", s.deviceID)
      .field("name", s.name)
      .field("sign_priv_enc", sign)
      .field("dh_priv_enc", dh)
      .field("pairings", pairings);
  if (!r.error().ok()) return core::Error::Wrap("stan telefonu", r.error());
  if (version != kVersion) return StateError(fmt::format("nieznana wersja {}", version));
  if (s.server.empty() || s.deviceID.IsNil()) return StateError("brak serwera albo identyfikatora urządzenia");
  auto signPriv = Unseal(seal, sign, "sign_priv_enc", kSignPrivSize);
  if (!signPriv.ok()) return signPriv.error();
  auto dhPriv = Unseal(seal, dh, "dh_priv_enc", kDHPrivSize);
  if (!dhPriv.ok()) return dhPriv.error();
  s.signPriv = std::move(*signPriv);
  s.dhPriv = std::move(*dhPriv);
  // Each pairing goes through DecodePairing, and the first bad one fails the whole state.
  if (!pairings.is_array()) return StateError("\"pairings\" nie jest listą");
  for (const auto& j : pairings) {
    auto p = DecodePairing(j);
    if (!p.ok()) return p.error();
    s.pairings.push_back(std::move(*p));
  }
  return s;
}

core::Result<State> Load(const std::string& path, platform::Protector& seal) {
  // O_CLOEXEC keeps the descriptor out of any child process started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file maps to kNoState; permission and other errors keep their errno.
    if (errno == ENOENT) return kNoState;
    return core::ErrnoError("open " + path, errno);
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; any other failure closes the descriptor before returning.
      if (errno == EINTR) continue;
      core::Error e = core::ErrnoError("read " + path, errno);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return DecodeState(text, seal);
}

core::Error Save(const std::string& path, const State& s, platform::Protector& seal) {
  // Encoding, sealing included, happens first, so a sealing failure leaves the folder and the old
  // file untouched.
  auto doc = EncodeState(s, seal);
  if (!doc.ok()) return doc.error();
  const std::string dir = platform::ParentDir(path);
  if (auto err = platform::MakeDirs(dir, 0700)) return err;
  return platform::WriteFileDurably(path, core::DumpJsonIndented(*doc) + "\n", 0600);
}

std::string DefaultStatePath() {
  std::string base;
  // XDG_STATE_HOME counts only when it is absolute; a relative or empty value falls back to the
  // home folder.
  if (const char* x = std::getenv("XDG_STATE_HOME"); x != nullptr && x[0] == '/') base = x;
  if (base.empty()) {
    const std::string home = HomeDir();
    if (home.empty()) return {};
    base = home + "/.local/state";
  }
  return base + "/quillmere-home/phone.json";
}

platform::KeyFileProtector NewProtector(const std::string& keyFile) {
  platform::KeyFileProtector::Options o;
  o.keyFile = keyFile.empty() ? platform::KeyFileProtector::DefaultKeyFile() : keyFile;
  // sizeof counts the terminating NUL, so one is subtracted and only the visible characters go
  // into the entropy.
  o.entropy.assign(kSealEntropy, kSealEntropy + sizeof(kSealEntropy) - 1);
  return platform::KeyFileProtector(std::move(o));
}

}  // namespace qmh::phone
