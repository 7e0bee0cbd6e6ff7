/*
 * Implements the text-only rules for paths and names that phones send. These cover slash cleaning,
 * turning a phone path into a checked relative path, spotting the program's own and hidden names,
 * and the stricter rules for new names. DecodeRune steps through the UTF-8, and utf8proc supplies
 * the case mapping used for comparisons that ignore letter case.
 */
#include "filesrv/paths.h"

#include <utf8proc.h>

#include <array>
#include <vector>

#include "core/utf8.h"
#include "filesrv/errors.h"

namespace qmh::filesrv {

using core::DecodeRune;
using core::Error;
using core::Result;

std::string CleanSlashPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Unrooted paths keep leading ".." elements, so "../a" stays as it is; a rooted path drops
      // them, so "/../a" gives "/a".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
      }
      continue;
    }
    out.push_back(el);
  }
  if (out.empty()) return rooted ? "/" : ".";
  std::string r;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0 || rooted) r.push_back('/');
    r.append(out[k]);
  }
  return r;
}

std::string CleanRelText(std::string_view rel) {
  // The leading slash makes the cleaning treat the path as rooted, so ".." cannot climb;
  // "../../etc" becomes "/etc", and then "etc" once substr(1) drops the slash.
  std::string s(rel.size() + 1, '/');
  for (std::size_t i = 0; i < rel.size(); ++i) s[i + 1] = rel[i] == '\\' ? '/' : rel[i];
  std::string cleaned = CleanSlashPath(s).substr(1);
  if (cleaned == ".") cleaned.clear();
  return cleaned;
}

namespace {

bool hasControl(std::string_view s) {
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // Any code point below 0x20 counts, including NUL, tab and newline.
    if (r < 0x20) return true;
    s.remove_prefix(n);
  }
  return false;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::string> cleanRel(std::string_view rel) {
  std::string c = CleanRelText(rel);
  if (c == ".." || c.starts_with("../")) return ErrOutside;
  if (hasControl(c)) return ErrOutside;
  if (c.empty()) return c;
  // Each element is checked on its own, so an internal name anywhere in the path, as in
  // "x.qmhpart/y", is refused as not found rather than as outside.
  std::size_t i = 0;
  while (i <= c.size()) {
    std::size_t j = c.find('/', i);
    if (j == std::string::npos) j = c.size();
    if (internalName(std::string_view(c).substr(i, j - i))) return ErrNotFound;
    i = j + 1;
  }
  return c;
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    // A lone invalid byte at or above 0x80 is copied unchanged instead of being replaced by the
    // error rune's encoding, so the text keeps its original bytes.
    if (r == core::kRuneError && n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out.push_back(s[0]);
    } else {
      core::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    }
    s.remove_prefix(n);
  }
  return out;
}

bool internalName(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  const std::string l = lowerText(name);
  return l == ".quillmere-kosz" || l == ".qmh-items" || (l.size() >= 8 && endsWith(l, ".qmhpart"));
}

bool hasHiddenElement(std::string_view rel) {
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (hiddenName(rel.substr(i, j - i))) return true;
    i = j + 1;
  }
  return false;
}

namespace {

bool reservedDevice(std::string_view name) {
  // Only the part before the first dot counts, so "nul.tar.gz" checks "NUL"; trailing blanks of
  // that stem are dropped too, as in "lpt1 .log".
  std::string_view stem = name.substr(0, name.find('.'));
  std::string up;
  while (!stem.empty()) {
    auto [r, n] = DecodeRune(stem);
    core::AppendRune(up, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))));
    stem.remove_prefix(n);
  }
  while (!up.empty() && up.back() == ' ') up.pop_back();
  static const std::array<std::string_view, 5> fixed = {"CON", "PRN", "AUX", "NUL", "CONIN$"};
  for (auto f : fixed) {
    if (up == f) return true;
  }
  if (up == "CONOUT$") return true;
  for (std::string_view base : {"COM", "LPT"}) {
    if (!up.starts_with(base)) continue;
    std::string_view rest = std::string_view(up).substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    // Superscript digits one to three also make COM and LPT names reserved, while COM0 and COM10
    // are not.
    if (rest == "\u00B9" || rest == "\u00B2" || rest == "\u00B3") return true;
  }
  return false;
}

}  // namespace

bool validName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 240) return false;
  if (internalName(name)) return false;
  // A name starting with "." would be hidden from every listing and unreachable.
  if (hiddenName(name)) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  std::string_view s = name;
  while (!s.empty()) {
    auto [r, n] = DecodeRune(s);
    if (r < 0x20) return false;
    switch (r) {
      case U'\\': case U'/': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
        return false;
      default:
        break;
    }
    s.remove_prefix(n);
  }
  return !reservedDevice(name);
}

bool under(std::string_view root, std::string_view path) {
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (path == root) return true;
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

std::string extOf(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const auto sep = name.find_last_of("/\\");
  // A slash or backslash after the last dot means the dot belongs to a directory, as in
  // "dir.d/file".
  if (sep != std::string_view::npos && sep > dot) return "";
  return std::string(name.substr(dot + 1));
}

}  // namespace qmh::filesrv
