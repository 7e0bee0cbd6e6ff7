/*
 * Decides lexically whether a folder may be shared, checking in order the whole disk, the system
 * directories (removable media under /run allowed), the agent's data folder, any path element
 * naming an application data folder, and user profiles. The first match gives the reason; no rule
 * reads the disk.
 */
#include "agent/sharerules.h"

namespace qmh::agent {

namespace {

constexpr std::string_view kSystemDirs[] = {"/bin",  "/boot", "/dev",   "/etc",  "/lib", "/lib32", "/lib64", "/libx32",
                                            "/opt",  "/proc", "/run",   "/sbin", "/sys", "/usr",   "/var"};
constexpr std::string_view kRemovableMedia = "/run/media";
constexpr std::string_view kAppDataNames[] = {".config", ".local", ".cache"};
constexpr std::string_view kProfiles = "/home";
constexpr std::string_view kRootProfile = "/root";

// "/" is special because dir + "/" would be "//"; otherwise e.g. below("/usr2", "/usr") is false
// since the character after the prefix is '2', not '/'.
bool below(std::string_view path, std::string_view dir) {
  if (dir == "/") return !path.empty() && path.front() == '/';
  return path == dir || (path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/');
}

std::string_view parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // E.g. "/home" gives "/", "/home/x" gives "/home", and a path without a slash gives an empty
  // view.
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

}  // namespace

std::string forbiddenShare(std::string_view path, std::string_view dataDir) {
  if (path == "/") return "cały dysk systemowy";
  for (std::string_view dir : kSystemDirs) {
    if (!below(path, dir)) continue;
    // Leaves the system-directory loop for the later checks, so a folder below /run/media can
    // still be refused as program data, AppData or a profile.
    if (dir == "/run" && below(path, kRemovableMedia)) break;
    return std::string(dir);
  }
  if (!dataDir.empty() && below(path, dataDir)) return "dane programu";
  // Splits on '/', first yielding the empty element before the leading slash; e.g.
  // "/home/a/.local/x" yields "", "home", "a", ".local", so ".local" matches.
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    for (std::string_view name : kAppDataNames) {
      if (element == name) return "AppData";
    }
    start = end + 1;
  }
  // Only /home itself, a folder directly in it, or /root; deeper folders such as /home/x/Docs
  // pass.
  if (path == kProfiles || parentOf(path) == kProfiles || path == kRootProfile) return "profil użytkownika";
  return "";
}

}  // namespace qmh::agent
