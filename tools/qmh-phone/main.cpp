// qmh-phone: a phone simulator that pairs with a computer and reaches its files as the
// phone app does.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/language.h"
#include "cli.h"
#include "messages.h"
#include "platform/locale.h"
#include "qmhctl/prompt.h"
#include "state.h"

int main(int argc, char** argv) {
  using namespace qmh;
  // With SIGPIPE ignored, a write to a closed pipe or socket returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  // The language comes from the user's locale and is passed to every text, including the usage and
  // usage-problem messages printed before any command runs.
  const std::string lang = agent::LanguageOfLocale(platform::UserLocaleName());
  const phone::ParsedArgs parsed = phone::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.kind == phone::ParsedArgs::kHelp) {
    std::fputs(phone::UsageText(lang).c_str(), stdout);
    return phone::kExitOK;
  }
  if (parsed.kind == phone::ParsedArgs::kBad) {
    std::fprintf(stderr, "qmh-phone: %s\n%s", phone::UsageProblemText(parsed.problem, lang).c_str(),
                 phone::UsageText(lang).c_str());
    return phone::kExitUsage;
  }
  // The prompter and seal live until main returns, which outlasts Run; io keeps a pointer to seal
  // and a lambda holding a reference to prompter.
  ctl::Prompter prompter(stdin, stderr);
  auto seal = phone::NewProtector();
  phone::Console io;
  io.lang = lang;
  io.seal = &seal;
  // Progress output is switched on only when standard error is a terminal.
  io.progress = ::isatty(STDERR_FILENO) == 1;
  io.secret = [&prompter](const std::string& prompt) { return prompter.Secret(prompt); };
  return phone::Run(core::Context::Background(), parsed.cmd, io);
}
