/*
 * Parses settings text into a key-to-value map. The file is read whole and split on newlines, and
 * each line is trimmed of blanks. Comments, blank lines and lines without '=' are skipped, and
 * both key and value are trimmed. Load picks the path from QMH_SETTINGS when it is non-empty; a
 * file that cannot be opened yields empty settings.
 */
#include "platform/settings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qmh::platform {
namespace {

// Newline is absent because Parse has already split on it; including \r strips the CR of CRLF
// lines.
constexpr std::string_view kBlanks = " \t\r\v\f";

std::string_view Trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  // An all-blank line becomes empty, so the caller skips it.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string Settings::DefaultPath() { return "/etc/quillmere-home/settings"; }

Settings Settings::Load() {
  const char* env = std::getenv("QMH_SETTINGS");
  return LoadFile(env != nullptr && *env != '\0' ? std::string(env) : DefaultPath());
}

Settings Settings::LoadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Settings{};
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

Settings Settings::Parse(std::string_view text) {
  Settings s;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // With no newline left, the last piece is the rest of the text and the loop ends after it.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first '=', so "Key=a=b" gives the value "a=b".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(line.substr(0, eq));
    // A line such as "=x" has no key and is dropped.
    if (key.empty()) continue;
    // Later lines override earlier ones, as a reader scanning top to bottom expects.
    s.values_.insert_or_assign(std::string(key), std::string(Trim(line.substr(eq + 1))));
  }
  return s;
}

std::optional<std::string> Settings::Get(std::string_view key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qmh::platform
