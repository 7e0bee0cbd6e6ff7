/*
 * Produces the index's matching forms of text. fold takes a byte-wise path for pure ASCII;
 * otherwise replaceLetters spells out the letters NFD leaves alone and re-encodes through
 * DecodeRune/AppendRune, utf8proc canonically decomposes the result, nonspacing marks are dropped
 * and each code point is lower-cased one to one. lower does only the one-to-one lower-casing, and
 * searchText turns path punctuation into spaces before folding, so fold is the single step every
 * stored or searched form passes through.
 */
#include "index/fold.h"

#include <utf8proc.h>

#include <vector>

#include "core/utf8.h"

namespace qmh::index {
namespace {

bool isAscii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Only A–Z change; every other byte, NUL included, is copied as it is.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Step 1 of folding: the letters that NFD leaves alone. Also makes the text valid UTF-8.
std::string replaceLetters(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    // r is the code point and n the bytes it took; per the tests an invalid or truncated byte
    // comes back as U+FFFD.
    auto [r, n] = core::DecodeRune(s);
    s.remove_prefix(n);
    switch (r) {
      case U'ł': case U'Ł': out += 'l'; break;
      case U'đ': case U'Đ': out += 'd'; break;
      case U'ø': case U'Ø': out += 'o'; break;
      // Two letters, so "Straße" matches "strasse"; capital ẞ is not listed and later only
      // lower-cases to ß.
      case U'ß': out += "ss"; break;
      case U'æ': case U'Æ': out += "ae"; break;
      case U'œ': case U'Œ': out += "oe"; break;
      case U'ı': out += 'i'; break;
      default: core::AppendRune(out, r);
    }
  }
  return out;
}

}  // namespace

std::string fold(std::string_view text) {
  // ASCII has nothing to decompose or strip, so lower-casing is the whole fold.
  if (isAscii(text)) return asciiLower(text);
  const std::string pre = replaceLetters(text);
  const auto* src = reinterpret_cast<const utf8proc_uint8_t*>(pre.data());
  const auto len = static_cast<utf8proc_ssize_t>(pre.size());
  // One slot per byte plus slack; when decomposition needs more, utf8proc_decompose returns the
  // count it needs, which is larger than the buffer, and the call is repeated once with exactly
  // that size.
  std::vector<utf8proc_int32_t> cps(pre.size() + 8);
  auto n = utf8proc_decompose(src, len, cps.data(), static_cast<utf8proc_ssize_t>(cps.size()), UTF8PROC_DECOMPOSE);
  if (n > static_cast<utf8proc_ssize_t>(cps.size())) {
    cps.resize(static_cast<std::size_t>(n));
    n = utf8proc_decompose(src, len, cps.data(), n, UTF8PROC_DECOMPOSE);
  }
  std::string out;
  out.reserve(pre.size());
  // A negative n is a utf8proc error code rather than a length.
  if (n < 0) {
    // Not expected after replaceLetters made the text valid; fold without NFD.
    for (std::string_view s = pre; !s.empty();) {
      auto [r, used] = core::DecodeRune(s);
      s.remove_prefix(used);
      if (utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_MN) continue;
      core::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
    return out;
  }
  for (utf8proc_ssize_t i = 0; i < n; ++i) {
    const utf8proc_int32_t cp = cps[static_cast<std::size_t>(i)];
    // After NFD accents are separate Mn code points, so "é" arrives as "e" plus U+0301 and only
    // "e" is kept; "İ" becomes "I" plus a dot, the dot is dropped and "I" lower-cases to "i".
    if (utf8proc_category(cp) == UTF8PROC_CATEGORY_MN) continue;
    core::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(cp)));
  }
  return out;
}

std::string lower(std::string_view text) {
  if (isAscii(text)) return asciiLower(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [r, n] = core::DecodeRune(text);
    text.remove_prefix(n);
    core::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
  }
  return out;
}

std::string searchText(std::string_view rel) {
  std::string s(rel);
  for (char& c : s) {
    // Backslash counts as well, so "a\b.txt" splits into "a b txt".
    if (c == '\\' || c == '/' || c == '_' || c == '-' || c == '.') c = ' ';
  }
  return fold(s);
}

}  // namespace qmh::index
