#include "agent/shares.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "agent/agent.h"
#include "filesrv/paths.h"

namespace qmh::agent {

namespace {

constexpr std::string_view kSystemDirs[] = {"/bin",  "/boot", "/dev",   "/etc",  "/lib", "/lib32", "/lib64", "/libx32",
                                            "/opt",  "/proc", "/run",   "/sbin", "/sys", "/usr",   "/var"};
constexpr std::string_view kRemovableMedia = "/run/media";
constexpr std::string_view kAppDataNames[] = {".config", ".local", ".cache"};
constexpr std::string_view kProfiles = "/home";
constexpr std::string_view kRootProfile = "/root";

bool below(std::string_view path, std::string_view dir) {
  if (dir == "/") return !path.empty() && path.front() == '/';
  return path == dir || (path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/');
}

std::string_view parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

bool permissionDenied(int err) { return err == EACCES || err == EPERM; }

}  // namespace

core::Result<std::string> cleanSharePath(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos) return kInvalidFolder;
  if (raw.empty() || raw.front() != '/') return kInvalidFolder;
  if (raw.substr(0, 2) == "//") return kInvalidFolder;
  return filesrv::CleanSlashPath(raw);
}

std::string forbiddenShare(std::string_view path, std::string_view dataDir) {
  if (path == "/") return "cały dysk systemowy";
  for (std::string_view dir : kSystemDirs) {
    if (!below(path, dir)) continue;
    if (dir == "/run" && below(path, kRemovableMedia)) break;
    return std::string(dir);
  }
  if (!dataDir.empty() && below(path, dataDir)) return "dane programu";
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    for (std::string_view name : kAppDataNames) {
      if (element == name) return "AppData";
    }
    start = end + 1;
  }
  if (path == kProfiles || parentOf(path) == kProfiles || path == kRootProfile) return "profil użytkownika";
  return "";
}

bool canList(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  errno = 0;
  const dirent* e = ::readdir(d);
  const bool ok = e != nullptr || errno == 0;
  ::closedir(d);
  return ok;
}

core::Error checkFolderOnDisk(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return permissionDenied(errno) ? kFolderAccess : kInvalidFolder;
  if (!S_ISDIR(st.st_mode)) return kInvalidFolder;
  if (!canList(path)) return kFolderAccess;
  return {};
}

}  // namespace qmh::agent
