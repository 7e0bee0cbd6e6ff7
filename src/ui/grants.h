// The service account's access to shared folders, through POSIX ACL named-user entries.
// The agent runs under its own system account, which can read a user's folders only
// where their ACLs let it; the tray edits them on the user's behalf.
#pragma once

#include <sys/acl.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace qmh::ui {

// "usługa nie jest zainstalowana": the service account does not exist.
extern const core::Error kServiceNotInstalled;
// "użytkownik nie ma tu dostępu": a grant asked for a user who could not reach the
// folder themselves (read and search; write too for a read-write grant).
extern const core::Error kUserLacksAccess;

// The account the agent runs as (platform::ServiceUserName), with what decides its
// access: uid, primary group and every supplementary group.
struct ServiceAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // includes gid
};

// kServiceNotInstalled when the account is unknown.
core::Result<ServiceAccount> LookupServiceAccount();

enum class Access { kGrant, kRevoke };

// Grant sets the account's named-user entry to rwX (write) or r-X on `folder` and on
// every directory and regular file below it, with the same default entry on every
// directory so new items inherit it; the mask is recomputed. Ancestors the account
// cannot search get a --x entry. Revoke removes the account's access and default
// entries from the tree; ancestors keep their --x. Every entry is attempted; the first
// failure is returned.
// The folder is reached from "/" with no symbolic link anywhere on the way (kUnsafePath
// otherwise) and a grant is refused for what the agent would never share (a system
// folder, "/", a user's whole profile); the ancestors given --x are the ones it was
// reached through. Below it, links are skipped and never followed, and so are files
// with several hard links (their other names may lie outside). All of it may run as
// root, in the elevated helper.
// A grant made for `forUser` (the helper, asked by a user's process) opens nothing the
// user could not reach: the kernel judges, as that user, every descriptor the grant
// acts on. The folder must be searchable all the way and readable (writable too for
// `write`), else kUserLacksAccess and nothing changes; below it each item gets only the
// part of the access the user has there, and what they cannot reach is left alone.
core::Error SetServiceAccess(const std::string& folder, Access op, bool write,
                             std::optional<uid_t> forUser = std::nullopt);

// Gives the account, on one item strictly inside a shared folder, the access its own
// entry on that folder has (the innermost folder when they nest), added to what the
// item already grants it. Refused (kUnsafePath) for a link anywhere on the way to the
// item, a file with several hard links, a folder without the account's own entry.
core::Error GrantReadAccess(const std::string& item, const std::vector<std::string>& sharedFolders);

// The account's named-user entry in the access ACL of `folder` (no link on the way): its
// permission bits (ACL_READ | ACL_WRITE | ACL_EXECUTE) and whether there is one. Access
// that only a default ACL would pass on is not an entry here.
struct ServiceACE {
  acl_perm_t bits = 0;
  bool present = false;
};
core::Result<ServiceACE> OwnServiceACE(const std::string& folder, uid_t account);

}  // namespace qmh::ui
