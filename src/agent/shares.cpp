/*
 * Turns a tray folder path into its clean absolute form and checks on disk that the service can
 * stat and list it, mapping permission errors to kFolderAccess and every other failure to
 * kInvalidFolder.
 */
#include "agent/shares.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "agent/agent.h"
#include "filesrv/paths.h"

namespace qmh::agent {

namespace {

bool permissionDenied(int err) { return err == EACCES || err == EPERM; }

}  // namespace

core::Result<std::string> cleanSharePath(std::string_view raw) {
  if (raw.find('\0') != std::string_view::npos) return kInvalidFolder;
  if (raw.empty() || raw.front() != '/') return kInvalidFolder;
  if (raw.substr(0, 2) == "//") return kInvalidFolder;
  return filesrv::CleanSlashPath(raw);
}

bool canList(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return false;
  // readdir returns null both at the end and on error, so errno is cleared to tell an empty folder
  // from a failed read.
  errno = 0;
  const dirent* e = ::readdir(d);
  const bool ok = e != nullptr || errno == 0;
  ::closedir(d);
  return ok;
}

core::Error checkFolderOnDisk(const std::string& path) {
  struct stat st {};
  // stat follows symlinks, so a dangling link fails with ENOENT and is reported as kInvalidFolder.
  if (::stat(path.c_str(), &st) != 0) return permissionDenied(errno) ? kFolderAccess : kInvalidFolder;
  if (!S_ISDIR(st.st_mode)) return kInvalidFolder;
  if (!canList(path)) return kFolderAccess;
  return {};
}

}  // namespace qmh::agent
