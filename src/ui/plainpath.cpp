#include "ui/plainpath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "filesrv/paths.h"

namespace qmh::ui {

const core::Error kUnsafePath = core::Error::New("niebezpieczna ścieżka");

bool UnderDir(std::string_view dir, std::string_view path) {
  const std::string d = filesrv::CleanSlashPath(dir);
  const std::string p = filesrv::CleanSlashPath(path);
  if (p == d) return true;
  const std::string prefix = d == "/" ? d : d + "/";
  return p.starts_with(prefix);
}

core::Error PlainPath(const std::string& root, const std::string& path, bool missingAllowed) {
  const std::string r = filesrv::CleanSlashPath(root);
  const std::string p = filesrv::CleanSlashPath(path);
  if (r.empty() || r.front() != '/' || !UnderDir(r, p)) return kUnsafePath;
  std::vector<std::string> elements = {"."};
  if (p != r) {
    const std::string rel = p.substr(r == "/" ? 1 : r.size() + 1);
    std::size_t i = 0;
    while (i <= rel.size()) {
      const std::size_t j = std::min(rel.find('/', i), rel.size());
      elements.push_back(rel.substr(i, j - i));
      i = j + 1;
    }
  }
  std::string cur = r;
  for (const auto& e : elements) {
    if (e != ".") cur = cur == "/" ? "/" + e : cur + "/" + e;
    struct stat st {};
    if (::lstat(cur.c_str(), &st) != 0) {
      const int err = errno;
      if (missingAllowed && err == ENOENT) return {};
      return core::Error::New(fmt::format("{}: {}", cur, std::strerror(err)));
    }
    if (S_ISLNK(st.st_mode)) return kUnsafePath;
  }
  return {};
}

}  // namespace qmh::ui
