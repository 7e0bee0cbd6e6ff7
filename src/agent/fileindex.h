// The file index behind the agent's Index seam.
#pragma once

#include "agent/agent.h"
#include "index/index.h"

namespace qmh::agent {

// Opens the SQLite file index at the path the agent gives, extracting document texts
// with `extract` (unset: none).
IndexOpener FileIndexOpener(index::TextExtractor extract = {});

}  // namespace qmh::agent
