// The agent's PDF child alone, for tests that run real extraction through a child
// without the whole agent: "pdf_helper_fixture --pdf-text" reads the PDF on its
// standard input, as "qmh-agent --pdf-text" does.
#include <string_view>

#include "index/pdf/helper.h"
#include "index/pdf/limits.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]) != qmh::index::pdf::kHelperFlag) return 64;
  return qmh::index::pdf::RunPdfHelper();
}
