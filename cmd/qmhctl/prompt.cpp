/*
 * Reads answers line by line from a stream. It shows the question only when the input is a
 * terminal and, for secrets, turns off echo while the answer is typed.
 */
#include "prompt.h"

#include <termios.h>
#include <unistd.h>

namespace qmh::ctl {

Prompter::Prompter(std::FILE* in, std::FILE* out) : in_(in), out_(out), tty_(::isatty(::fileno(in)) == 1) {}

core::Result<std::string> Prompter::read() {
  std::string line;
  int ch;
  while ((ch = std::fgetc(in_)) != EOF && ch != '\n') line += static_cast<char>(ch);
  // Only end of input with nothing read is an error; a last line without its line feed still
  // counts.
  if (ch == EOF && line.empty()) return core::Error::New("EOF");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

core::Result<std::string> Prompter::Line(const std::string& question) {
  if (tty_) {
    std::fputs(question.c_str(), out_);
    std::fflush(out_);
  }
  return read();
}

core::Result<std::string> Prompter::Secret(const std::string& question) {
  if (!tty_) return read();
  std::fputs(question.c_str(), out_);
  std::fflush(out_);
  const int fd = ::fileno(in_);
  termios old{};
  const bool saved = ::tcgetattr(fd, &old) == 0;
  if (saved) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL keeps the line feed echoed, so the next output starts on a new line.
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  auto line = read();
  if (saved) ::tcsetattr(fd, TCSAFLUSH, &old);
  return line;
}

}  // namespace qmh::ctl
