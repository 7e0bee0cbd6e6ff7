/*
 * Builds the folders offered at setup from the account's user-dirs.dirs. The file is read whole,
 * and parseUserDirs turns its NAME="VALUE" lines into cleaned absolute paths. suggestedFolders
 * then walks a fixed table of XDG names, skipping names that are unset, empty or resolve to the
 * home folder, and flags whether each path is a directory now. The overload without arguments
 * finds home from HOME or the password database.
 */
#include "agent/suggested.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "filesrv/paths.h"
#include "platform/paths.h"

namespace qmh::agent {

namespace {

struct Entry {
  const char* key;
  const char* icon;
  const char* xdg;
};
// The table order is the output order of suggestedFolders, whatever the order of lines in the
// file.
constexpr Entry kTable[] = {
    {"photos", "\U0001F5BC\uFE0F", "XDG_PICTURES_DIR"}, {"word", "\U0001F4C4", "XDG_DOCUMENTS_DIR"},
    {"desktop", "\U0001F5A5\uFE0F", "XDG_DESKTOP_DIR"}, {"downloads", "\u2B07\uFE0F", "XDG_DOWNLOAD_DIR"},
    {"videos", "\U0001F3AC", "XDG_VIDEOS_DIR"},         {"music", "\U0001F3B5", "XDG_MUSIC_DIR"},
};

// Also strips a trailing carriage return, so files with CRLF line ends parse like LF files.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value between double quotes with backslash escapes undone; false when unquoted
// or unterminated.
bool unquote(std::string_view v, std::string& out) {
  // A lone quote character fails here, because one character cannot both open and close.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return false;
  v = v.substr(1, v.size() - 2);
  out.clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\') {
      // A backslash takes the next character literally. A backslash as the last inner character
      // means the closing quote was escaped, so the value is unterminated: "a\" fails.
      if (++i == v.size()) return false;
    } else if (v[i] == '"') {
      // An unescaped quote inside the value rejects the whole line.
      return false;
    }
    out += v[i];
  }
  return true;
}

bool isDir(const std::string& path) {
  struct stat st {};
  // stat() follows symlinks, so a link to a directory counts as a directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  // A missing or unreadable file gives empty text, which parses to no entries and therefore no
  // suggestions.
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

void to_json(core::OrderedJson& j, const Suggested& s) {
  j = core::ObjectWriter()
          .field("key", s.key)
          .field("icon", s.icon)
          .field("name", s.name)
          .field("path", s.path)
          .field("exists", s.exists)
          .take();
}

// Splits the text on newlines and trims each line. Comments, lines without '=', and values that
// are unquoted, relative or otherwise unacceptable are skipped. Each kept value is expanded and
// cleaned before it is stored.
std::map<std::string, std::string> parseUserDirs(std::string_view text, const std::string& home) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = trimBlanks(text.substr(0, nl));
    // A final line without a newline is still processed, after which text becomes empty.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string value;
    if (!unquote(trimBlanks(line.substr(eq + 1)), value)) continue;
    std::string path;
    // An exact or prefix match prevents "$HOMEWORK" from counting. substr(5) keeps everything
    // after "$HOME": with home "/home/anna", "$HOME/Pulpit" becomes "/home/anna/Pulpit" and
    // "$HOME" becomes "/home/anna".
    if (value == "$HOME" || value.rfind("$HOME/", 0) == 0) {
      // Without a known home, "$HOME" values cannot be expanded, so the line is dropped.
      if (home.empty()) continue;
      path = home + value.substr(5);
    } else if (!value.empty() && value.front() == '/') {
      path = value;
    } else {
      continue;
    }
    // The name is trimmed, so "  XDG_PICTURES_DIR = " works. A later line with the same name
    // overwrites an earlier one.
    out[std::string(trimBlanks(line.substr(0, eq)))] = filesrv::CleanSlashPath(path);
  }
  return out;
}

std::vector<Suggested> suggestedFolders(const std::string& home, const std::string& configHome) {
  const auto dirs = parseUserDirs(readFile(configHome + "/user-dirs.dirs"), home);
  // Home gets the same cleaning as parsed paths, so a value like "$HOME/" compares equal to it and
  // is skipped.
  const std::string cleanHome = home.empty() ? "" : filesrv::CleanSlashPath(home);
  std::vector<Suggested> out;
  for (const Entry& e : kTable) {
    auto it = dirs.find(e.xdg);
    if (it == dirs.end() || it->second.empty() || it->second == cleanHome) continue;
    const std::string& path = it->second;
    // The display name is the text after the last slash: "/home/anna/Obrazy" gives "Obrazy".
    out.push_back(Suggested{e.key, e.icon, path.substr(path.rfind('/') + 1), path, isDir(path)});
  }
  return out;
}

std::vector<Suggested> suggestedFolders() {
  std::string home;
  // HOME is used only when it is absolute. Otherwise the password entry of the effective user
  // supplies the home folder.
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  return suggestedFolders(home, platform::ConfigHome());
}

}  // namespace qmh::agent
