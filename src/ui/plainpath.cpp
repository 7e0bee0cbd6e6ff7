/*
 * Opens paths one element at a time through filesrv::OpenBeneath, refusing any element that is a
 * symbolic link, empty, "." or "..". OpenPlainChain starts from an O_PATH descriptor for "/" and
 * keeps every directory it passes. OpenPlainBelow starts from a directory the caller already has
 * open and keeps only the end. Both split the path with elementsOf and open each name with
 * openElement.
 */
#include "ui/plainpath.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "filesrv/beneath.h"
#include "filesrv/paths.h"

namespace qmh::ui {

// Callers test for this with Is(). Link refusals are wrapped around it.
const core::Error kUnsafePath = core::Error::New("niebezpieczna ścieżka");

namespace {

// "a/b/c" into its elements; nothing for "".
std::vector<std::string> elementsOf(std::string_view rel) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < rel.size();) {
    // When no '/' follows, find gives npos and min makes j the end, so the last element is taken
    // whole. An empty element, from "//" or a leading '/', is kept here and refused by
    // openElement.
    const std::size_t j = std::min(rel.find('/', i), rel.size());
    out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// One element below `dir`. openat2's no-symlinks walk also refuses the last element
// when it is a link, except with O_PATH | O_NOFOLLOW, which the stat below catches.
core::Result<platform::Fd> openElement(int dir, const std::string& name, int flags, const std::string& shown) {
  // Refusing these names keeps each step exactly one level down: ".." would climb, and "" or "."
  // would stay in place.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return kUnsafePath;
  auto fd = filesrv::OpenBeneath(dir, name, flags & ~O_NOFOLLOW);
  if (!fd.ok()) {
    const auto* e = fd.error().As<core::Errno>();
    // ELOOP and EXDEV are reported as a link (kUnsafePath) rather than as a plain failure. An
    // error that carries no errno becomes EIO.
    if (e != nullptr && (e->code == ELOOP || e->code == EXDEV)) {
      return core::Error::Wrap(fmt::format("{}: dowiązanie symboliczne", shown), kUnsafePath);
    }
    return core::ErrnoError(shown, e != nullptr ? e->code : EIO);
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return core::ErrnoError(shown, errno);
  if (S_ISLNK(st.st_mode)) return core::Error::Wrap(fmt::format("{}: dowiązanie symboliczne", shown), kUnsafePath);
  return fd;
}

std::string joinShown(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

bool UnderDir(std::string_view dir, std::string_view path) {
  const std::string d = filesrv::CleanSlashPath(dir);
  const std::string p = filesrv::CleanSlashPath(path);
  if (p == d) return true;
  // The trailing slash makes the test whole-element: "/srv/domek" does not start with "/srv/dom/".
  // "/" is used as it is so that it is not doubled.
  const std::string prefix = d == "/" ? d : d + "/";
  return p.starts_with(prefix);
}

core::Result<PlainChain> OpenPlainChain(const std::string& rawPath, int flags) {
  PlainChain c;
  c.path = filesrv::CleanSlashPath(rawPath);
  // Relative and empty paths are refused before anything is opened.
  if (c.path.empty() || c.path.front() != '/') return kUnsafePath;
  platform::Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return core::ErrnoError("/", errno);
  const auto names = elementsOf(std::string_view(c.path).substr(1));
  // This is only "/" itself. The item is "/" reopened with the caller's flags, and `above` stays
  // empty.
  if (names.empty()) {
    auto self = filesrv::OpenBeneath(top.get(), ".", flags & ~O_NOFOLLOW);
    if (!self.ok()) return self.error();
    c.item = std::move(*self);
    return c;
  }
  std::string shown = "/";
  c.above.push_back(std::move(top));
  for (std::size_t i = 0; i < names.size(); ++i) {
    shown = joinShown(shown, names[i]);
    const bool last = i + 1 == names.size();
    // Directories on the way are opened O_PATH | O_DIRECTORY, so a file in the middle fails. Only
    // the last element gets the caller's flags. For example, /srv/dom/a leaves above = {/, /srv,
    // /srv/dom} and item = a.
    auto fd = openElement(c.above.back().get(), names[i], last ? flags : (O_PATH | O_DIRECTORY), shown);
    if (!fd.ok()) return fd.error();
    if (last) {
      c.item = std::move(*fd);
    } else {
      c.above.push_back(std::move(*fd));
    }
  }
  return c;
}

core::Result<platform::Fd> OpenPlainBelow(int dir, std::string_view rel, int flags) {
  const auto names = elementsOf(rel);
  if (names.empty()) {
    auto self = filesrv::OpenBeneath(dir, ".", flags & ~O_NOFOLLOW);
    if (!self.ok()) return self.error();
    return std::move(*self);
  }
  platform::Fd cur;
  std::string shown;
  for (std::size_t i = 0; i < names.size(); ++i) {
    shown = i == 0 ? names[i] : joinShown(shown, names[i]);
    const bool last = i + 1 == names.size();
    // Each step opens from the previous step's descriptor. Moving into `cur` drops that parent
    // once its child is open.
    auto fd = openElement(i == 0 ? dir : cur.get(), names[i], last ? flags : (O_PATH | O_DIRECTORY), shown);
    if (!fd.ok()) return fd.error();
    cur = std::move(*fd);
  }
  return cur;
}

}  // namespace qmh::ui
