// What qmhctl tells the person at the terminal: the agent's error codes as sentences,
// and the prompts and confirmations of the setup verbs, in Polish or English.
#pragma once

#include <string>

namespace qmh::ctl {

// "pl" gives Polish, anything else English.
std::string ErrorText(const std::string& code, const std::string& message, const std::string& lang);

struct Texts {
  const char *firstName, *lastName, *email, *password, *passwordAgain, *accountPassword;
  const char *registered;  // "{}" is the e-mail address
  const char *loggedIn, *setUp, *shared, *noneShared, *permissions, *resent, *noResults, *noInput;
};
const Texts& TextsFor(const std::string& lang);

}  // namespace qmh::ctl
