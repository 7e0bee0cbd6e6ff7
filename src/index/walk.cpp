/*
 * Walks a shared folder's tree depth-first, keeping a stack of open directories whose entries are
 * each read in full and sorted before any is visited. Walk reaches the start through openBelow,
 * then keeps taking the next entry of the top directory. A directory is opened from its parent's
 * descriptor and pushed; a regular file is stat'ed and passed to the callback; anything else drops
 * out. Kinds come from d_type, or from a stat when the file system reports them unknown.
 */
#include "index/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "filesrv/beneath.h"
#include "index/skip.h"
#include "platform/unix_socket.h"

namespace qmh::index {

using core::Error;

namespace {

struct Entry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// One open directory on the stack, with `next` indexing the first entry not yet visited.
struct Dir {
  platform::Fd fd;
  std::string rel;  // "" for the shared folder itself
  std::vector<Entry> entries;
  std::size_t next = 0;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The entries of an open directory sorted by name (byte order); false when it cannot be read.
bool readEntries(int fd, std::vector<Entry>& out) {
  // getdents64 fills the buffer with as many whole records as fit and returns 0 once the directory
  // is exhausted, so the loop repeats until then.
  alignas(8) std::array<char, 32768> buf;
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    // Records vary in length; d_reclen is the step to the next one.
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      off += d->d_reclen;
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      out.push_back({std::string(name), d->d_type});
    }
  }
  // Byte order puts "A.txt" before "a", "a" before "a0.txt", and UTF-8 names such as "ą.txt" after
  // all ASCII ones.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

EntryKind kindOfType(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryKind::kFile;
    case DT_DIR:
      return EntryKind::kDir;
    case DT_LNK:
      return EntryKind::kLink;
    default:
      return EntryKind::kSpecial;
  }
}

// Opens the clean `rel` below the open folder `rootFd` the way the file server does,
// with no link anywhere on the way and no way out of the folder.
platform::Fd openBelow(int rootFd, std::string_view rel) {
  // Every element is checked before anything is opened: "a/../b" stops at "..", and "a//b" stops
  // at the empty element, giving an empty Fd that Walk treats as nothing to walk.
  for (std::string_view rest = rel; !rest.empty();) {
    const auto slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == "." || elem == "..") return platform::Fd();
  }
  auto fd = filesrv::OpenBeneath(rootFd, rel, kDirFlags | O_NOFOLLOW);
  return fd.ok() ? std::move(fd).value() : platform::Fd();
}

}  // namespace

Error Walk(const core::Context& stop, const std::string& root, std::string_view rel, const FoundFn& onFile) {
  std::vector<Dir> stack;
  {
    // The root is opened by path without O_NOFOLLOW. A missing root returns stop.err(), which is
    // no error unless stop has fired.
    platform::Fd rootFd(::open(root.c_str(), kDirFlags));
    if (!rootFd) return stop.err();
    Dir start;
    start.fd = rel.empty() ? std::move(rootFd) : openBelow(rootFd.get(), rel);
    start.rel = std::string(rel);
    if (!start.fd || !readEntries(start.fd.get(), start.entries)) return stop.err();
    stack.push_back(std::move(start));
  }
  while (!stack.empty()) {
    Dir& dir = stack.back();
    if (dir.next == dir.entries.size()) {
      stack.pop_back();
      continue;
    }
    // `next` advances before the entry is handled, so each `continue` below moves on to the
    // following entry.
    const Entry& e = dir.entries[dir.next++];
    // Checked before every entry, so an already cancelled context ends the walk before any
    // callback.
    if (stop.done()) return stop.err();
    struct stat st {};
    bool haveStat = false;
    EntryKind kind = kindOfType(e.type);
    if (e.type == DT_UNKNOWN) {
      if (::fstatat(dir.fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      haveStat = true;
      kind = KindOfMode(st.st_mode);
    }
    if (Skip(e.name, kind)) continue;
    std::string rel2 = dir.rel;
    if (!rel2.empty()) rel2 += '/';
    // For dir.rel "a/b" and entry "c.txt", rel2 becomes "a/b/c.txt" with nameAt 4.
    const std::size_t nameAt = rel2.size();
    rel2 += e.name;
    if (kind == EntryKind::kDir) {
      Dir sub;
      // O_NOFOLLOW makes the open fail if the entry was swapped for a link after listing, so that
      // directory is passed over.
      sub.fd = platform::Fd(::openat(dir.fd.get(), e.name.c_str(), kDirFlags | O_NOFOLLOW));
      if (!sub.fd || !readEntries(sub.fd.get(), sub.entries)) continue;
      sub.rel = std::move(rel2);
      stack.push_back(std::move(sub));  // `dir` and `e` are not used past this point
      continue;
    }
    if (!haveStat && ::fstatat(dir.fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;  // replaced by something else since it was listed
    // Only tv_sec is kept, so mtime is whole seconds and may be negative.
    Found f{std::move(rel2), nameAt, static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec)};
    if (Error err = onFile(std::move(f))) return err;
  }
  return {};
}

}  // namespace qmh::index
