// The fixed refusals of the file server. Callers compare them by identity (Is / ==)
// and turn them into protocol codes; the texts are what a phone's user may read.
#pragma once

#include "core/error.h"

namespace qmh::filesrv {

extern const core::Error ErrNoFolder;      // unknown shared-folder id
extern const core::Error ErrOutside;       // malformed path, or one that leaves the folder
extern const core::Error ErrNotFound;      // missing, hidden, internal, link or special file
extern const core::Error ErrIsDir;         // Open of a directory
extern const core::Error ErrReadOnly;      // a change in a read-only folder
extern const core::Error ErrBadRequest;    // an upload chunk whose offset does not fit
extern const core::Error ErrNotAllowed;    // renaming or deleting a folder root
extern const core::Error ErrBadName;       // a new name that fails validName
extern const core::Error ErrExists;        // rename onto an existing name
extern const core::Error ErrDiskFull;      // not enough free space for an upload
extern const core::Error ErrAccessDenied;  // still refused after the access wait

// True for a refusal by the system's permission checks (EACCES, EPERM).
bool IsPermission(const core::Error& err);
// True when the error carries this errno value.
bool HasErrno(const core::Error& err, int code);

}  // namespace qmh::filesrv
