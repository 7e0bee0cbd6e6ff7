/*
 * Decodes and encodes UTF-8 one code point at a time and builds string checks on the decoder.
 * DecodeRune accepts only shortest forms, rejects surrogates and values above U+10FFFF, and
 * reports each failure as (kRuneError, 1). A real U+FFFD therefore differs from an error by its
 * length of 3. ValidPrefix, ValidUTF8, RuneCount and TrimSpace all step through text with it.
 */
#include "core/utf8.h"

namespace qmh::core {

namespace {
bool Cont(unsigned char c) { return (c & 0xC0) == 0x80; }
constexpr std::pair<char32_t, std::size_t> kBad{kRuneError, 1};
}  // namespace

std::pair<char32_t, std::size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  char32_t r;
  char32_t min;
  // C2 is the lowest two-byte lead that is not overlong; F4 is the highest that can reach
  // U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;  // continuation byte, overlong lead (C0, C1) or beyond F4
  }
  if (s.size() < n) return kBad;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!Cont(b)) return kBad;
    r = r << 6 | (b & 0x3F);
  }
  // The min test rejects overlong longer forms: E0 9F BF decodes to 0x7FF, below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  return {r, n};
}

void AppendRune(std::string& out, char32_t r) {
  // Code points that cannot be encoded are written as U+FFFD, so the bytes appended always form
  // valid UTF-8.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | r >> 6);
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | r >> 12);
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | r >> 18);
    out += static_cast<char>(0x80 | (r >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (r >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string_view ValidPrefix(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto [r, n] = DecodeRune(s.substr(pos));
    // Only a length-1 error stops the loop; a real U+FFFD has length 3 and passes.
    if (r == kRuneError && n == 1) break;
    pos += n;
  }
  return s.substr(0, pos);
}

bool ValidUTF8(std::string_view s) { return ValidPrefix(s).size() == s.size(); }

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    // While s is nonempty, DecodeRune returns at least 1, so the loop ends.
    s.remove_prefix(DecodeRune(s).second);
    ++count;
  }
  return count;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto [r, n] = DecodeRune(s);
    if (!IsSpace(r)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto [r, n] = DecodeRune(s.substr(start));
    // If the decoded length falls short of the end, the last bytes are not one whole character,
    // and trimming stops.
    if (n != s.size() - start || !IsSpace(r)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace qmh::core
