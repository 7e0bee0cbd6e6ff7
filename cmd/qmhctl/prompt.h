// Questions at the terminal: ordinary answers echoed, passwords not. When standard
// input is not a terminal, each answer is the next line of it and no question is shown.
#pragma once

#include <cstdio>
#include <string>

#include "core/error.h"

namespace qmh::ctl {

class Prompter {
 public:
  // Reads from `in` (a terminal or not), shows questions on `out`.
  Prompter(std::FILE* in, std::FILE* out);

  core::Result<std::string> Line(const std::string& question);
  // Echo is off while the terminal's line is read, and back on afterwards.
  core::Result<std::string> Secret(const std::string& question);

 private:
  core::Result<std::string> read();
  std::FILE* in_;
  std::FILE* out_;
  bool tty_;
};

}  // namespace qmh::ctl
