// Folder grants the user's own rights cannot make: the tray starts itself again through
// pkexec in grant-helper mode ("--grant r:PATH w:PATH ..."), and that copy, running as
// root, makes them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

namespace qmh::ui {

// "pomocnik nie skończył": the helper was still running at the time limit (and was
// killed where that is allowed).
extern const core::Error kHelperTimedOut;
// "pomocnik zgłosił błąd": the helper ended with a code other than 0, or by a signal.
extern const core::Error kHelperFailed;
// "brak procesu pomocnika": the helper could not be started.
extern const core::Error kNoHelperProcess;

inline constexpr std::chrono::milliseconds kHelperTimeLimit = std::chrono::minutes(10);

// One shared folder for the helper.
struct FolderIn {
  std::string path;
  bool readOnly = false;
};

// The helper's argument vector: `elevator` (omitted when empty), then `exe`, "--grant"
// and per folder "r:" or "w:" followed by its path, each a single argument as it is.
std::vector<std::string> HelperCommand(const std::string& elevator, const std::string& exe,
                                       const std::vector<FolderIn>& folders);

// Runs this program (/proc/self/exe) in grant-helper mode through /usr/bin/pkexec and
// waits up to `limit`. QMH_ELEVATE, when set, replaces pkexec: empty runs the program
// directly, anything else names the program to run instead (for tests).
core::Error ElevateGrant(const std::vector<FolderIn>& folders, std::chrono::milliseconds limit = kHelperTimeLimit);

// The helper's work, on the arguments after "--grant": "w:PATH" grants the service
// read-write access to that folder tree, "r:PATH" read-only; anything else is ignored.
// Started by pkexec (PKEXEC_UID set), it grants only where that user reaches themselves
// (SetServiceAccess's forUser); run by root directly, wherever the share rules allow.
// 1 when any grant failed or was refused, else 0.
int RunGrantHelper(const std::vector<std::string>& args);

}  // namespace qmh::ui
