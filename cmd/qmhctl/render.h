// Readable forms of the agent's answers for the terminal.
#pragma once

#include <string>

#include "core/json.h"

namespace qmh::ctl {

// The status snapshot as aligned "label: value" lines, labelled in Polish for "pl" and
// in English otherwise.
std::string RenderStatus(const core::Json& status, const std::string& lang);
// One event as one line: its name, then its data when there is any.
std::string RenderEvent(const std::string& name, const core::Json& data);

}  // namespace qmh::ctl
