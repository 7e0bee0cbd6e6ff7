// Build-time tool: qmh-iconset ROOT writes the icon theme's pictures below ROOT.
#include <cstdio>

#include "ui/iconset.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qmh-iconset ROOT\n", stderr);
    return 2;
  }
  if (qmh::core::Error err = qmh::ui::WriteIconSet(argv[1])) {
    std::fprintf(stderr, "qmh-iconset: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
