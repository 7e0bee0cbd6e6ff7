/*
 * Lists the subfolders of one folder while keeping every result inside a user's home.
 * ListHomeFolder canonicalises the home and the requested path with realpath and refuses anything
 * not equal to or below the home. It then opens the folder, confirms through /proc where the
 * descriptor really points, and reads entries relative to that descriptor. Plain subfolders keep
 * their joined path; symbolic links are resolved and kept only when they land on a folder inside
 * the home. ListingJson turns the result into the page's shape.
 */
#include "ui/homedirs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

namespace qmh::ui {

namespace {

// Deleter for the directory stream; closedir also closes the descriptor that fdopendir took over.
struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

core::Error Invalid() { return core::Error::New(kCodeInvalidFolder); }

// realpath resolves links, "." and ".." and a trailing slash, and returns malloc'd memory that the
// unique_ptr frees; a missing target or a broken link gives nullopt.
std::optional<std::string> Canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
  if (!p) return std::nullopt;
  return std::string(p.get());
}

// Prefix match only at a path boundary: home "/a/b" accepts "/a/b/c" but not "/a/bc", since the
// character after the prefix must be '/'. A home of "/" accepts every path.
bool Inside(const std::string& home, const std::string& p) {
  if (p == home || home == "/") return true;
  return p.size() > home.size() && p.compare(0, home.size(), home) == 0 && p[home.size()] == '/';
}

// Avoids a doubled slash when the folder is the root.
std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

std::string LastOf(const std::string& p) {
  if (p == "/") return p;
  return p.substr(p.rfind('/') + 1);
}

// A canonical path always holds a slash; one at index 0 means the parent is the root, so "/home"
// gives "/".
std::string ParentOf(const std::string& p) {
  const auto slash = p.rfind('/');
  return slash == 0 ? std::string("/") : p.substr(0, slash);
}

// readlink adds no terminator, so the string is built from the returned length. On failure, the
// empty result never equals a canonical path, so the listing is refused.
std::string FdPath(int fd) {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, PATH_MAX);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

bool IsDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Letter case aside first, so "Dokumenty" and "muzyka" sort as people expect.
bool ByName(const HomeFolder& a, const HomeFolder& b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  const bool less = std::lexicographical_compare(
      a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
      [&](char x, char y) { return lower(static_cast<unsigned char>(x)) < lower(static_cast<unsigned char>(y)); });
  const bool more = std::lexicographical_compare(
      b.name.begin(), b.name.end(), a.name.begin(), a.name.end(),
      [&](char x, char y) { return lower(static_cast<unsigned char>(x)) < lower(static_cast<unsigned char>(y)); });
  // Case-blind order comes first; when neither name precedes the other that way, byte order
  // decides, so "Alfa" comes before "alfa". Only ASCII letters are folded.
  return less || (!more && a.name < b.name);
}

}  // namespace

std::string UserHome() {
  // HOME counts only when it is absolute. Otherwise the effective user's password entry is read,
  // and an empty result makes ListHomeFolder refuse.
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

core::Result<HomeListing> ListHomeFolder(const std::string& home, const std::string& path) {
  if (home.empty() || home.front() != '/') return Invalid();
  const auto root = Canonical(home);
  if (!root) return Invalid();
  if (!path.empty() && path.front() != '/') return Invalid();
  // An empty path means the home itself.
  const auto dir = Canonical(path.empty() ? *root : path);
  if (!dir || !Inside(*root, *dir)) return Invalid();

  // The folder is judged by where the opened descriptor really is, not by the name
  // resolved a moment before: a folder on the way swapped for a link meanwhile would
  // otherwise list something outside the home.
  const int fd = ::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Invalid();
  // On success fdopendir owns fd, so every later return closes it through d; only a failure here
  // needs the explicit close.
  std::unique_ptr<DIR, CloseDir> d(::fdopendir(fd));
  if (!d) {
    ::close(fd);
    return Invalid();
  }
  if (FdPath(fd) != *dir) return Invalid();
  HomeListing out;
  out.path = *dir;
  out.name = LastOf(*dir);
  if (*dir != *root) out.parent = ParentOf(*dir);
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    // Skips ".", ".." and hidden entries alike.
    if (name.empty() || name.front() == '.') continue;
    const std::string full = Join(*dir, name);
    struct stat st{};
    // Stats relative to the opened descriptor without following links, so the entry seen is the
    // one in the checked folder; entries that vanish meanwhile are skipped.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out.dirs.push_back({name, full});
    } else if (S_ISLNK(st.st_mode)) {
      // A link is listed under its own name but with the target's canonical path, and only when
      // that target is a folder inside the home. Broken links and links to files or to places
      // outside drop out.
      const auto target = Canonical(full);
      if (target && Inside(*root, *target) && IsDir(*target)) out.dirs.push_back({name, *target});
    }
  }
  std::sort(out.dirs.begin(), out.dirs.end(), ByName);
  return out;
}

core::Json ListingJson(const HomeListing& l) {
  core::Json dirs = core::Json::array();
  for (const auto& f : l.dirs) dirs.push_back(core::Json{{"name", f.name}, {"path", f.path}});
  return core::Json{{"path", l.path},
                    {"name", l.name},
                    {"parent", l.parent ? core::Json(*l.parent) : core::Json(nullptr)},
                    {"dirs", std::move(dirs)}};
}

}  // namespace qmh::ui
