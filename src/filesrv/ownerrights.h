// The hidden trash and its batch folders are made by the service's account, but the
// desktop user's tray later moves the items out again. So the owner of the shared
// folder gets full rights on those folders through an ACL entry.
#pragma once

#include <sys/types.h>

namespace qmh::filesrv {

// Adds a named-user entry with rwx for `owner` to the directory open at `dirFd` (any
// descriptor, O_PATH included) and widens the mask to match. Nothing to do when this
// process runs as `owner`; failures are ignored, as the trash works without it for the
// owner's own service.
void LetOwnerManage(int dirFd, uid_t owner);

}  // namespace qmh::filesrv
