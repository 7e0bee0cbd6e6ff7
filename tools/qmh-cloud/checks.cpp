/*
 * Implements the shape checks on typed input. Address length is counted in bytes, while password
 * and name lengths are counted in code points via core::RuneCount. ValidEmail and CleanName both
 * run ValidUTF8 before HasControl, so the rune decoder only ever sees valid UTF-8. EmailKey lowers
 * ASCII letters only.
 */
#include "checks.h"

#include "core/utf8.h"

namespace qmh::clouddev {

namespace {

// ASCII whitespace, used only to trim the edges of names.
bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool HasControl(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = core::DecodeRune(s);
    // Refuses C0 controls (below 0x20, tab included), DEL and the C1 range 0x7f-0x9f, and the line
    // and paragraph separators U+2028 and U+2029.
    if (r < 0x20 || (r >= 0x7f && r < 0xa0) || r == 0x2028 || r == 0x2029) return true;
    s.remove_prefix(n);
  }
  return false;
}

}  // namespace

bool ValidEmail(std::string_view email) {
  if (email.empty() || email.size() > 254 || !core::ValidUTF8(email) || HasControl(email)) return false;
  const std::size_t at = email.find('@');
  // Requires exactly one "@", and not as the first character.
  if (at == std::string_view::npos || at == 0 || email.find('@', at + 1) != std::string_view::npos) return false;
  if (email.find(' ') != std::string_view::npos) return false;
  const std::string_view domain = email.substr(at + 1);
  // With no dot, "ala@" and "ala@localhost" fail here. The loop then walks the labels:
  // "example..com", ".example.com" and "example." each contain an empty label and fail at the
  // check below.
  if (domain.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = domain.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? domain.size() : dot;
    if (end == start) return false;  // empty label
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string EmailKey(std::string_view email) {
  std::string k(email);
  for (char& c : k) {
    // Only bytes 'A'-'Z' change. UTF-8 continuation and lead bytes are all at least 0x80, so
    // non-ASCII letters keep their case in the key.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

bool StrongPassword(std::string_view password) {
  // Ten "ą" are twenty bytes but ten code points, so they pass.
  return core::ValidUTF8(password) && core::RuneCount(password) >= 10;
}

std::optional<std::string> CleanName(std::string_view name) {
  while (!name.empty() && Blank(name.front())) name.remove_prefix(1);
  while (!name.empty() && Blank(name.back())) name.remove_suffix(1);
  // Trimming comes first, so surrounding blanks do not count toward the 40 code points. A tab
  // inside the name survives trimming and fails HasControl.
  if (name.empty() || !core::ValidUTF8(name) || HasControl(name) || core::RuneCount(name) > 40) return std::nullopt;
  return std::string(name);
}

}  // namespace qmh::clouddev
