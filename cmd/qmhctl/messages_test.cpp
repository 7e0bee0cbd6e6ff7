/*
 * Checks the two lookups in messages.h against fixed expectations: ErrorText turning the agent's
 * error codes and messages into sentences in either language, and TextsFor choosing the prompt set
 * by language.
 */
#include "messages.h"

#include <gtest/gtest.h>

namespace qmh::ctl {
namespace {

TEST(Messages, CodesBecomeSentences) {
  struct Case {
    std::string code, message, lang, want;
  };
  // Known codes get a translated sentence, mostly with the code in brackets. not_ready depends on
  // whether a message came. network puts any message in before the advice. An unknown code with a
  // message comes back as "code: message", and with none as the bare code. Any language but pl
  // gets English.
  const Case cases[] = {
      {"weak_password", "", "pl", "hasło musi mieć co najmniej 10 znaków [weak_password]"},
      {"weak_password", "", "en", "the password must have at least 10 characters [weak_password]"},
      {"password_mismatch", "", "pl", "hasła się różnią [password_mismatch]"},
      {"invalid_credentials", "wrong e-mail or password", "en", "wrong e-mail address or password [invalid_credentials]"},
      {"other_user", "Quillmere Home skonfigurował inny użytkownik tego komputera", "en",
       "Quillmere Home was set up by another user of this computer [other_user]"},
      {"not_ready", "najpierw zaloguj się albo załóż konto", "pl",
       "najpierw zaloguj się (qmhctl login) albo załóż konto (qmhctl register)"},
      {"not_ready", "", "pl", "ten komputer nie jest jeszcze skonfigurowany (qmhctl setup NAZWA)"},
      {"not_ready", "", "de", "this computer is not set up yet (qmhctl setup NAME)"},
      {"network", "connect: Connection refused", "pl",
       "usługa w chmurze jest nieosiągalna: connect: Connection refused – sprawdź połączenie komputera z internetem i "
       "spróbuj ponownie"},
      {"network", "connect: Connection refused", "en",
       "the cloud service cannot be reached: connect: Connection refused – check this computer's internet connection "
       "and try again"},
      {"network", "", "en", "the cloud service cannot be reached – check this computer's internet connection and try again"},
      {"pairing_taken", "taken by another phone", "pl", "pairing_taken: taken by another phone"},
      {"injected", "", "en", "injected"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.code, c.message, c.lang), c.want) << c.code << " " << c.lang;
}

// Any language other than pl, here fr, falls back to the English prompts.
TEST(Messages, TextsPerLanguage) {
  EXPECT_STREQ(TextsFor("pl").password, "Hasło: ");
  EXPECT_STREQ(TextsFor("en").password, "Password: ");
  EXPECT_STREQ(TextsFor("fr").password, "Password: ");
}

}  // namespace
}  // namespace qmh::ctl
