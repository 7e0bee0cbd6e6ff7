#include "ui/grants.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

#include "agent/sharerules.h"
#include "core/log.h"
#include "filesrv/paths.h"
#include "platform/paths.h"
#include "platform/unix_socket.h"
#include "ui/asuser.h"
#include "ui/plainpath.h"

namespace qmh::ui {

const core::Error kServiceNotInstalled = core::Error::New("usługa nie jest zainstalowana");
const core::Error kUserLacksAccess = core::Error::New("użytkownik nie ma tu dostępu");

namespace {

struct AclFree {
  void operator()(void* p) const { acl_free(p); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

constexpr acl_perm_t kAllPerms = ACL_READ | ACL_WRITE | ACL_EXECUTE;

// A name for an open descriptor that the path-based ACL calls accept: the kernel resolves
// it to the very inode, whatever happens to the names meanwhile. Works for O_PATH too.
std::string fdPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

core::Result<Acl> readAcl(const std::string& path, acl_type_t type, const std::string& shown) {
  acl_t a = acl_get_file(path.c_str(), type);
  if (a == nullptr) return core::ErrnoError(shown, errno);
  return Acl(a);
}

core::Error writeAcl(const std::string& path, acl_type_t type, acl_t a, const std::string& shown) {
  if (acl_set_file(path.c_str(), type, a) != 0) return core::ErrnoError(shown, errno);
  return {};
}

acl_perm_t permsOf(acl_entry_t e) {
  acl_permset_t ps = nullptr;
  if (acl_get_permset(e, &ps) != 0) return 0;
  acl_perm_t bits = 0;
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if (acl_get_perm(ps, p) == 1) bits |= p;
  }
  return bits;
}

bool setPerms(acl_entry_t e, acl_perm_t bits) {
  acl_permset_t ps = nullptr;
  if (acl_get_permset(e, &ps) != 0 || acl_clear_perms(ps) != 0) return false;
  for (acl_perm_t p : {ACL_READ, ACL_WRITE, ACL_EXECUTE}) {
    if ((bits & p) != 0 && acl_add_perm(ps, p) != 0) return false;
  }
  return acl_set_permset(e, ps) == 0;
}

acl_tag_t tagOf(acl_entry_t e) {
  acl_tag_t t = ACL_UNDEFINED_TAG;
  acl_get_tag_type(e, &t);
  return t;
}

// The id of an ACL_USER or ACL_GROUP entry.
id_t qualifierOf(acl_entry_t e) {
  void* q = acl_get_qualifier(e);
  if (q == nullptr) return static_cast<id_t>(-1);
  const id_t id = *static_cast<id_t*>(q);
  acl_free(q);
  return id;
}

template <class F>
void forEachEntry(acl_t a, F&& f) {
  acl_entry_t e;
  for (int r = acl_get_entry(a, ACL_FIRST_ENTRY, &e); r == 1; r = acl_get_entry(a, ACL_NEXT_ENTRY, &e)) f(e);
}

bool findEntry(acl_t a, acl_tag_t tag, id_t id, acl_entry_t* out) {
  bool found = false;
  forEachEntry(a, [&](acl_entry_t e) {
    if (found || tagOf(e) != tag) return;
    if ((tag == ACL_USER || tag == ACL_GROUP) && qualifierOf(e) != id) return;
    *out = e;
    found = true;
  });
  return found;
}

bool hasNamedEntries(acl_t a) {
  bool named = false;
  forEachEntry(a, [&](acl_entry_t e) { named = named || tagOf(e) == ACL_USER || tagOf(e) == ACL_GROUP; });
  return named;
}

// Sets the account's entry to `bits`, or adds them to what it has when `add`; bits
// outside `allowed` are dropped either way.
core::Error putUser(Acl& a, uid_t uid, acl_perm_t bits, bool add, bool* changed, const std::string& shown,
                    acl_perm_t allowed = kAllPerms) {
  acl_entry_t e;
  acl_perm_t old = 0;
  if (findEntry(a.get(), ACL_USER, uid, &e)) {
    old = permsOf(e);
  } else {
    acl_t raw = a.release();
    const int r = acl_create_entry(&raw, &e);
    a.reset(raw);
    if (r != 0 || acl_set_tag_type(e, ACL_USER) != 0 || acl_set_qualifier(e, &uid) != 0) {
      return core::ErrnoError(shown, errno);
    }
    *changed = true;
  }
  const acl_perm_t want = (add ? (old | bits) : bits) & allowed;
  if (want != old || *changed) {
    if (!setPerms(e, want)) return core::ErrnoError(shown, errno);
    *changed = true;
  }
  return {};
}

// Removes every entry of the account; whether there was one.
bool removeUser(acl_t a, uid_t uid) {
  bool removed = false;
  acl_entry_t e;
  while (findEntry(a, ACL_USER, uid, &e) && acl_delete_entry(a, e) == 0) removed = true;
  return removed;
}

// Recomputes the mask from the group class; `changed` is set when it moved. An entry
// that is already right can still be masked off (an item made with mode 0600 below a
// default ACL), so the mask is looked at even when the entry stays.
core::Error recomputeMask(Acl& a, const std::string& shown, bool* changed = nullptr) {
  acl_entry_t e;
  const int before = findEntry(a.get(), ACL_MASK, 0, &e) ? static_cast<int>(permsOf(e)) : -1;
  acl_t raw = a.release();
  const int r = acl_calc_mask(&raw);
  a.reset(raw);
  if (r != 0) return core::ErrnoError(shown, errno);
  if (changed != nullptr && findEntry(a.get(), ACL_MASK, 0, &e) && before != static_cast<int>(permsOf(e))) {
    *changed = true;
  }
  return {};
}

// A default ACL needs the owner, group and other entries; a fresh one starts from the
// directory's own, so inheriting changes nothing for them.
core::Error seedDefault(Acl& def, acl_t access, const std::string& shown) {
  if (acl_entries(def.get()) > 0) return {};
  core::Error err;
  forEachEntry(access, [&](acl_entry_t src) {
    const acl_tag_t t = tagOf(src);
    if (err || (t != ACL_USER_OBJ && t != ACL_GROUP_OBJ && t != ACL_OTHER)) return;
    acl_entry_t e;
    acl_t raw = def.release();
    const int r = acl_create_entry(&raw, &e);
    def.reset(raw);
    if (r != 0 || acl_copy_entry(e, src) != 0) err = core::ErrnoError(shown, errno);
  });
  return err;
}

enum class Edit { kSet, kAdd, kRemove };

// setfacl's "X": a file gets execute only when it is executable for somebody already.
// An entry inherited from a default ACL carries x onto plain files too; it is dropped
// there, or the recomputed mask would show the file as executable for its group.
acl_perm_t fileAllowed(mode_t mode) {
  return (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0 ? kAllPerms : (kAllPerms & ~ACL_EXECUTE);
}

// One item's ACLs: the account's access entry, and on a directory its default entry.
// Nothing is written when nothing changes, so revoking over items the user cannot
// change fails only where there is something to take away.
core::Error editItem(int fd, const struct stat& st, uid_t uid, Edit edit, acl_perm_t bits, const std::string& shown) {
  const bool isDir = S_ISDIR(st.st_mode);
  const acl_perm_t allowed = isDir ? kAllPerms : fileAllowed(st.st_mode);
  const std::string path = fdPath(fd);
  auto access = readAcl(path, ACL_TYPE_ACCESS, shown);
  if (!access.ok()) return access.error();
  bool changed = false;
  if (edit == Edit::kRemove) {
    changed = removeUser(access->get(), uid);
    if (changed) {
      // Without named entries the mask would only shadow the group entry: drop it so the
      // item is back to its plain mode.
      acl_entry_t mask;
      if (hasNamedEntries(access->get())) {
        if (auto err = recomputeMask(*access, shown)) return err;
      } else if (findEntry(access->get(), ACL_MASK, 0, &mask)) {
        acl_delete_entry(access->get(), mask);
      }
    }
  } else {
    if (auto err = putUser(*access, uid, bits, edit == Edit::kAdd, &changed, shown, allowed)) return err;
    if (auto err = recomputeMask(*access, shown, &changed)) return err;
  }
  if (changed) {
    if (auto err = writeAcl(path, ACL_TYPE_ACCESS, access->get(), shown)) return err;
  }
  if (!isDir) return {};

  auto def = readAcl(path, ACL_TYPE_DEFAULT, shown);
  if (!def.ok()) return def.error();
  if (edit == Edit::kRemove) {
    if (!removeUser(def->get(), uid)) return {};
    // A default ACL left without named entries would still override the umask of new
    // items; without it they are made as before the grant.
    if (!hasNamedEntries(def->get())) {
      if (acl_delete_def_file(path.c_str()) != 0) return core::ErrnoError(shown, errno);
      return {};
    }
  } else {
    if (auto err = seedDefault(*def, access->get(), shown)) return err;
    bool defChanged = false;
    if (auto err = putUser(*def, uid, bits, edit == Edit::kAdd, &defChanged, shown)) return err;
    if (auto err = recomputeMask(*def, shown, &defChanged)) return err;
    if (!defChanged) return {};
    return writeAcl(path, ACL_TYPE_DEFAULT, def->get(), shown);
  }
  if (auto err = recomputeMask(*def, shown)) return err;
  return writeAcl(path, ACL_TYPE_DEFAULT, def->get(), shown);
}

struct TreeEdit {
  uid_t uid;
  Edit edit;
  acl_perm_t bits;             // rwx or r-x; plain files lose the x (fileAllowed)
  AccessAs* asker = nullptr;  // a grant made for this user gives no more than theirs
};

void keepFirst(core::Error& first, core::Error err) {
  if (!first && err) first = std::move(err);
}

int accessMode(acl_perm_t bits) {
  return ((bits & ACL_READ) != 0 ? R_OK : 0) | ((bits & ACL_WRITE) != 0 ? W_OK : 0) |
         ((bits & ACL_EXECUTE) != 0 ? X_OK : 0);
}

// What this item gets: the edit's bits, or for a grant made for a user the most of them
// the user has there themselves (all, without write, read alone), asked of the kernel as
// them on the descriptor edited. Nothing (0) when they cannot even read it.
core::Result<acl_perm_t> bitsFor(const TreeEdit& t, int fd, const struct stat& st) {
  const acl_perm_t allowed = S_ISDIR(st.st_mode) ? kAllPerms : fileAllowed(st.st_mode);
  if (t.asker == nullptr || t.edit == Edit::kRemove) return t.bits;
  acl_perm_t last = 0;
  for (acl_perm_t want : {t.bits, t.bits & ~ACL_WRITE, t.bits & ACL_READ}) {
    want &= allowed;
    if (want == last) continue;
    last = want;
    auto may = t.asker->May(fd, accessMode(want));
    if (!may.ok()) return may.error();
    if (*may) return want;
  }
  return acl_perm_t{0};
}

// Edits one item below the folder with what `bitsFor` allows; answers those bits (0 when
// the item was left alone or could not be judged).
acl_perm_t editBelow(int fd, const struct stat& st, const std::string& shown, const TreeEdit& t, core::Error& first) {
  auto bits = bitsFor(t, fd, st);
  if (!bits.ok()) {
    keepFirst(first, bits.error());
    return 0;
  }
  if (*bits == 0) {
    core::Logf("dostęp usługi do {}: pominięty – {}", shown, kUserLacksAccess);
    return 0;
  }
  keepFirst(first, editItem(fd, st, t.uid, t.edit, *bits, shown));
  return *bits;
}

// Directories and regular files below `dir`; links are skipped (never followed), as are
// FIFOs, sockets and devices: access to a device node would be access to the device.
void walkTree(int dir, const std::string& shown, const TreeEdit& t, core::Error& first) {
  const int listFd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (d == nullptr) {
    keepFirst(first, core::ErrnoError(shown, errno));
    if (listFd >= 0) ::close(listFd);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  errno = 0;
  while (const dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = shown == "/" ? "/" + name : shown + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      keepFirst(first, core::ErrnoError(child, errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      platform::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) {
        keepFirst(first, core::ErrnoError(child, errno));
        continue;
      }
      if (::fstat(fd.get(), &st) != 0) {
        keepFirst(first, core::ErrnoError(child, errno));
        continue;
      }
      const acl_perm_t bits = editBelow(fd.get(), st, child, t, first);
      // Below a folder the user cannot search they reach nothing.
      if (t.edit == Edit::kRemove || (bits & ACL_EXECUTE) != 0) walkTree(fd.get(), child, t, first);
    } else if (S_ISREG(st.st_mode)) {
      platform::Fd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      if (!fd || ::fstat(fd.get(), &st) != 0) {
        keepFirst(first, core::ErrnoError(child, errno));
        continue;
      }
      if (!S_ISREG(st.st_mode)) continue;  // replaced since it was listed
      // An entry is on the inode, so a file with other names would be open to the account
      // wherever those lie. Revoking still takes an entry away.
      if (st.st_nlink > 1 && t.edit != Edit::kRemove) {
        core::Logf("dostęp usługi do {}: pominięty – plik ma {} dowiązania twarde", child, st.st_nlink);
        continue;
      }
      editBelow(fd.get(), st, child, t, first);
    }
    errno = 0;
  }
  if (errno != 0) keepFirst(first, core::ErrnoError(shown, errno));
}

// Whether the account may search (pass through) this directory, by the POSIX access
// check: owner entry, else its named entry, else any matching group entry, else other;
// entries in the group class are limited by the mask.
bool maySearch(const ServiceAccount& a, const struct stat& st, acl_t acl) {
  if (a.uid == 0) return true;
  const auto inGroups = [&](gid_t g) { return std::find(a.groups.begin(), a.groups.end(), g) != a.groups.end(); };
  if (acl == nullptr) {
    if (st.st_uid == a.uid) return (st.st_mode & S_IXUSR) != 0;
    if (inGroups(st.st_gid)) return (st.st_mode & S_IXGRP) != 0;
    return (st.st_mode & S_IXOTH) != 0;
  }
  acl_perm_t owner = 0, other = 0, mask = kAllPerms;
  bool named = false, groupMatched = false, groupSearch = false;
  acl_perm_t namedBits = 0;
  forEachEntry(acl, [&](acl_entry_t e) {
    switch (tagOf(e)) {
      case ACL_USER_OBJ: owner = permsOf(e); break;
      case ACL_USER:
        if (qualifierOf(e) == a.uid) {
          named = true;
          namedBits = permsOf(e);
        }
        break;
      case ACL_GROUP_OBJ:
      case ACL_GROUP: {
        const gid_t g = tagOf(e) == ACL_GROUP_OBJ ? st.st_gid : static_cast<gid_t>(qualifierOf(e));
        if (inGroups(g)) {
          groupMatched = true;
          groupSearch = groupSearch || (permsOf(e) & ACL_EXECUTE) != 0;
        }
        break;
      }
      case ACL_MASK: mask = permsOf(e); break;
      case ACL_OTHER: other = permsOf(e); break;
      default: break;
    }
  });
  if (st.st_uid == a.uid) return (owner & ACL_EXECUTE) != 0;
  if (named) return (namedBits & mask & ACL_EXECUTE) != 0;
  if (groupMatched) return groupSearch && (mask & ACL_EXECUTE) != 0;
  return (other & ACL_EXECUTE) != 0;
}

// Gives the account --x on an ancestor, touching nothing else: the mask gains only the
// execute bit (a new mask starts from the group entry), so no other entry gains access.
core::Error addSearch(int fd, acl_t acl, uid_t uid, const std::string& shown) {
  Acl a(acl_dup(acl));
  if (!a) return core::ErrnoError(shown, errno);
  bool changed = false;
  if (auto err = putUser(a, uid, ACL_EXECUTE, true, &changed, shown)) return err;
  acl_entry_t mask;
  if (!findEntry(a.get(), ACL_MASK, 0, &mask)) {
    acl_entry_t group;
    const acl_perm_t groupBits = findEntry(a.get(), ACL_GROUP_OBJ, 0, &group) ? permsOf(group) : 0;
    acl_t raw = a.release();
    const int r = acl_create_entry(&raw, &mask);
    a.reset(raw);
    if (r != 0 || acl_set_tag_type(mask, ACL_MASK) != 0 || !setPerms(mask, groupBits | ACL_EXECUTE)) {
      return core::ErrnoError(shown, errno);
    }
  } else if (!setPerms(mask, permsOf(mask) | ACL_EXECUTE)) {
    return core::ErrnoError(shown, errno);
  }
  if (auto err = writeAcl(fdPath(fd), ACL_TYPE_ACCESS, a.get(), shown)) return err;
  core::Logf("dostęp usługi: przejście przez {}", shown);
  return {};
}

// The path of the directory `depth` levels below "/" on the way to `path`.
std::string ancestorName(const std::string& path, std::size_t depth) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < depth; ++i) end = std::min(path.find('/', end + 1), path.size());
  return depth == 0 ? "/" : path.substr(0, end);
}

// Every directory above the folder, top down, that the account cannot search gets --x,
// or the grant below would be unreachable (a 0700 home, say). They are the descriptors
// the folder was reached through, so they are its real ancestors.
core::Error openAncestors(const ServiceAccount& a, const PlainChain& chain) {
  core::Error first;
  for (std::size_t i = 0; i < chain.above.size(); ++i) {
    const int fd = chain.above[i].get();
    const std::string shown = ancestorName(chain.path, i);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      keepFirst(first, core::ErrnoError(shown, errno));
      continue;
    }
    Acl acl(acl_get_file(fdPath(fd).c_str(), ACL_TYPE_ACCESS));
    if (maySearch(a, st, acl.get())) continue;
    if (!acl) {
      keepFirst(first, core::ErrnoError(shown, errno));
      continue;
    }
    keepFirst(first, addSearch(fd, acl.get(), a.uid, shown));
  }
  return first;
}

core::Result<std::string> fdTarget(int fd) {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink(fdPath(fd).c_str(), buf, PATH_MAX);
  if (n < 0) return core::ErrnoError("readlink", errno);
  return std::string(buf, static_cast<std::size_t>(n));
}

// The share rules, applied to what the walk really reached: a folder moved or mounted
// over since is refused rather than judged by its old name.
core::Error checkShareable(const PlainChain& chain) {
  auto real = fdTarget(chain.item.get());
  if (!real.ok()) return real.error();
  if (*real != chain.path) return core::Error::Wrap(fmt::format("{} jest teraz {}", chain.path, *real), kUnsafePath);
  if (const std::string why = agent::forbiddenShare(chain.path, ""); !why.empty()) {
    return core::Error::New(fmt::format("tego folderu nie można udostępnić ({})", why));
  }
  return {};
}

// Whether the user the grant is made for reaches the folder themselves: search on every
// directory it was reached through, and the access asked for on the folder itself.
core::Error checkUserReaches(AccessAs& as, const PlainChain& chain, bool write) {
  for (std::size_t i = 0; i < chain.above.size(); ++i) {
    auto may = as.May(chain.above[i].get(), X_OK);
    if (!may.ok()) return may.error();
    if (!*may) return core::Error::Wrap(fmt::format("{}: brak przejścia przez {}", chain.path, ancestorName(chain.path, i)),
                                        kUserLacksAccess);
  }
  auto may = as.May(chain.item.get(), R_OK | X_OK | (write ? W_OK : 0));
  if (!may.ok()) return may.error();
  if (!*may) return core::Error::Wrap(fmt::format("{} ({})", chain.path, write ? "rwx" : "r-x"), kUserLacksAccess);
  return {};
}

core::Result<ServiceACE> aceOf(const std::string& path, uid_t account, const std::string& shown) {
  auto acl = readAcl(path, ACL_TYPE_ACCESS, shown);
  if (!acl.ok()) return acl.error();
  ServiceACE ace;
  acl_entry_t e;
  if (findEntry(acl->get(), ACL_USER, account, &e)) {
    ace.present = true;
    ace.bits = permsOf(e);
  }
  return ace;
}

}  // namespace

core::Result<ServiceAccount> LookupServiceAccount() {
  const std::string name = platform::ServiceUserName();
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int r;
  while ((r = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (r != 0 || found == nullptr) return kServiceNotInstalled;
  ServiceAccount a{name, pw.pw_uid, pw.pw_gid, {}};
  int n = 16;
  for (;;) {
    a.groups.resize(static_cast<std::size_t>(n));
    const int want = n;
    if (::getgrouplist(name.c_str(), a.gid, a.groups.data(), &n) >= 0) break;
    if (n <= want) n = want * 2;  // n was not updated: grow anyway
  }
  a.groups.resize(static_cast<std::size_t>(n));
  return a;
}

core::Result<ServiceACE> OwnServiceACE(const std::string& folder, uid_t account) {
  auto chain = OpenPlainChain(folder, O_PATH | O_DIRECTORY);
  if (!chain.ok()) return chain.error();
  return aceOf(fdPath(chain->item.get()), account, chain->path);
}

core::Error SetServiceAccess(const std::string& folder, Access op, bool write, std::optional<uid_t> forUser) {
  auto account = LookupServiceAccount();
  if (!account.ok()) return account.error();
  // An agent running as root (from a terminal, in the demo) reads everything already.
  if (account->uid == 0) return {};
  // Revoking only takes access away, so it needs no one's say.
  std::optional<AccessAs> asker;
  if (forUser && op == Access::kGrant) {
    auto who = LookupUser(*forUser);
    if (!who.ok()) return core::Error::Wrap(who.error().text(), kUserLacksAccess);
    auto started = AccessAs::Start(*who);
    if (!started.ok()) return started.error();
    asker.emplace(std::move(started).value());
  }
  // Reached with no link anywhere, judged by where that is, then changed only through
  // the descriptors: a name swapped for a link after the walk redirects nothing. This
  // may run as root (the elevated helper), asked by any process of the session.
  auto chain = OpenPlainChain(folder, O_RDONLY | O_DIRECTORY);
  if (!chain.ok()) return chain.error();
  if (op == Access::kGrant) {
    if (auto err = checkShareable(*chain)) return err;
    if (asker) {
      if (auto err = checkUserReaches(*asker, *chain, write)) return err;
    }
  }
  struct stat st {};
  if (::fstat(chain->item.get(), &st) != 0) return core::ErrnoError(chain->path, errno);
  const TreeEdit t{account->uid, op == Access::kGrant ? Edit::kSet : Edit::kRemove,
                   static_cast<acl_perm_t>(ACL_READ | ACL_EXECUTE | (write ? ACL_WRITE : 0)),
                   asker ? &*asker : nullptr};
  core::Error first = editItem(chain->item.get(), st, t.uid, t.edit, t.bits, chain->path);
  walkTree(chain->item.get(), chain->path, t, first);
  // Revoking leaves the ancestors' --x: it opens no listing and no content, another
  // shared folder may still need it, and nothing records whether a grant added it.
  if (op == Access::kGrant) keepFirst(first, openAncestors(*account, *chain));
  if (first) return first;
  core::Logf("dostęp usługi do {}: {}", chain->path, op == Access::kGrant ? "nadany" : "zabrany");
  return {};
}

core::Error GrantReadAccess(const std::string& itemPath, const std::vector<std::string>& sharedFolders) {
  auto account = LookupServiceAccount();
  if (!account.ok()) return account.error();
  if (account->uid == 0) return {};
  const std::string item = filesrv::CleanSlashPath(itemPath);
  if (item.empty() || item.front() != '/') return kUnsafePath;

  std::string folder;
  for (const auto& s : sharedFolders) {
    const std::string f = filesrv::CleanSlashPath(s);
    if (!f.empty() && f.front() == '/' && f != item && UnderDir(f, item) && f.size() > folder.size()) folder = f;
  }
  if (folder.empty()) return kUnsafePath;

  // The folder and then the item below it, each reached with no link on the way: the
  // item is inside the folder by construction, and stays the one edited below.
  auto top = OpenPlainChain(folder, O_PATH | O_DIRECTORY);
  if (!top.ok()) return top.error();
  // Only the user's own grant on the folder says what the account should have inside it.
  auto ace = aceOf(fdPath(top->item.get()), account->uid, folder);
  if (!ace.ok() || !ace->present || ace->bits == 0) return kUnsafePath;

  auto fd = OpenPlainBelow(top->item.get(), item.substr(folder == "/" ? 1 : folder.size() + 1), O_PATH);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return core::ErrnoError(item, errno);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return kUnsafePath;
  if (S_ISREG(st.st_mode) && st.st_nlink >= 2) {
    // Its other names may lie outside the shared folder.
    core::Logf("dostęp usługi do {}: pominięty – plik ma {} dowiązania twarde", item, st.st_nlink);
    return kUnsafePath;
  }

  if (auto err = editItem(fd->get(), st, account->uid, Edit::kAdd, ace->bits, item)) return err;
  // The bits given to this item: 4 read, 2 write, 1 execute (search on a folder).
  const acl_perm_t given = S_ISDIR(st.st_mode) ? ace->bits : ace->bits & fileAllowed(st.st_mode);
  core::Logf("dostęp usługi dopisany ({:#x}): {}", given, item);
  return {};
}

}  // namespace qmh::ui
