/*
 * Encodes bytes as Base64 in two forms and decodes them back: the standard alphabet with padding,
 * and the URL alphabet without padding and with strict leftover bits. Both decoders trim or check
 * their input and then share one symbol decoder driven by a 256-entry lookup table per alphabet.
 * B64Bytes converts to and from JSON as padded standard text, turning decode failures into
 * exceptions.
 */
#include "core/base64.h"

#include <array>
#include <stdexcept>

namespace qmh::core {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<int8_t, 256>;

// Maps each byte value to its symbol's index, and every byte outside the alphabet to -1, which the
// decoder treats as an invalid character.
constexpr Table MakeTable(const char* alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr Table kStdTable = MakeTable(kStd);
constexpr Table kUrlTable = MakeTable(kUrl);

std::string Encode(const uint8_t* p, std::size_t n, const char* alphabet, bool pad) {
  std::string out;
  // Four symbols per started group of three bytes: for n = 4 this reserves (4+2)/3·4 = 8.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = n - i;
  // One leftover byte fills 8 of 12 bits, so two symbols are emitted and padding adds two '='.
  if (rest == 1) {
    const uint32_t v = uint32_t(p[i]) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Decodes unpadded symbols; a final group of 2 or 3 symbols gives 1 or 2 bytes.
// `strictBits` rejects non-zero bits left over in the last symbol.
Result<Bytes> DecodeSymbols(std::string_view s, const Table& table, bool strictBits) {
  // A group of one symbol carries only 6 bits, less than a byte, so this length can never be
  // valid.
  if (s.size() % 4 == 1) return Error::New("base64: invalid length");
  Bytes out;
  out.reserve(s.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    const int v = table[static_cast<uint8_t>(c)];
    if (v < 0) return Error::New("base64: invalid character");
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    // Each full byte is emitted once 8 bits are held; masking keeps just the unused low bits. For
    // example, 3 symbols give 18 bits, 2 bytes and 2 leftover bits.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Only the leftover bits remain in acc here, so a non-zero value means the last symbol had bits
  // set beyond the data.
  if (strictBits && acc != 0) return Error::New("base64: non-zero trailing bits");
  return out;
}

}  // namespace

std::string StdB64Encode(const uint8_t* data, std::size_t n) { return Encode(data, n, kStd, true); }

Result<Bytes> StdB64Decode(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  // The length is checked after line breaks are stripped, so padding split across lines still
  // counts.
  if (s.size() % 4 != 0) return Error::New("base64: invalid length");
  std::size_t pad = 0;
  while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  s.resize(s.size() - pad);
  // Any '=' left is in the middle (or a third pad character): the table rejects it.
  return DecodeSymbols(s, kStdTable, false);
}

std::string B64UrlEncode(const uint8_t* data, std::size_t n) { return Encode(data, n, kUrl, false); }

Result<Bytes> B64UrlDecode(std::string_view text) { return DecodeSymbols(text, kUrlTable, true); }

void to_json(nlohmann::json& j, const B64Bytes& b) { j = StdB64Encode(b.bytes); }
void to_json(nlohmann::ordered_json& j, const B64Bytes& b) { j = StdB64Encode(b.bytes); }

namespace {
// JSON conversions report bad text by throwing; ObjectReader turns that into an error.
Bytes bytesOrThrow(const std::string& text) {
  auto r = StdB64Decode(text);
  if (!r.ok()) throw std::invalid_argument(r.error().text());
  // Moves the bytes out of the result instead of copying them.
  return std::move(r).value();
}
}  // namespace

// get_ref throws for a JSON value that is not a string, so non-string input also ends in an
// exception.
void from_json(const nlohmann::json& j, B64Bytes& b) { b.bytes = bytesOrThrow(j.get_ref<const std::string&>()); }
void from_json(const nlohmann::ordered_json& j, B64Bytes& b) {
  b.bytes = bytesOrThrow(j.get_ref<const std::string&>());
}

}  // namespace qmh::core
