/*
 * Builds the suggested shared folders from an XDG user-dirs file. ParseUserDirs reads NAME="value"
 * lines, expanding a leading $HOME and dropping escaping backslashes. SuggestedFolders then walks
 * kRows in its fixed order and keeps only the keys found with a non-empty path other than the
 * home. For each kept row it takes the last path element as the name and checks whether the path
 * is a directory at that moment. The overload without arguments reads the file from the config
 * home and finds the home itself.
 */
#include "ui/suggested.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/paths.h"
#include "ui/plainpath.h"

namespace qmh::ui {

namespace {

struct Row {
  const char* key;
  const char* icon;
  const char* xdg;
};

constexpr Row kRows[] = {
    {"photos", "🖼️", "XDG_PICTURES_DIR"},    {"word", "📄", "XDG_DOCUMENTS_DIR"},
    {"desktop", "🖥️", "XDG_DESKTOP_DIR"},    {"downloads", "⬇️", "XDG_DOWNLOAD_DIR"},
    {"videos", "🎬", "XDG_VIDEOS_DIR"},      {"music", "🎵", "XDG_MUSIC_DIR"},
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string Home() {
  // HOME is used only when it is absolute; otherwise the password entry for the real uid supplies
  // the home, and an empty string results when that lookup fails too.
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr && res->pw_dir != nullptr) {
    return res->pw_dir;
  }
  return {};
}

}  // namespace

std::string LastElement(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  // A path made only of slashes is returned exactly as given.
  if (p.empty()) return std::string(path);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::map<std::string, std::string> ParseUserDirs(std::string_view text, std::string_view home) {
  std::map<std::string, std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string raw; std::getline(in, raw);) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(Trim(line.substr(0, eq)));
    std::string_view v = Trim(line.substr(eq + 1));
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') continue;
    v = v.substr(1, v.size() - 2);
    std::string value;
    // "$HOME" must end the value or be followed by "/", so "$HOMEx/a" is not expanded and, lacking
    // a leading "/", is skipped.
    if (v.substr(0, 5) == "$HOME" && (v.size() == 5 || v[5] == '/')) {
      value = std::string(home);
      v.remove_prefix(5);
    } else if (v.empty() || v.front() != '/') {
      continue;  // only absolute or $HOME-relative paths are valid
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      // A backslash keeps the character after it, so \" yields a quote; a lone trailing backslash
      // is kept as it is.
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      value += v[i];
    }
    out[name] = value;
  }
  return out;
}

std::vector<Suggested> SuggestedFolders(std::string_view userDirs, std::string_view home) {
  auto dirs = ParseUserDirs(userDirs, home);
  const std::string cleanHome = home.empty() ? std::string() : CleanPath(home);
  std::vector<Suggested> out;
  for (const Row& row : kRows) {
    auto it = dirs.find(row.xdg);
    if (it == dirs.end() || it->second.empty()) continue;
    const std::string path = CleanPath(it->second);
    // Both sides go through CleanPath, so a value of "$HOME/" matches the home and its row is
    // dropped.
    if (path == cleanHome) continue;
    struct stat st {};
    out.push_back(Suggested{row.key, row.icon, LastElement(path), path,
                            ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)});
  }
  return out;
}

std::vector<Suggested> SuggestedFolders() {
  std::ifstream f(platform::ConfigHome() + "/user-dirs.dirs");
  std::stringstream text;
  // A missing or unreadable file leaves the text empty, which yields no suggestions.
  if (f) text << f.rdbuf();
  return SuggestedFolders(text.str(), Home());
}

}  // namespace qmh::ui
