// The desktop-less road: qmh-agent as a program, driven by qmhctl as the computer's
// users would drive it, against qmh-cloud.
#include <poll.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "programs.h"
#include "../clouddev/cloud_service.h"
#include "../e2e/process.h"
#include "agent/testing.h"
#include "core/json.h"
#include "index/pdf/testpdf.h"
#include "index/text/testing.h"
#include "ipc/framing.h"
#include "ipc/records.h"
#include "platform/unix_socket.h"

namespace qmh::setup {
namespace {

// An installation pointing at its own cloud service through the settings file.
TEST_F(Programs, TheAgentTakesItsServiceFromTheSettings) {
  // true puts Server= in the settings file, so the agent's command line carries no service
  // address.
  StartAgent({"-test-api"}, true);
  const std::string email = "anna.settings@example.com";
  auto r = Ctl(Owner(), {"register", email}, "Anna\nNowak\nhasło-do-konta\nhasło-do-konta\n");
  EXPECT_EQ(r.status, 0) << r.err << agent_->Stderr();
  // A mailed code at the service shows the registration reached it through the address taken from
  // the settings.
  EXPECT_FALSE(Code(email).empty()) << "the service never heard of the account";
}

TEST_F(Programs, DesktopLessSetupWithQmhctl) {
  StartAgent();
  const auto owner = Owner();
  const std::string email = "anna.desktopless@example.com";
  struct Step {
    const char* name;
    std::vector<std::string> args;
    std::function<std::string()> input;
    int status;
    std::string out, err;  // parts the output must hold
  };
  const std::string foto = dir_.file("share/foto"), dok = dir_.file("share/dok");
  std::filesystem::create_directories(foto);
  std::filesystem::create_directories(dok);
  auto none = [] { return std::string(); };
  // The steps share one agent and run in order, so each builds on what the earlier ones left. out
  // and err are substrings, and an empty one always matches. The bad switch step expects exit
  // status 2; the other refusals expect 1.
  const Step steps[] = {
      {"mismatch", {"register", email}, [] { return "Anna\nNowak\nhasło-do-konta\nhasło-do-kont\n"; }, 1, "",
       "qmhctl: hasła się różnią [password_mismatch]"},
      {"register", {"register", email}, [] { return "Anna\nNowak\nhasło-do-konta\nhasło-do-konta\n"; }, 0,
       "Wysłano kod na adres " + email, ""},
      {"wrong code", {"verify", "000000"}, [] { return "hasło-do-konta\n"; }, 1, "", "[invalid_code]"},
      {"no password given", {"verify", "000000"}, none, 1, "", "brak danych na wejściu"},
      {"verify", {"verify", "CODE"}, [] { return "hasło-do-konta\n"; }, 0, "Zalogowano", ""},
      {"setup", {"setup", "Serwer", "domowy"}, [] { return "hasło-do-konta\n"; }, 0, "Komputer skonfigurowany", ""},
      {"refused folder", {"share", "/etc"}, none, 1, "", "tego folderu nie można udostępnić"},
      {"share", {"share", foto + ":ro", dok}, none, 0, "  " + foto + " (ro)\n  " + dok + "\n", ""},
      {"permissions", {"permissions", "--upload", "on"}, none, 0,
       "Telefony mogą: usuwanie nie, zmiana nazw nie, wysyłanie tak", ""},
      {"show permissions", {"permissions"}, none, 0, "wysyłanie tak", ""},
      {"bad switch", {"permissions", "--upload", "może"}, none, 2, "", "wymaga on albo off"},
  };
  for (const auto& s : steps) {
    std::vector<std::string> args = s.args;
    for (auto& a : args) {
      // CODE is replaced at run time by the last code mailed to the address, which exists only
      // after the register step has run.
      if (a == "CODE") a = Code(email);
    }
    auto r = Ctl(owner, args, s.input());
    EXPECT_EQ(r.status, s.status) << s.name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(s.out), std::string::npos) << s.name << ": " << r.out;
    EXPECT_NE(r.err.find(s.err), std::string::npos) << s.name << ": " << r.err;
  }
  // The agent's stderr records the refusal from the refused folder step.
  EXPECT_NE(agent_->Stderr().find("udostępnianie odrzucone: /etc (/etc)"), std::string::npos);

  // LANG for this call alone switches qmhctl's messages to English. The 41-character name is
  // refused, and the earlier name stays, as the status below shows.
  auto en = Ctl(owner, {"setup", std::string(41, 'x')}, "hasło-do-konta\n", {{"LANG", "en_GB.UTF-8"}});
  EXPECT_EQ(en.status, 1);
  EXPECT_NE(en.err.find("the computer name must have 1 to 40 characters [invalid_name]"), std::string::npos) << en.err;

  const core::Json st = StatusJson(owner);
  EXPECT_EQ(st["phase"], "ready");
  // The two words given to setup are joined with one space into the stored name.
  EXPECT_EQ(st["pc_name"], "Serwer domowy");
  EXPECT_EQ(st["email"], email);
  // The owner SID follows the uid that ran qmhctl: 4242 when running as root, otherwise this
  // process's own uid.
  EXPECT_EQ(st["owner_sid"], platform::SidForUid(owner.value_or(::geteuid())));
  ASSERT_EQ(st["folders"].size(), 2u);
  // Folders keep the order given to share, and the :ro suffix on the first marks it read-only.
  EXPECT_EQ(st["folders"][0]["path"], foto);
  EXPECT_EQ(st["folders"][0]["read_only"], true);
  EXPECT_EQ(st["folders"][1]["path"], dok);
  EXPECT_EQ(st["allow_upload"], true);
  EXPECT_EQ(st["allow_delete"], false);
}

// The real agent reads the words inside the documents of a shared folder: a word
// processor file, and a PDF through the agent's own limited child process.
TEST_F(Programs, WordsInsideSharedDocumentsAreFound) {
  StartAgent();
  const auto owner = Owner();
  const std::string email = "ewa.dokumenty@example.com";
  const std::string dok = dir_.file("share/dok");
  std::filesystem::create_directories(dok);
  ASSERT_TRUE(index::text::testing::WriteZip(
      dok + "/notatki.docx",
      {{"word/document.xml", "<w:document><w:body><w:p><w:r><w:t>Obserwacje: pelikan różowy</w:t></w:r></w:p>"
                             "</w:body></w:document>"}}));
  ASSERT_TRUE(index::pdf::testing::WriteFile(dok + "/skan-0042.pdf", index::pdf::testing::MakePdf({{"Zoo: pelikan i flamingi"}})));
  ASSERT_EQ(Ctl(owner, {"register", email}, "Ewa\nLis\nhasło-do-konta\nhasło-do-konta\n").status, 0);
  ASSERT_EQ(Ctl(owner, {"verify", Code(email)}, "hasło-do-konta\n").status, 0);
  ASSERT_EQ(Ctl(owner, {"setup", "Serwer"}, "hasło-do-konta\n").status, 0);
  ASSERT_EQ(Ctl(owner, {"share", dok}).status, 0);

  // Names say nothing of a pelican: only the texts can match.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Indexing runs in the background, so the search is repeated every 50 ms until both files match
  // or 30 s pass. r keeps the last answer for the checks below.
  e2e::Ran r;
  do {
    r = Ctl(owner, {"search", "pelikan"});
    if (r.out.find("notatki.docx") != std::string::npos && r.out.find("skan-0042.pdf") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_NE(r.out.find("notatki.docx"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("skan-0042.pdf"), std::string::npos) << r.out << r.err;
  // flamingi appears only in the PDF, so the docx must not match it, which shows each file matched
  // on its own text.
  EXPECT_EQ(Ctl(owner, {"search", "flamingi"}).out.find("notatki.docx"), std::string::npos);
}

TEST_F(Programs, ASecondUserGetsOtherUserOnceAnOwnerExists) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users (setpriv)";
  StartAgent();
  const uid_t owner = 4242, other = 4243;
  // Before anyone registers, any user may ask for status.
  auto before = Ctl(other, {"status"});
  EXPECT_EQ(before.status, 0) << "nobody owns the installation yet: " << before.err;

  const std::string email = "owner@example.com";
  // Registering and verifying as 4242 makes that uid the owner. Setup is never run, so the phase
  // stays computer.
  ASSERT_EQ(Ctl(owner, {"register", email}, "Jan\nNowak\nhasło-do-konta\nhasło-do-konta\n").status, 0);
  ASSERT_EQ(Ctl(owner, {"verify", Code(email)}, "hasło-do-konta\n").status, 0);

  struct Case {
    const char* name;
    std::optional<uid_t> uid;
    std::map<std::string, std::string> env;
    int status;
    std::string out, err;
  };
  // Root is let through like the owner, while another uid is refused with other_user in the
  // language its LANG selects.
  const Case cases[] = {
      {"the owner", owner, {}, 0, "faza:         computer", ""},
      {"another user", other, {}, 1, "", "qmhctl: Quillmere Home skonfigurował inny użytkownik tego komputera [other_user]"},
      {"another user, in English", other, {{"LANG", "en_US.UTF-8"}}, 1, "",
       "qmhctl: Quillmere Home was set up by another user of this computer [other_user]"},
      {"root", std::nullopt, {}, 0, "faza:         computer", ""},
  };
  for (const auto& c : cases) {
    auto r = Ctl(c.uid, {"status"}, "", c.env);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << ": " << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
  }
  EXPECT_EQ(StatusJson(std::nullopt)["owner_sid"], "S-1-22-1-4242");
}

// A stand-in for the agent that answers each method from a table and keeps the
// requests, so qmhctl's side of methods the agent does not serve yet can be checked.
class FakeAgent {
 public:
  // Starts listening and serving on a background thread before returning, so qmhctl can connect as
  // soon as the object exists.
  FakeAgent(const std::string& sock, std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    auto l = platform::ListenUnix(sock);
    EXPECT_TRUE(l.ok()) << l.error().text();
    if (l.ok()) listener_ = std::move(l).value();
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket makes the blocked accept fail, so serve returns and the
  // join can complete.
  ~FakeAgent() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  // Returns a copy taken under the lock, since serve appends to the list from its own thread.
  std::vector<ipc::Request> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // Connections are served one after another. On each one, every line that decodes as a request is
  // recorded and answered, and lines that fail to decode get no reply.
  void serve() {
    for (;;) {
      auto c = platform::AcceptUnix(listener_.get());
      if (!c.ok()) return;
      ipc::LineReader reader(c->get());
      for (;;) {
        auto line = reader.Next();
        if (!line.ok()) break;
        auto req = ipc::DecodeRequest(*line);
        if (!req.ok()) continue;
        {
          std::lock_guard lk(mu_);
          requests_.push_back(*req);
        }
        // Table entries are JSON member text without braces, so for id 3 and status the reply is
        // {"id":3,"result":{...}}, and an unlisted method gets unknown_method.
        const std::string answer = answers_.count(req->method) ? answers_[req->method] : R"("error":{"code":"unknown_method"})";
        (void)platform::WriteAll(c->get(), "{\"id\":" + std::to_string(req->id) + "," + answer + "}\n");
      }
    }
  }
  // After construction answers_ is used only by the serving thread, while requests_ is shared with
  // Requests and guarded by mu_.
  std::map<std::string, std::string> answers_;
  platform::Fd listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<ipc::Request> requests_;
};

TEST_F(Programs, SearchSendsTheQueryAndPrintsWhatComesBack) {
  const std::string status = R"("result":{"phase":"ready","folders":[{"id":"f1","path":"/srv/dok"}]})";
  struct Case {
    const char* name;
    std::string answer;  // of "search"
    int code;
    std::string out, err;
  };
  // A hit in a folder known from status prints as that folder's path joined to rel, so f1 gives
  // /srv/dok/umowy/najem.pdf. f2 is absent from status and prints as its id joined to rel.
  const Case cases[] = {
      {"found", R"("result":[{"folder":"f1","rel":"umowy/najem.pdf","name":"najem.pdf","cat":"docs"},)"
                R"({"folder":"f2","rel":"x.txt"}])",
       0, "/srv/dok/umowy/najem.pdf\nf2/x.txt\n", ""},
      {"nothing", R"("result":[])", 0, "Nic nie znaleziono.\n", ""},
      {"refused", R"("error":{"code":"not_ready"})", 1, "",
       "qmhctl: ten komputer nie jest jeszcze skonfigurowany (qmhctl setup NAZWA)"},
  };
  for (const auto& c : cases) {
    // Each case has its own socket folder, and its FakeAgent is destroyed at the end of the
    // iteration, so no two cases share a listener.
    const std::string sock = dir_.file(std::string("fake-") + c.name + "/agent.sock");
    std::filesystem::create_directories(sock.substr(0, sock.rfind('/')));
    FakeAgent fake(sock, {{"search", c.answer}, {"status", status}});
    // QMH_PIPE overrides sock_ for this run only, pointing qmhctl at the fake agent.
    auto r = Ctl(std::nullopt, {"search", "umowa", "najmu"}, "", {{"QMH_PIPE", sock}});
    EXPECT_EQ(r.status, c.code) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    auto reqs = fake.Requests();
    ASSERT_FALSE(reqs.empty()) << c.name;
    EXPECT_EQ(reqs[0].method, "search");
    // The query words are joined with one space and sent with a limit of 100.
    EXPECT_EQ(core::Json::parse(reqs[0].params.text), (core::Json{{"q", "umowa najmu"}, {"limit", 100}})) << c.name;
  }
}

}  // namespace
}  // namespace qmh::setup
