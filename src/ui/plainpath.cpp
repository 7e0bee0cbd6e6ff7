#include "ui/plainpath.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace qmh::ui {

const core::Error kUnsafePath = core::Error::New("niebezpieczna ścieżka");

std::string CleanPath(std::string_view p) {
  const bool abs = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
      // nothing
    } else if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!abs) {
        out.push_back(e);
      }
    } else {
      out.push_back(e);
    }
    i = j + 1;
  }
  std::string s = abs ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k > 0) s += '/';
    s += out[k];
  }
  return s.empty() ? "." : s;
}

bool UnderDir(std::string_view dir, std::string_view path) {
  const std::string d = CleanPath(dir);
  const std::string p = CleanPath(path);
  if (p == d) return true;
  const std::string prefix = d == "/" ? d : d + "/";
  return p.starts_with(prefix);
}

core::Error PlainPath(const std::string& root, const std::string& path, bool missingAllowed) {
  const std::string r = CleanPath(root);
  const std::string p = CleanPath(path);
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
