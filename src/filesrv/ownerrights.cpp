/*
 * Grants the shared folder's owner rwx on a directory through a POSIX access ACL. It reads the ACL
 * through the descriptor's /proc link, finds or adds the owner's named-user entry and sets it to
 * rwx. It then makes sure a mask entry exists and recomputes it, and writes the ACL back only when
 * every step succeeded.
 */
#include "filesrv/ownerrights.h"

#include <sys/acl.h>
#include <unistd.h>

#include <string>

namespace qmh::filesrv {

namespace {

// An entry of `acl` with tag `tag` (and qualifier `who` for named users); null if none.
acl_entry_t findEntry(acl_t acl, acl_tag_t tag, uid_t who) {
  acl_entry_t e;
  // acl_get_entry returns 1 while entries remain, so the loop ends at the last entry or on an
  // error.
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t t;
    if (acl_get_tag_type(e, &t) != 0 || t != tag) continue;
    if (tag != ACL_USER) return e;
    void* q = acl_get_qualifier(e);
    const bool same = q != nullptr && *static_cast<uid_t*>(q) == who;
    acl_free(q);
    if (same) return e;
  }
  return nullptr;
}

bool setRWX(acl_entry_t e) {
  acl_permset_t ps;
  return acl_get_permset(e, &ps) == 0 && acl_clear_perms(ps) == 0 && acl_add_perm(ps, ACL_READ) == 0 &&
         acl_add_perm(ps, ACL_WRITE) == 0 && acl_add_perm(ps, ACL_EXECUTE) == 0 && acl_set_permset(e, ps) == 0;
}

}  // namespace

void LetOwnerManage(int dirFd, uid_t owner) {
  if (::geteuid() == owner) return;
  // The descriptor may be O_PATH: its /proc link names the directory itself.
  const std::string path = "/proc/self/fd/" + std::to_string(dirFd);
  acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return;
  acl_entry_t e = findEntry(acl, ACL_USER, owner);
  bool ok = e != nullptr || (acl_create_entry(&acl, &e) == 0 && acl_set_tag_type(e, ACL_USER) == 0 &&
                             acl_set_qualifier(e, &owner) == 0);
  ok = ok && setRWX(e);
  // A named-user entry needs a mask entry for the ACL to be valid; acl_calc_mask then widens that
  // mask to cover the new rwx.
  if (ok && findEntry(acl, ACL_MASK, 0) == nullptr) {
    acl_entry_t m;
    ok = acl_create_entry(&acl, &m) == 0 && acl_set_tag_type(m, ACL_MASK) == 0;
  }
  ok = ok && acl_calc_mask(&acl) == 0 && acl_valid(acl) == 0;
  if (ok) (void)acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
  acl_free(acl);
}

}  // namespace qmh::filesrv
