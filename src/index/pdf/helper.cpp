#include "index/pdf/helper.h"

#include <cerrno>
#include <string_view>

#include "index/pdf/inprocess.h"

namespace qmh::index::pdf {

int RunPdfHelper(int in, int out) {
  const std::string text = PdfInProcess(in);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(out, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // the reader is gone; nobody is left to tell
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace qmh::index::pdf
