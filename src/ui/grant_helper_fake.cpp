// Plays "pkexec <tray> --grant …" for the elevation tests: checks that the tray's own
// program and "--grant" arrive as separate arguments, then does the helper's work.
#include <unistd.h>

#include <string>
#include <vector>

#include "ui/elevate.h"

int main(int argc, char** argv) {
  if (argc < 3 || argv[1][0] != '/' || ::access(argv[1], X_OK) != 0 || std::string(argv[2]) != "--grant") return 2;
  return qmh::ui::RunGrantHelper(std::vector<std::string>(argv + 3, argv + argc));
}
