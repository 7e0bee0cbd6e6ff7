// The shared folders and the phones' permissions, as the owner sets them.
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <set>

#include "agent/agent.h"
#include "agent/shares.h"
#include "core/log.h"
#include "filesrv/paths.h"

namespace qmh::agent {

using core::Error;
using core::Result;

namespace {

// The data folder as an absolute clean path (a relative one is taken from the working
// folder, as the agent itself would resolve it).
std::string cleanDataDir(const std::string& dir) {
  if (dir.empty()) return "";
  if (dir.front() == '/') return filesrv::CleanSlashPath(dir);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return "";
  return filesrv::CleanSlashPath(std::string(cwd) + "/" + dir);
}

// The path with every symbolic link resolved, or "" when it cannot be resolved.
std::string realPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return "";
  std::string out(r);
  std::free(r);
  return out;
}

// Why the folder may not be shared, judged on the path as given and on where its
// links lead, so a link into a system folder is refused like the folder itself.
std::string refusal(const std::string& path, const std::string& dataDir) {
  std::string reason = forbiddenShare(path, dataDir);
  if (!reason.empty()) return reason;
  const std::string real = realPath(path);
  if (real.empty() || real == path) return "";
  const std::string realData = realPath(dataDir);
  return forbiddenShare(real, realData.empty() ? dataDir : realData);
}

std::string lastElement(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<std::vector<Folder>> Agent::SetFolders(const std::vector<FolderIn>& in) {
  std::map<std::string, core::UUID> current;
  {
    std::lock_guard lk(mu_);
    for (const auto& f : st_.folders) current.emplace(f.path, f.id);
  }
  const std::string dataDir = cleanDataDir(opt_.DataDir);

  std::vector<Folder> out;
  std::set<std::string> taken;
  for (const auto& f : in) {
    auto path = cleanSharePath(f.path);
    if (!path.ok()) return path.error();
    if (std::string reason = refusal(*path, dataDir); !reason.empty()) {
      core::Logf("udostępnianie odrzucone: {} ({})", *path, reason);
      return kInvalidFolder;
    }
    if (Error err = checkFolderOnDisk(*path)) return err;
    if (!taken.insert(*path).second) continue;
    auto known = current.find(*path);
    const core::UUID id = known != current.end() ? known->second : core::UUID::New();
    out.push_back(Folder{id, *path, lastElement(*path), f.read_only});
  }

  Error saved;
  {
    std::lock_guard lk(mu_);
    st_.folders = out;
    st_.folders_done = true;
    saved = saveLocked();
  }
  closeAllSessions();
  syncIndex();
  emitState();
  if (saved) return saved;
  return out;
}

Error Agent::SetPermissions(bool del, bool rename, bool upload) {
  Error saved;
  {
    std::lock_guard lk(mu_);
    st_.allow_delete = del;
    st_.allow_rename = rename;
    st_.allow_upload = upload;
    saved = saveLocked();
  }
  emitState();
  return saved;
}

Permissions Agent::permissions() {
  std::lock_guard lk(mu_);
  return Permissions{st_.allow_delete, st_.allow_rename, st_.allow_upload};
}

}  // namespace qmh::agent
