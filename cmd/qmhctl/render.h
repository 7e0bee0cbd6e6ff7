// Readable forms of the agent's answers for the terminal.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace qmh::ctl {

// The status snapshot as aligned "label: value" lines, labelled in Polish for "pl" and
// in English otherwise.
std::string RenderStatus(const core::Json& status, const std::string& lang);
// Text from phones and the cloud made safe for a terminal: control characters
// (which could steer it) and invalid UTF-8 become U+FFFD.
std::string Printable(std::string_view s);

// One event as one line: its name, then its data when there is any.
std::string RenderEvent(const std::string& name, const core::Json& data);

}  // namespace qmh::ctl
