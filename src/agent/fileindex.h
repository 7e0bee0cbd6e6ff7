// The file index behind the agent's Index seam.
#pragma once

#include "agent/agent.h"

namespace qmh::agent {

// Opens the SQLite file index at the path the agent gives.
IndexOpener FileIndexOpener();

}  // namespace qmh::agent
