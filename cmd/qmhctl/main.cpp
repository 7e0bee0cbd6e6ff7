// qmhctl: a small command-line client of the agent for computers without a desktop.
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <climits>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "agent/language.h"
#include "core/context.h"
#include "core/json.h"
#include "core/time.h"
#include "ipc/client.h"
#include "messages.h"
#include "pairwatch.h"
#include "phones.h"
#include "platform/locale.h"
#include "platform/paths.h"
#include "prompt.h"
#include "qr.h"
#include "render.h"
#include "signals.h"
#include "trouble.h"
#include "verbs.h"
#include "ui/elevate.h"
#include "ui/tray.h"

namespace {

using namespace qmh;

// Polish usage, chosen in main only when the locale's language is "pl". It lists the same verbs as
// kVerbs in main, which rejects unknown verbs before dialing, so a new verb has to be added to
// both texts, to kVerbs and to the dispatch.
constexpr const char* kUsagePL =
    "użycie: qmhctl [--pipe ŚCIEŻKA] [--json] POLECENIE\n"
    "  status                  stan agenta\n"
    "  register [E-MAIL]       zakłada konto (pyta o imię, nazwisko i hasło)\n"
    "  verify KOD              potwierdza konto kodem z e-maila (pyta o hasło)\n"
    "  resend                  wysyła kod jeszcze raz\n"
    "  login [E-MAIL]          loguje do konta (pyta o hasło)\n"
    "  setup NAZWA             rejestruje ten komputer pod tą nazwą (pyta o hasło konta)\n"
    "  share ŚCIEŻKA[:ro|:rw]… udostępnia dokładnie te foldery (:ro – tylko odczyt);\n"
    "                          share --none wyłącza wszystkie\n"
    "  permissions [--delete on|off] [--rename on|off] [--upload on|off]\n"
    "                          co telefony mogą zmieniać (bez przełączników: pokazuje)\n"
    "  search TEKST            szuka plików po nazwie i treści\n"
    "  pair                    dodaje telefon: pokazuje kod QR i czeka, aż telefon go zeskanuje\n"
    "  phones                  sparowane telefony i ostatnie zdarzenia\n"
    "  remove-phone NAZWA|ID [--block]\n"
    "                          usuwa telefon (--block: także go blokuje)\n"
    "  call METODA [JSON]      wywołuje metodę z parametrami JSON (błąd jako kod: komunikat)\n"
    "  events                  wypisuje zdarzenia, aż do przerwania\n"
    "Hasła są czytane z terminala bez echa albo, gdy wejście nie jest terminalem, kolejno z wejścia.\n"
    "Gniazdo: --pipe, potem QMH_PIPE, potem domyślne. Konto usługi: QMH_SERVICE_USER.\n";
// English usage, used for every language but "pl". -h or --help prints it to stdout with exit 0; a
// missing, unknown or wrongly shaped command prints it to stderr with exit 2.
constexpr const char* kUsageEN =
    "usage: qmhctl [--pipe PATH] [--json] COMMAND\n"
    "  status                  the agent's state\n"
    "  register [E-MAIL]       creates an account (asks for names and a password)\n"
    "  verify CODE             confirms the account with the e-mailed code (asks for the password)\n"
    "  resend                  sends the code again\n"
    "  login [E-MAIL]          logs in to an account (asks for the password)\n"
    "  setup NAME              registers this computer under this name (asks for the account password)\n"
    "  share PATH[:ro|:rw]…    shares exactly these folders (:ro – read-only);\n"
    "                          share --none stops sharing\n"
    "  permissions [--delete on|off] [--rename on|off] [--upload on|off]\n"
    "                          what phones may change (without switches: shows it)\n"
    "  search TEXT             finds files by name and content\n"
    "  pair                    adds a phone: shows a QR code and waits for the phone to scan it\n"
    "  phones                  the paired phones and the recent history\n"
    "  remove-phone NAME|ID [--block]\n"
    "                          removes a phone (--block: blocks it as well)\n"
    "  call METHOD [JSON]      calls a method with JSON parameters (errors as code: message)\n"
    "  events                  prints events until interrupted\n"
    "Passwords are read from the terminal without echo, or line by line from standard input.\n"
    "Socket: --pipe, then QMH_PIPE, then the default. Service account: QMH_SERVICE_USER.\n";

// Cloud calls of the agent may take up to a minute.
constexpr auto kCallLimit = std::chrono::seconds(70);

// Pairs the dialed client with the user's language, so each verb can call the agent and report
// failures in that language. It shares ownership of the client, which grantingBackend also
// receives through shared().
class Session {
 public:
  Session(std::shared_ptr<ipc::Client> client, std::string lang) : client_(std::move(client)), lang_(std::move(lang)) {}

  const std::string& lang() const { return lang_; }
  // TextsFor returns one of two static tables, so the reference stays valid after the session
  // ends.
  const ctl::Texts& texts() const { return ctl::TextsFor(lang_); }

  // One call; prints the agent's refusal in the user's language and answers false.
  bool Call(std::string_view method, const core::Json* params, core::Json* result = nullptr) {
    core::RawJSON raw, out;
    if (params != nullptr) raw.text = core::DumpJson(*params);
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), kCallLimit);
    core::Error err = client_->Call(ctx, method, raw, &out);
    // The context belongs to this one call only; cancelling right after it returns releases its
    // timer.
    cancel();
    if (err) {
      Fail(err);
      return false;
    }
    if (result != nullptr) {
      auto j = core::ParseJson(out.empty() ? "null" : out.text);
      *result = j.ok() ? *j : core::Json();
    }
    return true;
  }

  // Always returns 1, so callers can write return s.Fail(err); the text comes from ctl::CallText
  // in the session's language.
  int Fail(const core::Error& err) const {
    std::fprintf(stderr, "qmhctl: %s\n", ctl::CallText(err, lang_).c_str());
    return 1;
  }

  // The agent's refusal as it came, "code: message": what "call" prints, for scripts.
  int FailRaw(const core::Error& err) const {
    // Only refusals from the agent carry a code and a message; any other error falls back to the
    // translated text from Fail. Example: code "bad_request" with an empty message prints "qmhctl:
    // bad_request".
    if (const ipc::Error* e = ipc::FindError(err)) {
      std::fprintf(stderr, "qmhctl: %s%s%s\n", e->code.c_str(), e->message.empty() ? "" : ": ", e->message.c_str());
      return 1;
    }
    return Fail(err);
  }

  ipc::Client& client() { return *client_; }
  std::shared_ptr<ipc::Client> shared() { return client_; }

 private:
  std::shared_ptr<ipc::Client> client_;
  std::string lang_;
};

// An empty reply prints nothing and returns 0, and a reply that is not JSON prints the parse error
// and returns 1. With asJson the text is echoed unchanged; status gets the human rendering, and
// anything else is reindented with two spaces.
int printResult(const core::RawJSON& raw, bool asJson, bool isStatus, const std::string& lang) {
  if (raw.empty()) return 0;
  auto j = core::ParseJson(raw.text);
  if (!j.ok()) {
    std::fprintf(stderr, "qmhctl: %s\n", j.error().text().c_str());
    return 1;
  }
  if (asJson) {
    std::printf("%s\n", raw.text.c_str());  // as the agent sent it, members in its order
  } else if (isStatus) {
    std::fputs(ctl::RenderStatus(*j, lang).c_str(), stdout);
  } else {
    std::printf("%s\n", j->dump(2).c_str());
  }
  return 0;
}

// Reads answers; a missing one ends the verb with a message.
struct Asker {
  ctl::Prompter& p;
  const ctl::Texts& t;
  // Turns false at the first missing answer and stays false. Later questions are still asked and
  // return empty strings, and only the first miss prints the message, so verbs ask everything and
  // check ok once.
  bool ok = true;
  std::string line(const char* q) { return take(p.Line(q)); }
  std::string secret(const char* q) { return take(p.Secret(q)); }
  std::string take(core::Result<std::string> r) {
    if (!r.ok()) {
      if (ok) std::fprintf(stderr, "qmhctl: %s\n", t.noInput);
      ok = false;
      return "";
    }
    return *r;
  }
};

// Joins v from index from onward with single spaces, so a name or query typed as several shell
// words comes back as one string. A from at or past the end gives an empty string.
std::string joined(const std::vector<std::string>& v, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < v.size(); ++i) out += (out.empty() ? "" : " ") + v[i];
  return out;
}

// Falls back to "/" when getcwd fails, for instance on a path longer than PATH_MAX; the share verb
// passes the result to ShareParams.
std::string workingDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string("/");
}

// Sharing and the phones' permissions take the tray's road: the service account gets
// access to the folders first, through pkexec when the user's own rights are not enough.
// The backend ends the session's connection when it goes, so it is made last.
std::unique_ptr<ui::Backend> grantingBackend(Session& s) {
  ui::Backend::Options o;
  o.grants = ui::RealGrantHooks();
  // Events from the backend are dropped, because the command-line verbs only use its return
  // values.
  o.emit = [](const std::string&, const core::Json&) {};
  auto b = std::make_unique<ui::Backend>(std::move(o));
  // The backend is handed the session's client instead of dialing its own connection.
  b->SetCli(s.shared());
  return b;
}

// Handles the account, folder and search verbs. It returns 1 for a failed call or a missing
// answer, 2 for arguments the parsers reject, and -1 when neither the verb nor its word count
// matches; main turns -1 into the usage text and exit 2.
int runSetupVerb(Session& s, const std::vector<std::string>& rest, bool asJson) {
  const std::string& verb = rest[0];
  // Questions are read from stdin and written to stderr, which keeps stdout for results.
  ctl::Prompter prompter(stdin, stderr);
  Asker ask{prompter, s.texts()};
  const ctl::Texts& t = s.texts();

  // register takes the e-mail as an optional second word. All five answers are gathered before
  // ask.ok is checked, so one missing line fails the verb without any call. Both passwords go to
  // the agent, because this code does not compare them.
  if (verb == "register" && rest.size() <= 2) {
    core::Json p;
    p["first"] = ask.line(t.firstName);
    p["last"] = ask.line(t.lastName);
    p["email"] = rest.size() == 2 ? rest[1] : ask.line(t.email);
    p["password"] = ask.secret(t.password);
    p["password2"] = ask.secret(t.passwordAgain);
    if (!ask.ok) return 1;
    if (!s.Call("register", &p)) return 1;
    // t.registered holds one {} placeholder filled with the e-mail; fmt::runtime is needed because
    // the format string is chosen at run time.
    std::printf("%s\n", fmt::format(fmt::runtime(t.registered), p["email"].get<std::string>()).c_str());
    return 0;
  }
  if (verb == "verify" && rest.size() == 2) {
    core::Json p{{"code", rest[1]}};
    p["password"] = ask.secret(t.password);
    if (!ask.ok || !s.Call("verify", &p)) return 1;
    std::printf("%s\n", t.loggedIn);
    return 0;
  }
  if (verb == "resend" && rest.size() == 1) {
    if (!s.Call("resend", nullptr)) return 1;
    std::printf("%s\n", t.resent);
    return 0;
  }
  if (verb == "login" && rest.size() <= 2) {
    core::Json p;
    p["email"] = rest.size() == 2 ? rest[1] : ask.line(t.email);
    p["password"] = ask.secret(t.password);
    if (!ask.ok || !s.Call("login", &p)) return 1;
    std::printf("%s\n", t.loggedIn);
    return 0;
  }
  // Every word after setup forms the name, so "setup my laptop" sends "my laptop".
  if (verb == "setup" && rest.size() >= 2) {
    core::Json p{{"name", joined(rest, 1)}};
    p["password"] = ask.secret(t.accountPassword);
    if (!ask.ok || !s.Call("setup_computer", &p)) return 1;
    std::printf("%s\n", t.setUp);
    return 0;
  }
  // share accepts any number of words. ShareParams checks them, and a rejection exits with 2
  // before any backend is made.
  if (verb == "share") {
    auto p = ctl::ShareParams({rest.begin() + 1, rest.end()}, workingDir(), s.lang());
    if (!p.ok()) {
      std::fprintf(stderr, "qmhctl: %s\n", p.error().text().c_str());
      return 2;
    }
    std::vector<ui::Backend::FolderIn> wanted;
    // read_only counts as false when ShareParams left it out.
    for (const auto& f : (*p)["folders"]) wanted.push_back({f["path"], f.value("read_only", false)});
    auto b = grantingBackend(s);
    // SetFolders answers with the resulting shared list, and that list is printed rather than the
    // one requested.
    auto r = b->SetFolders(wanted);
    // The backend's error text is wrapped in an ipc::Error, so Fail reports it the same way as a
    // refusal from the agent.
    if (!r.ok()) return s.Fail(ipc::AsError(ipc::Error{r.error().text(), ""}));
    const core::Json folders = *r;
    if (asJson) {
      std::printf("%s\n", core::DumpJson(folders).c_str());
    } else if (folders.is_array() && !folders.empty()) {
      std::printf("%s\n%s", t.shared, ctl::RenderFolders(folders).c_str());
    } else {
      std::printf("%s\n", t.noneShared);
    }
    return 0;
  }
  // Status is fetched first and passed to PermissionParams with the switches. An empty optional
  // means there is nothing to change, and the current permissions are only shown.
  if (verb == "permissions") {
    core::Json status;
    if (!s.Call("status", nullptr, &status)) return 1;
    auto p = ctl::PermissionParams({rest.begin() + 1, rest.end()}, status, s.lang());
    if (!p.ok()) {
      std::fprintf(stderr, "qmhctl: %s\n", p.error().text().c_str());
      return 2;
    }
    if (p->has_value()) {
      const core::Json& want = **p;
      auto b = grantingBackend(s);
      // A key missing from the wanted set is sent as false.
      auto r = b->SetPermissions(want.value("delete", false), want.value("rename", false), want.value("upload", false));
      if (!r.ok()) return s.Fail(ipc::AsError(ipc::Error{r.error().text(), ""}));
      // Status is read again, so the printed line shows what the agent now holds rather than what
      // was asked for.
      if (!s.Call("status", nullptr, &status)) return 1;
    }
    std::printf("%s %s\n", t.permissions, ctl::RenderPermissions(status, s.lang()).c_str());
    return 0;
  }
  if (verb == "search" && rest.size() >= 2) {
    // All words after search form the query, and the limit parameter asks for at most 100 results.
    core::Json p{{"q", joined(rest, 1)}, {"limit", 100}};
    core::Json files, status;
    if (!s.Call("search", &p, &files)) return 1;
    if (asJson) {
      std::printf("%s\n", core::DumpJson(files).c_str());
      return 0;
    }
    if (!files.is_array() || files.empty()) {
      std::printf("%s\n", t.noResults);
      return 0;
    }
    (void)s.Call("status", nullptr, &status);  // only for the folders' paths
    // If that status call failed, its error is already on stderr, status stays a default Json, and
    // the listing is printed anyway.
    std::fputs(ctl::RenderFiles(files, status).c_str(), stdout);
    return 0;
  }
  return -1;
}

// Passed to the phone and history renderers as their time formatter, so times show in local time
// to the minute.
std::string localTime(const core::Time& t) { return core::LocalStamp(t, "%Y-%m-%d %H:%M"); }

// Draws the offer, then follows the agent's events until the phone is paired, the offer
// runs out, the connection ends or the user interrupts.
int runPair(Session& s, const ctl::StopSignals& stops, bool asJson) {
  const std::string& lang = s.lang();
  // Done once the user interrupts. Each wait in this verb derives from it except the withdrawal,
  // which has to go through after an interrupt.
  const core::Context& stopped = stops.Stopped();
  // Calls with no parameters; an interrupt ends a call that is still waiting.
  auto callOnce = [&](const char* method, core::RawJSON* out) {
    auto [cctx, cancel] = core::Context::WithTimeout(stopped, kCallLimit);
    core::Error err = s.client().Call(cctx, method, {}, out);
    cancel();
    return err;
  };
  // Withdraws the offer; an answer is not needed to exit.
  auto withdraw = [&] {
    // Uses Background with 5 seconds, because after an interrupt stopped is already done and a
    // context derived from it would end the call at once.
    auto [cctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(5));
    (void)s.client().Call(cctx, "cancel_pairing", {});
    cancel();
  };
  // With clearLine set, a carriage return and ESC[K erase the countdown line, so the final text
  // does not run on after it.
  auto finish = [&](const ctl::PairStep& step, bool clearLine) {
    if (clearLine) std::fputs("\r\x1b[K", stdout);
    if (!step.out.empty()) std::printf("%s\n", step.out.c_str());
    std::fflush(stdout);
    if (!step.err.empty()) std::fprintf(stderr, "qmhctl: %s\n", step.err.c_str());
  };

  // Subscribed first, so no event of the new offer is missed.
  core::RawJSON offer;
  core::Error err = callOnce("subscribe", nullptr);
  if (!err) err = callOnce("new_pairing", &offer);
  // After an interrupt during either call, the offer is withdrawn in case new_pairing went
  // through. PairWatch, built with a default Time because no expiry is known, gives the message
  // and exit code. Any other error goes to Fail with exit 1.
  if (err) {
    if (!stopped.done()) return s.Fail(err);
    withdraw();
    const ctl::PairStep step = ctl::PairWatch(core::Time(), lang, asJson).Interrupted();
    finish(step, false);
    return *step.exit;
  }
  // An empty reply parses as null, so both members are missing and the check below fails with a
  // named reason.
  auto answer = core::ParseJson(offer.empty() ? "null" : offer.text);
  const core::Json* qr = answer.ok() ? core::FindMember(*answer, "qr") : nullptr;
  const core::Json* at = answer.ok() ? core::FindMember(*answer, "expires_at") : nullptr;
  // The error text names the missing or malformed member, "expires_at" or "qr". The message below
  // prints the expiry problem first when both fail.
  auto expires = at != nullptr && at->is_string() ? core::Time::Parse(at->get<std::string>())
                                                  : core::Result<core::Time>(core::Error::New("expires_at"));
  auto matrix = qr != nullptr && qr->is_string() ? ctl::EncodeQR(qr->get<std::string>())
                                                 : core::Result<ctl::QRMatrix>(core::Error::New("qr"));
  if (!expires.ok() || !matrix.ok()) {
    // The offer may already exist on the agent, so it is withdrawn before the exit with 1.
    withdraw();
    std::fprintf(stderr, lang == "pl" ? "qmhctl: agent nie podał kodu do zeskanowania (%s) – inna wersja agenta?\n"
                                      : "qmhctl: the agent gave no code to scan (%s) – another version of the agent?\n",
                 (!expires.ok() ? expires.error() : matrix.error()).text().c_str());
    return 1;
  }

  ctl::PairWatch watch(*expires, lang, asJson);
  // The live countdown runs only when stdout is a terminal and JSON is off. Otherwise the QR uses
  // the plain style and the time left is printed once.
  const bool countdown = !asJson && ::isatty(STDOUT_FILENO) == 1;
  if (asJson) {
    std::printf("%s\n", offer.text.c_str());
  } else {
    std::fputs(ctl::RenderQR(*matrix, countdown ? ctl::QRStyle::kTerminal : ctl::QRStyle::kPlain).c_str(), stdout);
    std::printf("%s\n", ctl::Printable(qr->get<std::string>()).c_str());
    if (!countdown) std::printf("%s\n", watch.TimeLeft(core::Time::Now()).c_str());
  }
  std::fflush(stdout);

  for (;;) {
    const core::Time now = core::Time::Now();
    // Tick checks the time against the expiry; a step with exit set ends the verb with that code.
    if (auto step = watch.Tick(now); step.exit) {
      finish(step, countdown);
      return *step.exit;
    }
    const std::string left = watch.TimeLeft(now);
    // An empty time left draws nothing, and finish later clears the line only if one was drawn.
    if (countdown && !left.empty()) {
      std::printf("\r%s\x1b[K", left.c_str());
      std::fflush(stdout);
    }
    // Wake when the shown seconds change: the fraction of a second left, or a whole one.
    auto wait = std::chrono::nanoseconds(expires->Sub(now).count() % 1'000'000'000);
    // Example: with 12.3 s left the wait is 0.3 s plus the 5 ms margin below, landing just past
    // the whole second. Exactly 12 s left gives a remainder of 0, and past the expiry the
    // remainder is negative; both become a full second.
    if (wait <= std::chrono::nanoseconds::zero()) wait = std::chrono::seconds(1);
    auto [tick, cancel] = core::Context::WithTimeout(stopped, wait + std::chrono::milliseconds(5));
    // Pop returns nothing when the tick context ends or the stream closes. The branches below
    // check for an event, an interrupt and a closed stream in that order.
    auto ev = s.client().Events().Pop(tick);
    cancel();
    ctl::PairStep step;
    if (ev) {
      step = watch.Event(ev->event, ev->data.text, core::Time::Now());
    } else if (stopped.done()) {
      withdraw();
      step = watch.Interrupted();
    } else if (s.client().Events().closed()) {
      step = watch.Closed();
    } else {
      // A plain timeout: the loop redraws the countdown and runs Tick again.
      continue;
    }
    // Events that produce no output and no exit are passed over without touching the countdown
    // line.
    if (step.out.empty() && step.err.empty() && !step.exit) continue;
    finish(step, countdown && !left.empty());
    if (step.exit) return *step.exit;
  }
}

// Both lists come from one status call. With --json a member that is missing or not an array
// becomes an empty array, so the output always has both keys.
int runPhones(Session& s, bool asJson) {
  core::Json status;
  if (!s.Call("status", nullptr, &status)) return 1;
  if (asJson) {
    core::Json out = core::Json::object();
    for (const char* key : {"phones", "history"}) {
      const core::Json* m = core::FindMember(status, key);
      out[key] = m != nullptr && m->is_array() ? *m : core::Json::array();
    }
    std::printf("%s\n", core::DumpJson(out).c_str());
    return 0;
  }
  std::printf("%s\n%s", ctl::RenderPhones(status, s.lang(), localTime).c_str(),
              ctl::RenderHistory(status, s.lang(), localTime).c_str());
  return 0;
}

// "remove-phone NAME|ID [--block]"; a name may come as several words.
int runRemovePhone(Session& s, const std::vector<std::string>& rest) {
  bool block = false;
  std::vector<std::string> words;
  // --block may appear anywhere after the verb; every other word belongs to the name or ID.
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] == "--block") {
      block = true;
    } else {
      words.push_back(rest[i]);
    }
  }
  const std::string query = joined(words, 0);
  // When only --block or nothing follows the verb, this verb's own usage line is printed with exit
  // 2.
  if (query.empty()) {
    std::fputs(s.lang() == "pl" ? "użycie: qmhctl remove-phone NAZWA|ID [--block]\n"
                                : "usage: qmhctl remove-phone NAME|ID [--block]\n",
               stderr);
    return 2;
  }
  core::Json status;
  if (!s.Call("status", nullptr, &status)) return 1;
  // FindPhones matches the query against the phones in status. No match exits with 1; several
  // matches exit with 2 after AmbiguousText describes them, so an ambiguous name removes nothing.
  const auto found = ctl::FindPhones(status, query);
  if (found.empty()) {
    std::fprintf(stderr, "qmhctl: %s\n", ctl::NoPhoneText(query, s.lang()).c_str());
    return 1;
  }
  if (found.size() > 1) {
    std::fprintf(stderr, "qmhctl: %s", ctl::AmbiguousText(query, found, s.lang(), localTime).c_str());
    return 2;
  }
  const core::Json* id = core::FindMember(found[0], "id");
  // The agent gets the matched phone's id, or null when it has none, never the typed query.
  core::Json params{{"id", id != nullptr ? *id : core::Json()}, {"blocked", block}};
  if (!s.Call("remove_phone", &params)) return 1;
  std::printf("%s\n", ctl::RemovedText(found[0], block, s.lang()).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes a write to a closed socket or pipe return an error instead of ending
  // the process, as when output is piped into head.
  signal(SIGPIPE, SIG_IGN);
  const std::string lang = agent::LanguageOfLocale(platform::UserLocaleName());
  const char* usage = lang == "pl" ? kUsagePL : kUsageEN;
  std::string pipe;
  bool asJson = false;
  std::vector<std::string> rest;
  // Only --json, --pipe and help are options, and they may appear anywhere. Every other word goes
  // to rest, including unknown dashed words. A --pipe at the very end has no value and is kept as
  // a word.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--json") {
      asJson = true;
    } else if (a == "--pipe" && i + 1 < argc) {
      pipe = argv[++i];
    } else if (a.rfind("--pipe=", 0) == 0) {
      // 7 is the length of "--pipe=".
      pipe = a.substr(7);
    } else if (a == "-h" || a == "--help") {
      std::fputs(usage, stdout);
      return 0;
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }
  const std::string verb = rest[0];
  // Started again through pkexec to grant the service access where the user may not.
  if (verb == "--grant") return ui::RunGrantHelper({rest.begin() + 1, rest.end()});
  // A mistyped command gets the usage, not an error about the agent it never needed.
  static constexpr std::string_view kVerbs[] = {"status", "register", "verify", "resend", "login",
                                                "setup",  "share",    "permissions", "search", "pair",
                                                "phones", "remove-phone", "call", "events"};
  if (std::find(std::begin(kVerbs), std::end(kVerbs), verb) == std::end(kVerbs)) {
    std::fputs(usage, stderr);
    return 2;
  }
  auto ctx = core::Context::Background();
  // Before the dial, whose reading thread must not take Ctrl-C either.
  std::optional<ctl::StopSignals> stops;
  // Only pair creates StopSignals; the other verbs keep the default handling of interrupts.
  if (verb == "pair") stops.emplace();
  ipc::DialFailure why;
  // Dial fills in why on failure. Its account, when present, is named in the message together with
  // the service user and the caller's effective user.
  auto dialed = ipc::Client::Dial(ctx, pipe, platform::ServiceUid(), &why);
  if (!dialed.ok()) {
    const char* named = std::getenv("QMH_SERVICE_USER");
    // The second field tells DialText whether QMH_SERVICE_USER was given; an empty variable counts
    // as unset.
    const ctl::Accounts who{platform::ServiceUserName(), named != nullptr && *named != '\0',
                            ctl::AccountName(::geteuid()), why.account ? ctl::AccountName(*why.account) : ""};
    std::fprintf(stderr, "qmhctl: %s\n", ctl::DialText(why, dialed.error(), who, lang).c_str());
    return 1;
  }
  Session s(std::move(dialed).value(), lang);

  // A verb with the wrong number of words passes every branch here and reaches runSetupVerb, which
  // returns -1, so it ends with the usage and exit 2.
  if (verb == "pair" && rest.size() == 1) return runPair(s, *stops, asJson);
  if (verb == "phones" && rest.size() == 1) return runPhones(s, asJson);
  if (verb == "remove-phone") return runRemovePhone(s, rest);

  if (verb == "status" && rest.size() == 1) {
    core::RawJSON out;
    // status waits 30 seconds instead of kCallLimit and keeps the raw reply, so --json prints the
    // agent's text unchanged.
    auto [cctx, cancel] = core::Context::WithTimeout(ctx, std::chrono::seconds(30));
    auto err = s.client().Call(cctx, "status", {}, &out);
    cancel();
    if (err) return s.Fail(err);
    return printResult(out, asJson, true, lang);
  }
  if (verb == "call" && (rest.size() == 2 || rest.size() == 3)) {
    core::RawJSON params;
    if (rest.size() == 3) {
      // The JSON is parsed and serialized again, so malformed input exits with 2 before anything
      // is sent.
      auto j = core::ParseJson(rest[2]);
      if (!j.ok()) {
        std::fprintf(stderr, lang == "pl" ? "qmhctl: parametry nie są poprawnym JSON: %s\n"
                                          : "qmhctl: the parameters are not valid JSON: %s\n",
                     j.error().text().c_str());
        return 2;
      }
      params.text = core::DumpJson(*j);
    }
    auto [cctx, cancel] = core::Context::WithTimeout(ctx, kCallLimit);
    core::RawJSON out;
    auto err = s.client().Call(cctx, rest[1], params, &out);
    cancel();
    if (err) return s.FailRaw(err);
    // With --json the raw text is echoed whichever method was called; without it only status gets
    // the human rendering.
    return printResult(out, asJson, rest[1] == "status" && !asJson, lang);
  }
  if (verb == "events" && rest.size() == 1) {
    auto [cctx, cancel] = core::Context::WithTimeout(ctx, std::chrono::seconds(30));
    // No event is delivered until this subscription succeeds.
    auto err = s.client().Call(cctx, "subscribe", {}, nullptr);
    cancel();
    if (err) return s.Fail(err);
    // Line buffering prints each event as soon as its line ends, even when stdout is a pipe or a
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Pop without a context waits until an event comes or the stream closes. Closing ends the
    // loop, so this verb returns 1 only after the connection is lost.
    while (auto ev = s.client().Events().Pop()) {
      if (asJson) {
        // The event name is JSON-escaped, while data is inserted as received and empty data
        // becomes null, giving lines of the form {"event":…,"data":…}.
        std::printf("{\"event\":%s,\"data\":%s}\n", core::DumpJson(core::Json(ev->event)).c_str(),
                    ev->data.empty() ? "null" : ev->data.text.c_str());
      } else {
        auto data = core::ParseJson(ev->data.empty() ? "null" : ev->data.text);
        // Data that is not valid JSON is rendered as a default Json.
        std::printf("%s\n", ctl::RenderEvent(ev->event, data.ok() ? *data : core::Json()).c_str());
      }
    }
    std::fprintf(stderr, "qmhctl: %s\n", ctl::ConnectionLostText(lang).c_str());
    return 1;
  }
  // The remaining verbs; -1 means none of them matched.
  const int rc = runSetupVerb(s, rest, asJson);
  if (rc >= 0) return rc;
  std::fputs(usage, stderr);
  return 2;
}
