/*
 * Turns failures to reach or talk to the agent into one-line advice in Polish or English. DialText
 * sorts a dial failure by its kind and explains it with the accounts in Accounts, pointing to
 * systemctl, QMH_SERVICE_USER or ls -ld as the next step. CallText does the same for a failed
 * call, preferring the agent's own error over connection loss and timeouts. AccountName supplies
 * the account names that appear in these texts.
 */
#include "trouble.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/context.h"
#include "ipc/records.h"
#include "messages.h"

namespace qmh::ctl {

namespace {

using Kind = ipc::DialFailure::Kind;

// The systemd unit named in every start and status hint.
constexpr const char* kUnit = "quillmere-home-agent";
// The account shown in the hint to unset QMH_SERVICE_USER.
constexpr const char* kPackageAccount = "quillmere-home";

// The parent directory of a socket path, e.g. "/run/a/s.sock" gives "/run/a". A path at the root,
// or one with no slash at all, gives "/".
std::string Folder(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

// kNoSocket means nothing exists at the path. Any other kind routed here is described as a
// leftover socket that nobody answers.
std::string NotRunning(const ipc::DialFailure& f, const Accounts& a, bool pl) {
  const std::string why =
      f.kind == Kind::kNoSocket
          ? fmt::format(fmt::runtime(pl ? "brak gniazda {}" : "there is no socket at {}"), f.path)
          : fmt::format(fmt::runtime(pl ? "nikt nie odpowiada na gnieździe {} (zostało po poprzednim uruchomieniu)"
                                        : "nobody answers at {} (the socket is left from an earlier run)"),
                        f.path);
  // An agent started by hand runs as this account, which qmhctl accepts only when named.
  const std::string hint =
      a.service == a.self
          ? std::string()
          : fmt::format(fmt::runtime(pl ? " (wtedy qmhctl wywołuj z QMH_SERVICE_USER={})"
                                        : " (then run qmhctl with QMH_SERVICE_USER={})"),
                        a.self);
  return fmt::format(fmt::runtime(pl ? "agent Quillmere Home nie działa: {}. Uruchom go: sudo systemctl start {} "
                                       "albo na próbę ręcznie: qmh-agent{}"
                                     : "the Quillmere Home agent is not running: {}. Start it: sudo systemctl start {}, "
                                       "or for a test by hand: qmh-agent{}"),
                     why, kUnit, hint);
}

// Without the peer's account name, only the expected account and the start command can be offered.
std::string ForeignPeer(const ipc::DialFailure& f, const Accounts& a, bool pl) {
  if (a.other.empty()) {
    return fmt::format(fmt::runtime(pl ? "nie da się ustalić, jakie konto obsługuje gniazdo {}, więc qmhctl go nie "
                                         "używa (oczekiwane konto usługi: {}). Uruchom usługę: sudo systemctl start {}"
                                       : "the account serving the socket {} cannot be identified, so qmhctl does not "
                                         "use it (expected the service account {}). Start the service: sudo "
                                         "systemctl start {}"),
                       f.path, a.service, kUnit);
  }
  // Names the foreign account three times: as the owner, as the one the agent may have been
  // started by hand as, and as the value to set.
  return fmt::format(fmt::runtime(pl ? "gniazdo {} obsługuje konto {}, a nie konto usługi {}. Jeśli qmh-agent "
                                       "uruchomiono ręcznie jako {}, wywołuj qmhctl z QMH_SERVICE_USER={}; jeśli nie, "
                                       "zatrzymaj program, który zajął gniazdo, i uruchom usługę: sudo systemctl start {}"
                                     : "the socket {} is served by the account {}, not by the service account {}. If "
                                       "you started qmh-agent by hand as {}, run qmhctl with QMH_SERVICE_USER={}; if "
                                       "not, stop the program holding the socket and start the service: sudo systemctl "
                                       "start {}"),
                     f.path, a.other, a.service, a.other, a.other, kUnit);
}

// Two cases: an account given in QMH_SERVICE_USER that does not exist, or the default service
// account missing because the package is absent.
std::string NoServiceAccount(const ipc::DialFailure& f, const Accounts& a, bool pl) {
  std::string text;
  if (a.named) {
    text = fmt::format(fmt::runtime(pl ? "na tym komputerze nie ma konta {} (z QMH_SERVICE_USER): wpisz tam konto, "
                                         "pod którym działa qmh-agent, albo usuń tę zmienną, by używać konta usługi {}"
                                       : "there is no account {} on this computer (named by QMH_SERVICE_USER): set it "
                                         "to the account qmh-agent runs as, or unset it to use the service account {}"),
                       a.service, kPackageAccount);
  } else {
    text = fmt::format(fmt::runtime(pl ? "konto usługi {} nie istnieje na tym komputerze: pakiet Quillmere Home, "
                                         "który je zakłada, nie jest zainstalowany. Jeśli qmh-agent uruchomiono "
                                         "ręcznie, wskaż jego konto w QMH_SERVICE_USER"
                                       : "the service account {} does not exist on this computer: the Quillmere Home "
                                         "package, which creates it, is not installed. If you started qmh-agent by "
                                         "hand, name its account in QMH_SERVICE_USER"),
                       a.service);
  }
  // Prefers the socket's real owner; otherwise qmhctl's own account is offered as an example.
  const std::string who = a.other.empty() ? a.self : a.other;
  // With a known owner, the text suggests that exact account. When the account came from the
  // variable and no owner is known, nothing is added, because the text already says what to set.
  if (!a.other.empty()) {
    text += fmt::format(fmt::runtime(pl ? " – gniazdo {} należy do konta {}: QMH_SERVICE_USER={} qmhctl …"
                                        : " – the socket {} belongs to {}: QMH_SERVICE_USER={} qmhctl …"),
                        f.path, who, who);
  } else if (!a.named) {
    text += fmt::format(fmt::runtime(pl ? " (np. QMH_SERVICE_USER={} qmhctl …)" : " (e.g. QMH_SERVICE_USER={} qmhctl …)"),
                        who);
  }
  return text;
}

}  // namespace

// Picks the text by the failure's kind. Only kOther, or a value not listed in the switch, reaches
// the generic text, which is the one place where `err` is shown.
std::string DialText(const ipc::DialFailure& f, const core::Error& err, const Accounts& a, const std::string& lang) {
  const bool pl = lang == "pl";
  switch (f.kind) {
    case Kind::kNoSocket:
    case Kind::kRefused:
      return NotRunning(f, a, pl);
    case Kind::kPermission:
      // The socket and its folder are listed together, because being denied either one blocks the
      // connection.
      return fmt::format(fmt::runtime(pl ? "to konto nie ma prawa otworzyć gniazda agenta {}. Sprawdź prawa gniazda i "
                                           "jego folderu: ls -ld {} {}"
                                         : "this account may not open the agent's socket {}. Check the rights of the "
                                           "socket and its folder: ls -ld {} {}"),
                         f.path, Folder(f.path), f.path);
    case Kind::kForeignPeer:
      return ForeignPeer(f, a, pl);
    case Kind::kNoServiceAccount:
      return NoServiceAccount(f, a, pl);
    case Kind::kOther:
      break;
  }
  return fmt::format(fmt::runtime(pl ? "nie można połączyć się z agentem ({}): {}" : "cannot connect to the agent ({}): {}"),
                     f.path, err.text());
}

// The checks run in order: a structured agent error wins, then a lost connection, then a timeout,
// then the error's own text.
std::string CallText(const core::Error& err, const std::string& lang) {
  if (const ipc::Error* e = ipc::FindError(err)) return ErrorText(e->code, e->message, lang);
  const core::Errno* sys = err.As<core::Errno>();
  // EPIPE and ECONNRESET come from writing to, or reading from, a socket the agent has closed.
  // They are reported the same way as a closed connection.
  if (err.Is(ipc::kConnInterrupted) || err.Is(ipc::kConnClosed) ||
      (sys != nullptr && (sys->code == EPIPE || sys->code == ECONNRESET))) {
    return ConnectionLostText(lang);
  }
  if (err.Is(core::kDeadlineExceeded)) {
    // The log path is fixed here and not read from the agent's settings.
    return lang == "pl" ? "agent nie odpowiedział na czas – spróbuj ponownie; jego dziennik: "
                          "/var/lib/quillmere-home/logs/agent.log"
                        : "the agent did not answer in time – try again; its log: "
                          "/var/lib/quillmere-home/logs/agent.log";
  }
  return err.text();
}

std::string ConnectionLostText(const std::string& lang) {
  return fmt::format(fmt::runtime(lang == "pl"
                                      ? "agent zamknął połączenie (czy przestał działać?) – sprawdź: systemctl "
                                        "status {}, i spróbuj ponownie"
                                      : "the agent closed the connection (did it stop?) – check: systemctl status "
                                        "{}, and try again"),
                     kUnit);
}

// Starts with the system's suggested buffer size, or 4096 when sysconf gives no limit. The buffer
// doubles on each ERANGE, so 4096 grows to 8192 and so on, up to 1 MiB.
std::string AccountName(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    // Once the buffer has reached 1 MiB, a further ERANGE falls through to the numeric form
    // instead of growing again.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // An unknown uid and any lookup error both give "uid N".
    if (rc == 0 && found != nullptr && pw.pw_name != nullptr) return pw.pw_name;
    return fmt::format("uid {}", uid);
  }
}

}  // namespace qmh::ctl
