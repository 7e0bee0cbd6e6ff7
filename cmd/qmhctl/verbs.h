// The setup verbs' arguments turned into the agent's parameters, and their answers
// turned into lines for the terminal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace qmh::ctl {

// "share PATH[:ro|:rw]…": {"folders":[{"path","read_only"}…]} in the given order. A
// relative path is taken from `cwd`; ":ro" shares read-only, ":rw" (or nothing)
// read-write. "--none" alone gives an empty list. No argument at all is an error. Error
// texts are for the user, in `lang` (Polish for "pl", else English).
core::Result<core::Json> ShareParams(const std::vector<std::string>& args, const std::string& cwd,
                                     const std::string& lang);

// "permissions [--delete on|off] [--rename on|off] [--upload on|off]" (also
// "--delete=on"; on/off, yes/no, true/false, tak/nie): {"delete","rename","upload"}
// with the switches not named taken from `status`. Nothing when no switch is named.
// Error texts in `lang`, as for ShareParams.
core::Result<std::optional<core::Json>> PermissionParams(const std::vector<std::string>& args,
                                                         const core::Json& status, const std::string& lang);

// The three switches of a status as one line ("delete yes, rename no, upload no").
std::string RenderPermissions(const core::Json& status, const std::string& lang);
// One line per shared folder of a "set_folders" answer: the path, then "(ro)" when
// read-only.
std::string RenderFolders(const core::Json& folders);
// One line per found file: its shared folder's path (from `status`, else the folder's
// id), "/", its relative path.
std::string RenderFiles(const core::Json& files, const core::Json& status);

}  // namespace qmh::ctl
