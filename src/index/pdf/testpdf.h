// Small valid PDFs made on the spot for tests and benchmarks.
#pragma once

#include <string>
#include <vector>

#include "core/testing.h"

namespace qmh::index::pdf::testing {

// A PDF with one page per entry, each line of a page set top to bottom in Helvetica.
// Line bytes are WinAnsi (Latin-1 for letters): "caf\xe9" reads back as "café".
std::string MakePdf(const std::vector<std::vector<std::string>>& pages);

using core::testing::ReadFile;
using core::testing::TempDir;
using core::testing::WriteFile;

}  // namespace qmh::index::pdf::testing
