// Small valid PDFs made on the spot for tests and benchmarks.
#pragma once

#include <fcntl.h>

#include <string>
#include <vector>

#include "core/testing.h"
#include "platform/unix_socket.h"

namespace qmh::index::pdf::testing {

// A PDF with one page per entry, each line of a page set top to bottom in Helvetica.
// Line bytes are WinAnsi (Latin-1 for letters): "caf\xe9" reads back as "café".
std::string MakePdf(const std::vector<std::vector<std::string>>& pages);

// The file at `path` opened for reading as the index hands it over; empty when it
// cannot be opened.
inline platform::Fd OpenPdf(const std::string& path) {
  return platform::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
}

using core::testing::ReadFile;
using core::testing::TempDir;
using core::testing::WriteFile;

}  // namespace qmh::index::pdf::testing
