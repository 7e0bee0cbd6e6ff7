/*
 * Turns error codes from the agent and the cloud service into short Polish or English sentences
 * that tell the user what to do next, and holds the prompts and replies for each language.
 * ErrorText checks two codes with special meanings first, then the kKnown table, and otherwise
 * shows the raw code and message. TextsFor returns one of two static tables. Both pick Polish only
 * for the exact language "pl" and English for anything else.
 */
#include "messages.h"

#include <string_view>

namespace qmh::ctl {

namespace {

// One table row: an error code with its Polish and English text.
struct Known {
  const char* code;
  const char* pl;
  const char* en;
};

// Codes of the agent and of the cloud service that a person can act on.
constexpr Known kKnown[] = {
    {"other_user", "Quillmere Home skonfigurował inny użytkownik tego komputera",
     "Quillmere Home was set up by another user of this computer"},
    {"unknown_method", "usługa nie zna tego polecenia (inna wersja?)",
     "the service does not know this command (another version?)"},
    {"bad_request", "nieprawidłowe parametry polecenia", "invalid command parameters"},
    {"password_mismatch", "hasła się różnią", "the passwords do not match"},
    {"weak_password", "hasło musi mieć co najmniej 10 znaków", "the password must have at least 10 characters"},
    {"invalid_name", "nazwa komputera musi mieć od 1 do 40 znaków", "the computer name must have 1 to 40 characters"},
    {"not_logged_in", "najpierw zaloguj się (qmhctl login) albo zarejestruj konto (qmhctl register)",
     "log in first (qmhctl login) or register an account (qmhctl register)"},
    {"invalid_folder",
     "tego folderu nie można udostępnić: nie istnieje, nie jest folderem albo jest folderem systemowym, programu "
     "lub sieciowym",
     "this folder cannot be shared: it is missing, not a folder, or a system, program or network location"},
    {"folder_access", "usługa nie może odczytać tego folderu – nadaj kontu usługi prawo odczytu (np. setfacl -R -m u:quillmere-home:rX ŚCIEŻKA)",
     "the service cannot read this folder – give the service account read access (e.g. setfacl -R -m "
     "u:quillmere-home:rX PATH)"},
    {"invalid_credentials", "nieprawidłowy e-mail albo hasło", "wrong e-mail address or password"},
    {"invalid_code", "nieprawidłowy albo nieważny kod", "wrong or expired code"},
    {"not_verified", "konto nie jest jeszcze potwierdzone – wpisz kod z e-maila (qmhctl verify KOD)",
     "the account is not confirmed yet – enter the code from the e-mail (qmhctl verify CODE)"},
    {"invalid_email", "nieprawidłowy adres e-mail", "invalid e-mail address"},
    {"email_taken", "konto z tym adresem już istnieje – zaloguj się (qmhctl login)",
     "an account with this address exists already – log in (qmhctl login)"},
    {"rate_limited", "zbyt wiele prób – spróbuj ponownie później", "too many attempts – try again later"},
    {"account_locked", "konto chwilowo zablokowane po wielu nieudanych próbach – spróbuj później",
     "the account is locked for a while after many failed attempts – try again later"},
    {"unauthorized", "sesja wygasła – zaloguj się ponownie (qmhctl login)",
     "the session has expired – log in again (qmhctl login)"},
};

}  // namespace

// Example: "weak_password" in English gives "the password must have at least 10 characters
// [weak_password]". An unlisted code "quota" with the message "full" gives "quota: full", and with
// no message just "quota".
std::string ErrorText(const std::string& code, const std::string& message, const std::string& lang) {
  const bool pl = lang == "pl";
  // "not_ready" means two things: nobody has logged in yet (with a message), or this
  // computer is not set up yet (without one).
  if (code == "not_ready") {
    if (!message.empty()) {
      return pl ? "najpierw zaloguj się (qmhctl login) albo załóż konto (qmhctl register)"
                : "log in (qmhctl login) or create an account (qmhctl register) first";
    }
    return pl ? "ten komputer nie jest jeszcze skonfigurowany (qmhctl setup NAZWA)"
              : "this computer is not set up yet (qmhctl setup NAME)";
  }
  // The agent's message names what failed (and the service's address).
  if (code == "network") {
    // Example: the message "timeout" gives "the cloud service cannot be reached: timeout – check
    // this computer's…", and an empty message leaves out the colon part.
    const std::string why = message.empty() ? "" : ": " + message;
    return pl ? "usługa w chmurze jest nieosiągalna" + why + " – sprawdź połączenie komputera z internetem i spróbuj ponownie"
              : "the cloud service cannot be reached" + why + " – check this computer's internet connection and try again";
  }
  // A linear search over the table; a matched text keeps the code in brackets, so it stays visible
  // to the user.
  for (const Known& k : kKnown) {
    if (code == k.code) return std::string(pl ? k.pl : k.en) + " [" + code + "]";
  }
  return message.empty() ? code : code + ": " + message;
}

// Texts fields are filled by position, so each table must follow the order of the Texts
// declaration. The fourth sentence needs exactly one {}, which the register verb fills with the
// e-mail through fmt.
const Texts& TextsFor(const std::string& lang) {
  static constexpr Texts kPolish = {
      "Imię: ", "Nazwisko: ", "E-mail: ", "Hasło: ", "Powtórz hasło: ", "Hasło konta: ",
      "Wysłano kod na adres {}. Wpisz go: qmhctl verify KOD",
      "Zalogowano. Teraz nazwij ten komputer: qmhctl setup NAZWA",
      "Komputer skonfigurowany. Teraz wybierz foldery: qmhctl share ŚCIEŻKA…",
      "Udostępnione foldery:", "Żaden folder nie jest udostępniony.", "Telefony mogą:", "Wysłano nowy kod.",
      "Nic nie znaleziono.", "brak danych na wejściu"};
  static constexpr Texts kEnglish = {
      "First name: ", "Last name: ", "E-mail: ", "Password: ", "Repeat the password: ", "Account password: ",
      "A code was sent to {}. Enter it: qmhctl verify CODE",
      "Logged in. Now name this computer: qmhctl setup NAME",
      "Computer set up. Now choose the folders: qmhctl share PATH…",
      "Shared folders:", "No folder is shared.", "Phones may:", "A new code was sent.",
      "Nothing found.", "no input"};
  // The returned reference points into a static table and stays valid for the program's life.
  return lang == "pl" ? kPolish : kEnglish;
}

}  // namespace qmh::ctl
