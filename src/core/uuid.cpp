/*
 * Generates, parses, prints and hashes 16-byte UUIDs. New fills the bytes through RandomBytes and
 * then sets the version and variant bits. Parse strips a URN prefix or braces, so 36 or 32 hex
 * characters remain, then reads them as byte pairs. String writes the lower-case dashed form, and
 * JSON conversion goes through String and Parse, with parse errors thrown.
 */
#include "core/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qmh::core {

// getrandom may return fewer bytes than asked, so the pointer and count advance until n reaches 0;
// EINTR is retried and any other error aborts.
void RandomBytes(void* out, std::size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
      std::abort();
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

UUID UUID::New() {
  UUID u;
  RandomBytes(u.bytes.data(), u.bytes.size());
  // The high nibble of byte 6 becomes 4, the version.
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the variant.
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);
  return u;
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dashes of the canonical form sit before these byte indexes.
bool DashBefore(std::size_t byte) { return byte == 4 || byte == 6 || byte == 8 || byte == 10; }

}  // namespace

Result<UUID> UUID::Parse(std::string_view text) {
  std::string_view s = text;
  bool dashed = true;
  // 45 is the 9-character prefix plus 36; the prefix must be all lower or all upper case.
  if (s.size() == 36 + 9 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) {
    s.remove_prefix(9);
  } else if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  } else if (s.size() == 32) {
    dashed = false;
  } else if (s.size() != 36) {
    // After these branches s holds 36 characters with dashes or 32 without, so every index read
    // below stays in range.
    return Error::New("uuid: invalid length");
  }
  UUID u;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Dashes go at text positions 8, 13, 18 and 23, the 8-4-4-4-12 layout.
    if (dashed && DashBefore(i)) {
      if (s[pos] != '-') return Error::New("uuid: invalid format");
      ++pos;
    }
    const int hi = HexVal(s[pos]);
    const int lo = HexVal(s[pos + 1]);
    if (hi < 0 || lo < 0) return Error::New("uuid: invalid character");
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

bool UUID::IsNil() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string UUID::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (DashBefore(i)) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

void to_json(nlohmann::json& j, const UUID& u) { j = u.String(); }
void to_json(nlohmann::ordered_json& j, const UUID& u) { j = u.String(); }

namespace {
// JSON conversions report bad text by throwing; ObjectReader turns that into an error.
UUID uuidOrThrow(const std::string& text) {
  auto r = UUID::Parse(text);
  if (!r.ok()) throw std::invalid_argument(r.error().text());
  return *r;
}
}  // namespace

void from_json(const nlohmann::json& j, UUID& u) { u = uuidOrThrow(j.get_ref<const std::string&>()); }
void from_json(const nlohmann::ordered_json& j, UUID& u) { u = uuidOrThrow(j.get_ref<const std::string&>()); }

}  // namespace qmh::core

std::size_t std::hash<qmh::core::UUID>::operator()(const qmh::core::UUID& u) const noexcept {
  uint64_t a, b;
  // memcpy reads each half without alignment needs; the integer values follow the host's byte
  // order.
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  // Mix both halves so UUIDs that differ only in one half still spread.
  uint64_t h = a ^ (b * 0x9e3779b97f4a7c15ULL);
  // Folds the high 32 bits down so they still count when size_t is 32 bits.
  h ^= h >> 32;
  return static_cast<std::size_t>(h);
}
