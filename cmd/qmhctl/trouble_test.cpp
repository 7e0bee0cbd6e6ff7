/*
 * Checks how qmhctl turns a failed dial or a failed call to the agent into a message for the user,
 * in English and in Polish. DialSituations creates each failure for real: it makes a socket in a
 * temporary folder and dials it with ipc::Client::Dial. It then checks the DialFailure record and
 * passes that record, with an Accounts value, to DialText, whose text must contain each expected
 * fragment. The other tests build their failures and errors by hand, for causes a test run cannot
 * produce. They also check CallText's mapping of call errors and the account names given by
 * AccountName.
 */
#include "trouble.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "core/context.h"
#include "core/testing.h"
#include "ipc/records.h"

namespace qmh::ctl {
namespace {

using Kind = ipc::DialFailure::Kind;

// A listening socket at `path`; closing the descriptor leaves the file behind.
platform::Fd Listen(const std::string& path) {
  // SOCK_CLOEXEC keeps the listener out of any child process, so only this test holds it open.
  platform::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr was zeroed first, so the copied path stays NUL-terminated as long as it is shorter than
  // sun_path.
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // A backlog of 4 is enough here, since each test dials at most once; on any failure the caller
  // gets an empty Fd, which the ASSERT_TRUE(listener) in AgentClosesTheConnectionAtOnce detects.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0) {
    return platform::Fd();
  }
  return fd;
}

// Checks only that each part occurs somewhere, in any order; each missing part is reported
// together with the whole text.
void ExpectParts(const std::string& text, const std::vector<std::string>& parts) {
  for (const auto& p : parts) EXPECT_NE(text.find(p), std::string::npos) << "missing: " << p << "\nin: " << text;
}

// Each situation is set up for real: a file system path, perhaps a listener, and the
// service uid the dial expects.
TEST(Trouble, DialSituations) {
  // The name of the account running the test, which replaces "ME" in the expected parts.
  const std::string me = AccountName(::getuid());
  struct Case {
    std::string what;
    // Prepares the socket path and returns the listener to keep open during the dial, or an empty
    // Fd for none.
    std::function<platform::Fd(const std::string& path)> setUp;
    // The uid Dial requires of the peer; std::nullopt stands for a service account that does not
    // exist.
    std::optional<uid_t> serviceUid;
    // Tells DialText whether the service account was named by QMH_SERVICE_USER.
    bool named;
    Kind kind;
    // The uid the failure must report as the socket's peer, if it reports one.
    std::optional<uid_t> account;
    std::vector<std::string> en, pl;  // parts of the texts; "PATH" and "ME" are filled in
  };
  const Case cases[] = {
      {"no agent ever started: no socket", [](const std::string&) { return platform::Fd(); }, ::getuid(), false,
       Kind::kNoSocket, std::nullopt,
       {"the Quillmere Home agent is not running: there is no socket at PATH.",
        "sudo systemctl start quillmere-home-agent", "qmh-agent", "QMH_SERVICE_USER=anna"},
       {"agent Quillmere Home nie działa: brak gniazda PATH.", "sudo systemctl start quillmere-home-agent",
        "QMH_SERVICE_USER=anna"}},
      {"agent gone, its socket file left",
       [](const std::string& p) {
         (void)Listen(p);  // closed at once: the file stays, nobody listens
         // With no listener returned, the leftover socket file refuses the connection, which must
         // give kRefused rather than kNoSocket.
         return platform::Fd();
       },
       ::getuid(), false, Kind::kRefused, std::nullopt,
       {"not running: nobody answers at PATH (the socket is left from an earlier run)", "systemctl start"},
       {"nie działa: nikt nie odpowiada na gnieździe PATH", "systemctl start"}},
      {"agent runs under another account", Listen, ::getuid() + 1, false, Kind::kForeignPeer, ::getuid(),
       {"the socket PATH is served by the account ME, not by the service account quillmere-home",
        "by hand as ME, run qmhctl with QMH_SERVICE_USER=ME"},
       {"gniazdo PATH obsługuje konto ME, a nie konto usługi quillmere-home", "z QMH_SERVICE_USER=ME"}},
      {"no service account on this machine", Listen, std::nullopt, false, Kind::kNoServiceAccount, ::getuid(),
       {"the service account quillmere-home does not exist on this computer",
        "the socket PATH belongs to ME: QMH_SERVICE_USER=ME qmhctl"},
       {"konto usługi quillmere-home nie istnieje na tym komputerze", "gniazdo PATH należy do konta ME"}},
      {"QMH_SERVICE_USER names a missing account, no agent", [](const std::string&) { return platform::Fd(); },
       std::nullopt, true, Kind::kNoServiceAccount, std::nullopt,
       {"there is no account quillmere-home on this computer (named by QMH_SERVICE_USER)"},
       {"na tym komputerze nie ma konta quillmere-home (z QMH_SERVICE_USER)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh folder per case, so a socket file left by one case cannot change the next case's
    // outcome.
    core::testing::TempDir dir;
    const std::string path = dir.at("agent.sock");
    // Held until the end of the iteration so the listener stays alive through the dial.
    platform::Fd listener = c.setUp(path);
    ipc::DialFailure f;
    // Passing &f asks Dial to fill in the cause; r must still fail.
    auto r = ipc::Client::Dial(core::Context::Background(), path, c.serviceUid, &f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.path, path);
    EXPECT_EQ(f.account, c.account);
    // The peer's account name is filled in only when the failure reports a peer uid; "anna" is the
    // example account the texts suggest for QMH_SERVICE_USER.
    const Accounts who{"quillmere-home", c.named, "anna", f.account ? AccountName(*f.account) : ""};
    for (const auto& [lang, parts] : {std::pair{"en", c.en}, std::pair{"pl", c.pl}}) {
      std::vector<std::string> filled;
      for (std::string p : parts) {
        // PATH is replaced before ME, in each part separately.
        for (auto [from, to] : {std::pair<std::string, std::string>{"PATH", path}, {"ME", me}}) {
          // The search resumes after the inserted text, so a replacement that itself contained the
          // placeholder would not be replaced again without end.
          for (auto at = p.find(from); at != std::string::npos; at = p.find(from, at + to.size())) {
            p.replace(at, from.size(), to);
          }
        }
        filled.push_back(p);
      }
      // DialText gets both the failure record and the dial's own error, in each language.
      ExpectParts(DialText(f, r.error(), who, lang), filled);
    }
  }
}

// A real agent that accepts and at once hangs up: the next call must read as a lost connection.
TEST(Trouble, AgentClosesTheConnectionAtOnce) {
  core::testing::TempDir dir;
  const std::string path = dir.at("agent.sock");
  platform::Fd listener = Listen(path);
  ASSERT_TRUE(listener);
  // The listener runs under the test's own uid, which is the expected one, so the dial succeeds.
  auto c = ipc::Client::Dial(core::Context::Background(), path, ::getuid());
  ASSERT_TRUE(c.ok()) << c.error().text();
  { platform::Fd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)); }  // closed here
  // The deadline bounds a hung call; a timeout would map to a different text, so the comparison
  // below would fail.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  core::Error err = (*c)->Call(ctx, "status", {});
  // Ends the timeout context once the call has returned.
  cancel();
  ASSERT_TRUE(err);
  // err.text() is printed to show the raw cause if the mapping fails.
  EXPECT_EQ(CallText(err, "en"), ConnectionLostText("en")) << err.text();
  EXPECT_EQ(ConnectionLostText("en"),
            "the agent closed the connection (did it stop?) – check: systemctl status quillmere-home-agent, and try "
            "again");
  EXPECT_EQ(CallText(err, "pl"),
            "agent zamknął połączenie (czy przestał działać?) – sprawdź: systemctl status quillmere-home-agent, i "
            "spróbuj ponownie");
}

TEST(Trouble, TextsOfCausesNotSetUpHere) {
  // Not named by QMH_SERVICE_USER, and no peer account name.
  const Accounts who{"quillmere-home", false, "anna", ""};
  struct Case {
    std::string what;
    ipc::DialFailure f;
    core::Error err;
    std::string lang, want;
  };
  const Case cases[] = {
      // Root passes every permission check, so this one is not made for real.
      {"permission", {Kind::kPermission, "/run/qh/agent.sock", EACCES, std::nullopt}, core::ErrnoError("connect", EACCES),
       "en",
       "this account may not open the agent's socket /run/qh/agent.sock. Check the rights of the socket and its "
       "folder: ls -ld /run/qh /run/qh/agent.sock"},
      {"permission, Polish", {Kind::kPermission, "/run/qh/agent.sock", EACCES, std::nullopt},
       core::ErrnoError("connect", EACCES), "pl",
       "to konto nie ma prawa otworzyć gniazda agenta /run/qh/agent.sock. Sprawdź prawa gniazda i jego folderu: "
       "ls -ld /run/qh /run/qh/agent.sock"},
      {"peer that cannot be identified", {Kind::kForeignPeer, "/s", 0, std::nullopt}, ipc::kNotService, "en",
       "the account serving the socket /s cannot be identified, so qmhctl does not use it (expected the service "
       "account quillmere-home). Start the service: sudo systemctl start quillmere-home-agent"},
      {"no service account and no socket", {Kind::kNoServiceAccount, "/s", 0, std::nullopt}, ipc::kNotService, "en",
       "the service account quillmere-home does not exist on this computer: the Quillmere Home package, which "
       "creates it, is not installed. If you started qmh-agent by hand, name its account in QMH_SERVICE_USER "
       "(e.g. QMH_SERVICE_USER=anna qmhctl …)"},
      {"anything else keeps its own text", {Kind::kOther, "/s", 0, std::nullopt}, core::Error::New("za długa"), "pl",
       "nie można połączyć się z agentem (/s): za długa"},
  };
  // These compare the whole text exactly, not just fragments.
  for (const auto& c : cases) EXPECT_EQ(DialText(c.f, c.err, who, c.lang), c.want) << c.what;
}

// Network and not_ready errors come from the agent's answers; a closed connection, a wrapped EPIPE
// from a send and a missed deadline come from the transport; any other error keeps its own text.
TEST(Trouble, CallTexts) {
  struct Case {
    core::Error err;
    std::string lang, want;
  };
  const Case cases[] = {
      {ipc::AsError({"network", "Post \"https://cloud.example.test/v1/pairings\": connection refused"}), "en",
       "the cloud service cannot be reached: Post \"https://cloud.example.test/v1/pairings\": connection refused – "
       "check this computer's internet connection and try again"},
      {ipc::AsError({"network", "brak sieci"}), "pl",
       "usługa w chmurze jest nieosiągalna: brak sieci – sprawdź połączenie komputera z internetem i spróbuj "
       "ponownie"},
      {ipc::AsError({"not_ready", ""}), "en", "this computer is not set up yet (qmhctl setup NAME)"},
      {ipc::kConnClosed, "en", ConnectionLostText("en")},
      {core::Error::Wrap("send", core::ErrnoError(EPIPE)), "pl", ConnectionLostText("pl")},
      {core::kDeadlineExceeded, "en",
       "the agent did not answer in time – try again; its log: /var/lib/quillmere-home/logs/agent.log"},
      {core::Error::New("coś innego"), "en", "coś innego"},
  };
  // The raw error text labels a failing case.
  for (const auto& c : cases) EXPECT_EQ(CallText(c.err, c.lang), c.want) << c.err.text();
}

TEST(Trouble, AccountNames) {
  EXPECT_EQ(AccountName(0), "root");
  // A uid without an account is shown by its number, as "uid 3999999999".
  EXPECT_EQ(AccountName(3999999999u), "uid 3999999999");
}

}  // namespace
}  // namespace qmh::ctl
