/*
 * Turns the phone commands' results and errors into user-facing text in Polish or English, and
 * maps them to exit codes. Every text goes through Say, which takes the Polish variant only for
 * the language "pl", takes English for anything else, and fills the placeholders with fmt. The
 * error texts work out what failed in a fixed order: a cloud APIError's code, then typed payloads
 * fetched with As<>, then error identities tested with Is, and last a generic sentence. A few
 * shared helpers keep one wording for an unreachable service, an unexplained refusal and a phone
 * the service no longer accepts, whether the error came from login, pairing or dialling.
 */
#include "messages.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>

#include "cloud/records.h"
#include "core/time.h"
#include "dial.h"
#include "proto/qr.h"

namespace qmh::phone {

namespace {

// The text of the chosen language, formatted with `args`.
template <class... Args>
std::string Say(const std::string& lang, const char* pl, const char* en, Args&&... args) {
  // The format string is picked at run time, so fmt cannot check it at compile time; both variants
  // must hold the same placeholders in the same order, and a mismatch with the arguments throws
  // fmt::format_error only when that text is produced. Literal braces in either text must be
  // doubled.
  return fmt::format(fmt::runtime(lang == "pl" ? pl : en), std::forward<Args>(args)...);
}

// Used when the error carries no APIError, that is, when no answer came back from the service; the
// error's own text is kept in brackets after the address.
std::string Unreachable(const core::Error& err, const std::string& lang, const std::string& server) {
  return Say(lang,
             "brak połączenia z usługą pod adresem {} ({}); sprawdź adres (-server) i sieć, potem spróbuj ponownie",
             "cannot reach the service at {} ({}); check the address (-server) and the network, then try again", server,
             err.text());
}

// A refused WebSocket upgrade carries the status alone.
std::string OtherRefusal(const cloud::APIError& e, const std::string& lang) {
  // An empty message is replaced by the status: status 403 with code "x" gives "the service
  // refused: HTTP 403 [x]", and with no code the bracket is left out.
  const std::string what = e.message.empty() ? fmt::format("HTTP {}", e.status) : e.message;
  return Say(lang, "usługa odmówiła: {}{}; spróbuj ponownie później", "the service refused: {}{}; try again later",
             what, e.code.empty() ? "" : " [" + e.code + "]");
}

// The device's own refusals: the state names a phone the service does not (or no
// longer) accepts.
std::string DeviceRefused(const std::string& lang, const std::string& server) {
  // The same text serves the token, signalling and unauthorized cases of pairing and dialling, so
  // every one of them sends the user back to logging in.
  return Say(lang,
             "usługa {} nie zna już tego telefonu albo nie przyjęła jego podpisu; zaloguj się ponownie: "
             "qmh-phone login E-MAIL",
             "the service {} no longer knows this phone or did not accept its signature; log in again: "
             "qmh-phone login E-MAIL",
             server);
}

// The code compared is r.code and not the APIError's, so the exchange step's codes are handled
// before the APIError is looked up and need none. Past that point a missing APIError means the
// service was not reached, which also makes the final dereference of e valid.
std::string CloudText(const PairResult& r, const std::string& lang, const std::string& server,
                      const std::string& qrOrigin) {
  const cloud::APIError* e = cloud::AsAPIError(r.error);
  const std::string& c = r.code;
  // Exchange-step codes come from the service relaying to the computer; any code that is not
  // recognised still yields a relay message with the code shown.
  if (r.step == PairStep::kExchange && !c.empty()) {
    if (c == "offline") {
      return Say(lang,
                 "komputer nie jest teraz połączony z usługą; sprawdź, czy działa na nim Quillmere Home, i spróbuj "
                 "ponownie z nowym kodem",
                 "the computer is not connected to the service right now; make sure Quillmere Home runs on it, then "
                 "try again with a new code");
    }
    if (c == "not_linked") {
      return Say(lang,
                 "usługa nie łączy już telefonu z komputerem (parowanie porzucone); pokaż nowy kod i spróbuj ponownie",
                 "the service no longer links this phone to the computer (pairing dropped); show a new code and try "
                 "again");
    }
    return Say(lang, "usługa nie przekazała wiadomości do komputera [{}]; spróbuj ponownie z nowym kodem",
               "the service did not pass the message on to the computer [{}]; try again with a new code", c);
  }
  if (e == nullptr) return Unreachable(r.error, lang, server);
  // At the token step these three codes mean the stored device identity or its signature was
  // rejected, so the user is told to log in again.
  if (r.step == PairStep::kToken && (c == "not_found" || c == "invalid_signature" || c == "invalid_nonce")) {
    return DeviceRefused(lang, server);
  }
  // "unauthorized" is taken as a rejected device at any step, not only at the token step.
  if (c == "unauthorized") return DeviceRefused(lang, server);
  // invalid_name is explained as a name rule only at the rename step; at other steps it falls
  // through to the generic refusal.
  if (r.step == PairStep::kRename && c == "invalid_name") {
    return Say(lang, "nazwa telefonu musi mieć od 1 do 40 znaków, bez znaków sterujących; wybierz inną (--name)",
               "the phone's name must have 1 to 40 characters and no control characters; choose another (--name)");
  }
  if (r.step == PairStep::kClaim) {
    if (c == "invalid_claim") {
      return Say(lang,
                 "usługa nie przyjęła kodu (nie pasuje do oferty parowania); zeskanuj go ponownie w całości albo "
                 "poproś o nowy",
                 "the service did not accept the code (it does not match the pairing offer); scan it again in full "
                 "or ask for a new one");
    }
    if (c == "pairing_taken") {
      return Say(lang, "ten kod wykorzystał już inny telefon; poproś o nowy kod",
                 "another phone has already used this code; ask for a new one");
    }
    if (c == "not_found") {
      // An empty qrOrigin skips this branch. Otherwise the server is reduced to its origin and
      // compared with the QR code's origin; when they differ, the text suggests logging in to the
      // code's service, whose origin fills two placeholders.
      if (!qrOrigin.empty() && proto::ServiceOrigin(server) != qrOrigin) {
        return Say(lang,
                   "usługa {} nie zna tego kodu, a kod pochodzi z usługi {}; zaloguj telefon w tej usłudze "
                   "(qmh-phone -server {} login E-MAIL)",
                   "the service {} does not know this code, and the code comes from the service {}; log the phone "
                   "in there (qmh-phone -server {} login E-MAIL)",
                   server, qrOrigin, qrOrigin);
      }
      return Say(lang, "usługa nie zna tego kodu (anulowany albo z innego konta); poproś o nowy kod",
                 "the service does not know this code (cancelled, or from another account); ask for a new one");
    }
    if (c == "forbidden") {
      return Say(lang,
                 "ten telefon nie może użyć tego kodu: komputer należy do innego konta; zaloguj telefon na konto "
                 "komputera (qmh-phone login E-MAIL)",
                 "this phone cannot use this code: the computer belongs to another account; log the phone in to the "
                 "computer's account (qmh-phone login E-MAIL)");
    }
  }
  // e is known to be non-null here because of the check above.
  return OtherRefusal(*e, lang);
}

// Local time to the minute, used for each pairing's date in the status text.
std::string Local(const core::Time& t) { return core::LocalStamp(t, "%Y-%m-%d %H:%M"); }

}  // namespace

// Only the six listed outcomes have their own status; cloud errors, key mismatches and plain
// failures share kExitError. The switch has no default, so a compiler can warn when an outcome is
// added, and the return after it also covers values outside the enum.
int ExitCode(PairOutcome o) {
  switch (o) {
    case PairOutcome::kPaired:
      return kExitOK;
    case PairOutcome::kLocked:
      return kExitLocked;
    case PairOutcome::kWrongPassword:
      return kExitWrongPassword;
    case PairOutcome::kRefused:
      return kExitRefused;
    case PairOutcome::kTimeout:
      return kExitTimeout;
    case PairOutcome::kExpired:
      return kExitExpired;
    case PairOutcome::kCloudError:
    case PairOutcome::kKeyMismatch:
    case PairOutcome::kFailed:
      break;
  }
  return kExitError;
}

// Both variants must list the same commands and options. The text passes through fmt with no
// arguments, so any brace added to it must be doubled or formatting throws.
std::string UsageText(const std::string& lang) {
  return Say(
      lang,
      "użycie: qmh-phone [-server URL] [-state PLIK] [OPCJE POŁĄCZENIA] POLECENIE\n"
      "  login E-MAIL [--name NAZWA]   loguje telefon do konta i rejestruje go (pyta o hasło)\n"
      "  pair KOD [--name NAZWA]       paruje z komputerem z tekstu kodu QR (pyta o hasło konta)\n"
      "  status [--json]               konto, telefon i sparowane komputery\n"
      "Pliki sparowanego komputera (FOLDER: nazwa albo identyfikator udostępnionego folderu):\n"
      "  folders                       udostępnione foldery\n"
      "  ls FOLDER [ŚCIEŻKA]           zawartość folderu: d/-, rozmiar, czas zmiany, nazwa\n"
      "  get FOLDER ŚCIEŻKA [LOKALNY]  pobiera plik; krótszy plik lokalny jest wznawiany\n"
      "  put FOLDER KATALOG LOKALNY    wysyła plik lokalny do katalogu w folderze\n"
      "  mv FOLDER ŚCIEŻKA NOWA_NAZWA  zmienia nazwę\n"
      "  rm FOLDER ŚCIEŻKA             przenosi do kosza komputera\n"
      "  search TEKST                  szuka w nazwach plików i w treści dokumentów\n"
      "  cats                          liczba plików w każdej kategorii\n"
      "  list KATEGORIA [OD [ILE]]     pliki kategorii, od najnowszych\n"
      "  thumb FOLDER ŚCIEŻKA [BOK]    miniatura JPEG na standardowe wyjście\n"
      "  shell                         takie polecenia z wejścia, wiersz po wierszu, przez jedno połączenie\n"
      "--json (poza thumb i shell) wypisuje odpowiedź komputera jako JSON.\n"
      "Opcje połączenia: -computer NAZWA|ID (gdy sparowano kilka komputerów), -bind ADRES (adres\n"
      "lokalny dla ICE, można powtarzać; domyślnie wszystkie), -stun HOST:PORT, -relay-only (tylko\n"
      "przez przekaźnik TURN usługi).\n"
      "Hasła są czytane z terminala bez echa albo, gdy wejście nie jest terminalem, kolejno z wejścia.\n"
      "Stan: -state, domyślnie $XDG_STATE_HOME/quillmere-home/phone.json.\n"
      "Kody wyjścia: 0 sukces, 1 błąd, 2 złe wywołanie, 3 parowanie zablokowane, 4 złe hasło,\n"
      "5 komputer odmówił parowania, 6 brak odpowiedzi w czasie, 7 kod wygasł, 8 brak połączenia\n"
      "z komputerem (albo zerwane), 9 komputer odmówił wykonania polecenia (shell: kod pierwszego\n"
      "nieudanego polecenia).\n",
      "usage: qmh-phone [-server URL] [-state FILE] [CONNECTION OPTIONS] COMMAND\n"
      "  login E-MAIL [--name NAME]    logs the phone in to the account and registers it (asks for the password)\n"
      "  pair CODE [--name NAME]       pairs with a computer from the QR code's text (asks for the account password)\n"
      "  status [--json]               the account, the phone and its paired computers\n"
      "Files of a paired computer (FOLDER: a shared folder's name or id):\n"
      "  folders                       the shared folders\n"
      "  ls FOLDER [PATH]              a folder's entries: d/-, size, modification time, name\n"
      "  get FOLDER PATH [LOCAL]       downloads a file; a shorter local file is resumed\n"
      "  put FOLDER DIR LOCAL          uploads a local file into a directory of the folder\n"
      "  mv FOLDER PATH NEWNAME        renames\n"
      "  rm FOLDER PATH                moves to the computer's trash\n"
      "  search TEXT                   searches file names and the text of documents\n"
      "  cats                          the number of files in each category\n"
      "  list CAT [OFFSET [LIMIT]]     a category's files, newest first\n"
      "  thumb FOLDER PATH [SIDE]      a JPEG thumbnail to standard output\n"
      "  shell                         such commands from standard input, line by line, over one connection\n"
      "--json (all but thumb and shell) prints the computer's answer as JSON.\n"
      "Connection options: -computer NAME|ID (when several computers are paired), -bind ADDR (a local\n"
      "address for ICE, may be repeated; all by default), -stun HOST:PORT, -relay-only (only through\n"
      "the service's TURN relay).\n"
      "Passwords are read from the terminal without echo, or line by line from standard input.\n"
      "State: -state, by default $XDG_STATE_HOME/quillmere-home/phone.json.\n"
      "Exit status: 0 success, 1 error, 2 usage, 3 pairing locked, 4 wrong password,\n"
      "5 pairing refused by the computer, 6 no answer in time, 7 code expired, 8 no connection to\n"
      "the computer (or it broke off), 9 the computer refused the request (shell: the status of\n"
      "the first command that failed).\n");
}

std::string UsageProblemText(const UsageProblem& p, const std::string& lang) {
  switch (p.kind) {
    case UsageProblem::kNoCommand:
      return Say(lang, "brak polecenia", "no command given");
    case UsageProblem::kUnknownCommand:
      return Say(lang, "nieznane polecenie „{}”", "unknown command \"{}\"", p.detail);
    case UsageProblem::kUnknownOption:
      return Say(lang, "nieznana opcja -{}", "unknown option -{}", p.detail);
    case UsageProblem::kMissingValue:
      return Say(lang, "opcja -{} wymaga wartości", "option -{} needs a value", p.detail);
    case UsageProblem::kEmptyValue:
      return Say(lang, "opcja -{} nie może być pusta", "option -{} must not be empty", p.detail);
    case UsageProblem::kBadNumber:
      return Say(lang, "„{}” nie jest liczbą całkowitą 0 lub większą", "\"{}\" is not a whole number of 0 or more",
                 p.detail);
    case UsageProblem::kNotInShell:
      return Say(lang, "polecenia {} nie ma w shell; tu działają tylko polecenia plików",
                 "{} is not available in the shell; only the file commands are", p.detail);
    case UsageProblem::kBadWords:
      return Say(lang, "nie da się podzielić wiersza na słowa ({})", "cannot split the line into words ({})",
                 p.detail);
    case UsageProblem::kArguments:
      break;
  }
  // These two commands take exactly one argument and the four below take none; any other command
  // gets the generic text pointing to help.
  if (p.detail == "login" || p.detail == "pair") {
    return Say(lang, "{} wymaga dokładnie jednego argumentu", "{} takes exactly one argument", p.detail);
  }
  if (p.detail == "status" || p.detail == "folders" || p.detail == "cats" || p.detail == "shell") {
    return Say(lang, "{} nie przyjmuje argumentów", "{} takes no arguments", p.detail);
  }
  return Say(lang, "zła liczba argumentów {}; zobacz qmh-phone help", "wrong number of arguments for {}; see qmh-phone help",
             p.detail);
}

// Cloud errors are worded by CloudText, which needs the server and the QR code's origin; kFailed
// and any value outside the enum end in the generic failure text with the error's own text.
std::string PairText(const PairResult& r, const std::string& lang, const std::string& server,
                     const std::string& qrOrigin) {
  switch (r.outcome) {
    case PairOutcome::kPaired:
      return Say(lang, "sparowano z {}", "paired with {}", r.pairing.computerName);
    case PairOutcome::kLocked:
      return Say(lang,
                 "parowanie jest zablokowane na komputerze przez {} s po zbyt wielu nieudanych próbach; odczekaj i "
                 "spróbuj ponownie z nowym kodem",
                 "pairing is locked on the computer for {} seconds after too many failed attempts; wait, then try "
                 "again with a new code",
                 r.retryAfter);
    case PairOutcome::kWrongPassword:
      return Say(lang,
                 "złe hasło: komputer skonfigurowano z innym hasłem konta (albo kod nie pochodzi z tego komputera); "
                 "spróbuj ponownie z właściwym hasłem",
                 "wrong password: the computer was set up with another account password (or the code is not from "
                 "this computer); try again with the right password");
    case PairOutcome::kRefused:
      // A refusal caused by the computer failing to confirm the pairing at the service gets its
      // own advice, and so does a removed link; any other non-empty refusal code is appended in
      // brackets.
      if (r.refusal == cloud::kPakeApproveFailed) {
        return Say(lang,
                   "komputer przyjął hasło, ale nie mógł potwierdzić parowania w usłudze; sprawdź jego połączenie i "
                   "spróbuj ponownie z nowym kodem",
                   "the computer accepted the password but could not confirm the pairing at the service; check its "
                   "connection and try again with a new code");
      }
      if (r.refusal == "link_revoked") {
        return Say(lang, "parowanie zostało przerwane (powiązanie usunięto); pokaż nowy kod i spróbuj ponownie",
                   "the pairing was cancelled (the link was removed); show a new code and try again");
      }
      return Say(lang, "komputer nie przyjął parowania{}; pokaż na nim nowy kod i spróbuj ponownie",
                 "the computer did not accept the pairing{}; show a new code on it and try again",
                 r.refusal.empty() ? "" : " [" + r.refusal + "]");
    case PairOutcome::kExpired:
      return Say(lang, "kod wygasł, poproś o nowy (pokaż nowy kod QR na komputerze)",
                 "the code has expired, ask for a new one (show a new QR code on the computer)");
    case PairOutcome::kTimeout:
      return Say(lang,
                 "brak odpowiedzi komputera w wyznaczonym czasie; sprawdź, czy działa na nim Quillmere Home i czy "
                 "ma połączenie, potem spróbuj ponownie z nowym kodem",
                 "no answer from the computer in time; make sure Quillmere Home runs on it and is connected, then "
                 "try again with a new code");
    case PairOutcome::kCloudError:
      return CloudText(r, lang, server, qrOrigin);
    case PairOutcome::kKeyMismatch:
      return Say(lang,
                 "komputer, który odpowiedział, nie ma klucza z kodu QR ({}); parowania nie zapisano, a powiązanie "
                 "usunięto; pokaż nowy kod i spróbuj ponownie",
                 "the computer that answered does not hold the key from the QR code ({}); the pairing was not "
                 "stored and the link was removed; show a new code and try again",
                 r.error.text());
    case PairOutcome::kFailed:
      break;
  }
  return Say(lang, "parowanie nie powiodło się ({}); spróbuj ponownie z nowym kodem",
             "pairing failed ({}); try again with a new code", r.error.text());
}

// The same split as CloudText: no APIError means the service could not be reached, and
// unrecognised codes go to OtherRefusal with the message or status shown.
std::string LoginErrorText(const core::Error& err, const std::string& lang, const std::string& server) {
  const cloud::APIError* e = cloud::AsAPIError(err);
  if (e == nullptr) return Unreachable(err, lang, server);
  const std::string& c = e->code;
  if (c == "invalid_credentials") {
    return Say(lang, "nieprawidłowy e-mail albo hasło; sprawdź je i spróbuj ponownie",
               "wrong e-mail address or password; check them and try again");
  }
  if (c == "not_verified") {
    return Say(lang, "konto nie jest jeszcze potwierdzone; wpisz najpierw kod z e-maila (qmhctl verify KOD)",
               "the account is not confirmed yet; enter the code from the e-mail first (qmhctl verify CODE)");
  }
  if (c == "account_locked") {
    // retryAfter's count is rounded up to whole minutes, taking the count as seconds: 61 gives (61
    // + 59) / 60 = 2. A count of 0, or a negative one such as -30 giving 0, falls back to 15.
    const auto minutes = (e->retryAfter.count() + 59) / 60;
    return Say(lang, "konto zablokowane po wielu nieudanych logowaniach; spróbuj ponownie za {} min",
               "the account is locked after many failed logins; try again in {} min", minutes > 0 ? minutes : 15);
  }
  if (c == "invalid_email") {
    return Say(lang, "nieprawidłowy adres e-mail; popraw go i spróbuj ponownie",
               "invalid e-mail address; correct it and try again");
  }
  if (c == "invalid_name") {
    return Say(lang, "nazwa telefonu musi mieć od 1 do 40 znaków, bez znaków sterujących; wybierz inną (--name)",
               "the phone's name must have 1 to 40 characters and no control characters; choose another (--name)");
  }
  return OtherRefusal(*e, lang);
}

// A kept device is said to stay registered under its name; a new one gets a hint to pair next,
// because a new device starts with no pairings.
std::string LoggedInText(const LoginResult& r, const std::string& lang) {
  if (r.reused) {
    return Say(lang, "zalogowano jako {}; telefon pozostaje zarejestrowany jako „{}”",
               "logged in as {}; the phone stays registered as \"{}\"", r.state.email, r.state.name);
  }
  return Say(lang, "zalogowano jako {}; telefon zarejestrowano jako „{}”; teraz sparuj go: qmh-phone pair KOD",
             "logged in as {}; the phone is registered as \"{}\"; now pair it: qmh-phone pair CODE", r.state.email,
             r.state.name);
}

// Three header lines, then either the hint to pair when there are no pairings or one line per
// pairing with its link ID and local pairing time.
std::string StatusText(const State& s, const std::string& lang) {
  std::string out =
      Say(lang, "Serwer:   {}\nKonto:    {}\nTelefon:  {} ({})\n", "Server:   {}\nAccount:  {}\nPhone:    {} ({})\n",
          s.server, s.email, s.name, s.deviceID.String());
  if (s.pairings.empty()) {
    return out + Say(lang, "Brak sparowanych komputerów: qmh-phone pair KOD\n",
                     "No paired computers yet: qmh-phone pair CODE\n");
  }
  out += Say(lang, "Sparowane komputery:\n", "Paired computers:\n");
  for (const auto& p : s.pairings) {
    out += Say(lang, "  {}: powiązanie {}, od {}\n", "  {}: link {}, since {}\n", p.computerName, p.linkID.String(),
               Local(p.pairedAt));
  }
  return out;
}

std::string NoStateText(const std::string& path, const std::string& lang) {
  return Say(lang, "brak stanu telefonu ({}); najpierw zaloguj telefon: qmh-phone login E-MAIL",
             "no phone state yet ({}); log the phone in first: qmh-phone login E-MAIL", path);
}

// saving picks the write-failure text; otherwise the read-failure text suggests another -state
// file or removing this one and logging in again.
std::string StateErrorText(const core::Error& err, const std::string& path, bool saving, const std::string& lang) {
  if (saving) {
    return Say(lang, "nie udało się zapisać stanu telefonu {} ({}); sprawdź miejsce i uprawnienia",
               "could not save the phone's state {} ({}); check the space and permissions", path, err.text());
  }
  return Say(lang,
             "nie udało się odczytać stanu telefonu {} ({}); podaj inny plik (-state) albo zaloguj się ponownie "
             "po usunięciu tego",
             "could not read the phone's state {} ({}); give another file (-state), or remove it and log in again",
             path, err.text());
}

std::string BadQRText(const core::Error& err, const std::string& lang) {
  return Say(lang, "to nie jest poprawny kod parowania ({}); skopiuj cały tekst kodu QR pokazanego na komputerze",
             "this is not a valid pairing code ({}); copy the whole text of the QR code shown on the computer",
             err.text());
}

namespace {

std::string FolderList(const std::vector<filesrv::FolderInfo>& folders) {
  std::string out;
  // Joins entries as "Name (ID)" separated by ", "; the separator is skipped only for the first
  // entry, since each entry adds at least the parentheses. An empty list gives an empty string.
  for (const auto& f : folders) out += fmt::format("{}{} ({})", out.empty() ? "" : ", ", f.Name, f.ID);
  return out;
}

std::string ComputerList(const std::vector<Pairing>& pairings) {
  std::string out;
  for (const auto& p : pairings) {
    out += fmt::format("{}{} ({})", out.empty() ? "" : ", ", p.computerName, p.computerID.String());
  }
  return out;
}

}  // namespace

std::string ChooseErrorText(const core::Error& err, const std::string& lang) {
  // An error without a ComputerChoice payload is taken to mean no computer is paired at all. With
  // one, an empty given name means several computers exist and none was chosen, ambiguous means
  // several share the given name, and otherwise no computer matched.
  const ComputerChoice* c = err.As<ComputerChoice>();
  if (c == nullptr) {
    return Say(lang, "telefon nie jest sparowany z żadnym komputerem; najpierw: qmh-phone pair KOD",
               "this phone is not paired with any computer yet; first: qmh-phone pair CODE");
  }
  if (c->given.empty()) {
    return Say(lang, "sparowano kilka komputerów; wybierz jeden opcją -computer NAZWA|ID: {}",
               "several computers are paired; choose one with -computer NAME|ID: {}", ComputerList(c->candidates));
  }
  if (c->ambiguous) {
    return Say(lang, "kilka sparowanych komputerów nazywa się „{}”; podaj identyfikator: {}",
               "several paired computers are called \"{}\"; give the id: {}", c->given, ComputerList(c->candidates));
  }
  return Say(lang, "nie ma sparowanego komputera „{}”; sparowane: {}", "no paired computer \"{}\"; paired: {}",
             c->given, ComputerList(c->candidates));
}

std::string DialErrorText(const core::Error& err, const std::string& lang, const std::string& server,
                          const std::string& computer) {
  // Without a DialFailure payload only the computer's name and the error's text are shown.
  const DialFailure* f = err.As<DialFailure>();
  if (f == nullptr) {
    return Say(lang, "nie udało się połączyć z komputerem {} ({})", "could not connect to the computer {} ({})",
               computer, err.text());
  }
  const cloud::APIError* api = cloud::AsAPIError(f->cause);
  switch (f->step) {
    case DialFailure::kToken:
    case DialFailure::kSignalling:
      // The token and signalling steps share their handling: no APIError means the service was not
      // reached, and the four identity codes mean the stored device was rejected.
      if (api == nullptr) return Unreachable(f->cause, lang, server);
      if (api->code == "unauthorized" || api->code == "not_found" || api->code == "invalid_signature" ||
          api->code == "invalid_nonce") {
        return DeviceRefused(lang, server);
      }
      return OtherRefusal(*api, lang);
    case DialFailure::kTurn:
      return Say(lang,
                 "-relay-only wymaga przekaźnika TURN, a usługa go nie podała ({}); spróbuj bez -relay-only",
                 "-relay-only needs a TURN relay, and the service gave none ({}); try without -relay-only",
                 f->cause.text());
    case DialFailure::kService:
      // At the service step the relay's own code is used, not an APIError; codes other than
      // offline and not_linked are shown in brackets.
      if (f->code == "offline") {
        return Say(lang,
                   "komputer {} nie jest teraz połączony z usługą; sprawdź, czy działa na nim Quillmere Home i czy "
                   "ma sieć",
                   "the computer {} is not connected to the service right now; make sure Quillmere Home runs on it "
                   "and it is online",
                   computer);
      }
      if (f->code == "not_linked") {
        return Say(lang, "usługa nie łączy już tego telefonu z komputerem {}; sparuj je ponownie (qmh-phone pair KOD)",
                   "the service no longer links this phone with the computer {}; pair them again (qmh-phone pair "
                   "CODE)",
                   computer);
      }
      return Say(lang, "usługa nie przekazała wiadomości do komputera {} [{}]; spróbuj ponownie",
                 "the service did not pass the messages on to the computer {} [{}]; try again", computer, f->code);
    case DialFailure::kRevoked:
      return Say(lang, "powiązanie z komputerem {} usunięto w trakcie łączenia; sparuj je ponownie",
                 "the link with the computer {} was removed while connecting; pair them again", computer);
    case DialFailure::kTimeout:
      return Say(lang,
                 "nie udało się połączyć z komputerem {} w wyznaczonym czasie; nie znaleziono drogi przez sieć "
                 "(spróbuj -stun HOST:PORT albo sprawdź sieć komputera)",
                 "no connection to the computer {} in time: no network path was found (try -stun HOST:PORT, or "
                 "check the computer's network)",
                 computer);
    case DialFailure::kNetwork:
      return Say(lang, "nie udało się połączyć z komputerem {} ({}); nie ma drogi przez sieć między nimi",
                 "could not connect to the computer {} ({}): there is no network path between the two", computer,
                 f->cause.text());
    case DialFailure::kHandshake:
      return Say(lang,
                 "komputer {} nie przyjął bezpiecznego połączenia (jego klucz nie pasuje do parowania albo nie zna "
                 "już tego telefonu); sparuj je ponownie",
                 "the computer {} did not accept the secure connection (its key does not match the pairing, or it "
                 "no longer knows this phone); pair them again",
                 computer);
    // Cancellation, and any value outside the enum, end in the plain "cancelled" text.
    case DialFailure::kCanceled:
      break;
  }
  return Say(lang, "łączenie przerwane", "connecting was cancelled");
}

// The refusal code is looked up linearly in the table; a known code gives its sentence followed by
// the code in brackets, and an unknown one gives a generic refusal that still shows the code.
std::string RefusalText(const std::string& code, const std::string& lang) {
  struct Row {
    const char* code;
    const char* pl;
    const char* en;
  };
  static constexpr Row kRows[] = {
      {"bad_request", "komputer nie zrozumiał żądania", "the computer did not understand the request"},
      {"unsupported", "komputer tego nie obsługuje (indeks plików jest niedostępny)",
       "the computer does not support this (its file index is not available)"},
      {"error", "komputer nie zdołał wykonać polecenia; spróbuj ponownie",
       "the computer could not carry out the request; try again"},
      {"not_allowed",
       "komputer na to nie pozwala: zmiany z telefonów są wyłączone w jego ustawieniach albo to sam udostępniony "
       "folder",
       "the computer does not allow this: changes from phones are switched off in its settings, or this is a "
       "shared folder itself"},
      {"no_folder", "nie ma takiego udostępnionego folderu (może już nie jest udostępniany)",
       "no such shared folder (perhaps it is no longer shared)"},
      {"outside", "niepoprawna ścieżka albo prowadzi poza udostępniony folder",
       "the path is malformed or leads outside the shared folder"},
      {"not_found", "nie ma takiego pliku ani folderu", "no such file or folder"},
      {"is_dir", "to folder, a nie plik", "this is a folder, not a file"},
      {"read_only", "ten folder jest udostępniony tylko do odczytu", "this folder is shared read-only"},
      {"bad_name", "niedozwolona nazwa (pusta, ukryta, za długa albo z zakazanymi znakami)",
       "the name is not allowed (empty, hidden, too long or with forbidden characters)"},
      {"exists", "element o tej nazwie już istnieje", "an item with that name already exists"},
      {"disk_full", "na dysku komputera brakuje miejsca", "the computer's disk has not enough free space"},
      {"access_denied", "system komputera nie pozwala na dostęp do tego elementu",
       "the computer's system denies access to this item"},
      {"io", "komputer nie zdołał odczytać pliku", "the computer could not read the file"},
      {"too_big", "za duże: plik za duży na miniaturę albo odpowiedź nie mieści się w jednej wiadomości",
       "too big: the file is too large for a thumbnail, or the answer does not fit into one message"},
      {"no_thumb", "z tego pliku nie da się zrobić miniatury", "no thumbnail can be made of this file"},
  };
  for (const auto& r : kRows) {
    // The table's texts are passed as arguments to a fixed format, so braces inside them are
    // printed as they are.
    if (code == r.code) return fmt::format("{} [{}]", lang == "pl" ? r.pl : r.en, code);
  }
  return Say(lang, "komputer odmówił [{}]", "the computer refused [{}]", code);
}

std::string FileErrorText(const core::Error& err, const std::string& lang) {
  // The order matters: a computer's refusal code wins over every other reading of the error, and
  // the broken-connection text is the fallback for anything not matched.
  if (const std::string code = RefusalCode(err); !code.empty()) return RefusalText(code, lang);
  if (const FolderChoice* c = err.As<FolderChoice>()) {
    if (c->ambiguous) {
      return Say(lang, "kilka udostępnionych folderów nazywa się „{}”; podaj identyfikator: {}",
                 "several shared folders are called \"{}\"; give the id: {}", c->given, FolderList(c->candidates));
    }
    // An empty candidate list means the computer shares no folder at all; this is tested after
    // ambiguity, so an ambiguous choice always lists its candidates.
    if (c->candidates.empty()) {
      return Say(lang, "nie ma udostępnionego folderu „{}”; komputer nie udostępnia żadnego",
                 "no shared folder \"{}\"; the computer shares none", c->given);
    }
    return Say(lang, "nie ma udostępnionego folderu „{}”; udostępnione: {}", "no shared folder \"{}\"; shared: {}",
               c->given, FolderList(c->candidates));
  }
  if (const LocalFile* f = err.As<LocalFile>()) {
    return Say(lang, "nie można użyć pliku lokalnego {} ({})", "cannot use the local file {} ({})", f->path,
               std::strerror(f->errnum));
  }
  if (err.Is(kChangedRemotely)) {
    return Say(lang, "plik zmienił się na komputerze w trakcie pobierania ({}); pobierz go jeszcze raz",
               "the file changed on the computer during the download ({}); download it again", err.text());
  }
  if (err.Is(kBadReply)) {
    return Say(lang, "odpowiedź komputera jest niezgodna z protokołem ({}); połączenie zamknięto",
               "the computer's answer does not follow the protocol ({}); the connection was closed", err.text());
  }
  if (err.Is(fileproto::kSilent)) {
    // kAnswerLimit's count fills the seconds slot of the text.
    return Say(lang, "komputer przestał odpowiadać (nic od {} s); połączenie zamknięto",
               "the computer stopped answering (nothing for {} s); the connection was closed", kAnswerLimit.count());
  }
  return Say(lang, "połączenie z komputerem zostało zerwane ({})", "the connection to the computer broke off ({})",
             err.text());
}

// Follows the same classification as FileErrorText: refusals give kExitRequest, folder-choice,
// local-file and changed-remotely errors give kExitError, and everything else, including protocol
// errors and silence, counts as a connection failure.
int FileExitCode(const core::Error& err) {
  if (!RefusalCode(err).empty()) return kExitRequest;
  if (err.As<FolderChoice>() != nullptr || err.As<LocalFile>() != nullptr || err.Is(kChangedRemotely)) {
    return kExitError;
  }
  return kExitConnect;
}

std::string FolderLine(const filesrv::FolderInfo& f, const std::string& lang) {
  // The folder's ID first, then its name, with a read-only mark in the chosen language when the
  // folder is shared read-only.
  return fmt::format("{}  {}{}", f.ID, f.Name,
                     f.ReadOnly ? Say(lang, " (tylko do odczytu)", " (read-only)") : std::string());
}

std::string GotText(const Files::Got& got, const std::string& local, const std::string& lang) {
  // A resumedFrom above zero means a shorter local file was continued from that offset; the size
  // shown is always the whole entry's.
  if (got.resumedFrom > 0) {
    return Say(lang, "pobrano {} do {} ({} B, wznowiono od {} B)", "downloaded {} to {} ({} B, resumed at {} B)",
               got.entry.Rel, local, got.entry.Size, got.resumedFrom);
  }
  return Say(lang, "pobrano {} do {} ({} B)", "downloaded {} to {} ({} B)", got.entry.Rel, local, got.entry.Size);
}

std::string PutText(const filesrv::Entry& e, const std::string& local, const std::string& lang) {
  return Say(lang, "wysłano {} jako {} ({} B)", "uploaded {} as {} ({} B)", local, e.Rel, e.Size);
}

std::string RenamedText(const std::string& rel, const filesrv::Entry& e, const std::string& lang) {
  return Say(lang, "zmieniono nazwę {} na {}", "renamed {} to {}", rel, e.Rel);
}

std::string DeletedText(const std::string& rel, const std::string& lang) {
  return Say(lang, "przeniesiono do kosza komputera: {}", "moved to the computer's trash: {}", rel);
}

std::string TransferredText(int64_t done, int64_t total, const std::string& lang) {
  // Bytes are shown as MiB with one decimal: 1572864 of 3145728 bytes gives "1.5 of 3.0 MiB".
  const auto mib = [](int64_t n) { return static_cast<double>(n) / (1024.0 * 1024.0); };
  return Say(lang, "{:.1f} z {:.1f} MiB", "{:.1f} of {:.1f} MiB", mib(done), mib(total));
}

std::string NoLocalNameText(const std::string& rel, const std::string& lang) {
  return Say(lang, "„{}” nie kończy się nazwą pliku; podaj plik lokalny: get FOLDER ŚCIEŻKA LOKALNY",
             "\"{}\" does not end in a file name; name the local file: get FOLDER PATH LOCAL", rel);
}

std::string OutputFailedText(const std::string& lang) {
  return Say(lang, "nie udało się zapisać na standardowe wyjście", "could not write to standard output");
}

// Prefix for a shell line's message, so a failure can be traced to the input line that caused it.
std::string LinePrefix(int line, const std::string& lang) { return Say(lang, "wiersz {}: ", "line {}: ", line); }

const Texts& TextsFor(const std::string& lang) {
  // The Texts fields are filled by position, so both tables must list the prompt, the
  // missing-password text, the missing-home text and the two pairing progress lines in the order
  // of Texts' fields. Being static, they outlive the returned reference.
  static constexpr Texts kPolish = {
      "Hasło konta: ", "brak hasła na wejściu; wpisz je albo przekaż na standardowe wejście",
      "brak katalogu domowego na stan telefonu; podaj plik opcją -state PLIK",
      "Kod przyjęty; sprawdzanie hasła z komputerem…", "Hasło potwierdzone; czekanie na zatwierdzenie przez komputer…"};
  static constexpr Texts kEnglish = {
      "Account password: ", "no password on the input; type it or pass it on standard input",
      "no home folder to keep the phone's state in; give a file with -state FILE",
      "Code accepted; checking the password with the computer…",
      "Password confirmed; waiting for the computer to approve…"};
  // Any language other than "pl" gets English, as in Say.
  return lang == "pl" ? kPolish : kEnglish;
}

}  // namespace qmh::phone
