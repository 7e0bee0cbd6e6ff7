// Account setup through the agent's methods against qmh-cloud: the phases, the
// password rules, the cloud's refusals passed through, and a cloud that is gone.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"

namespace qmh::setup {
namespace {

// The suite adds nothing to SetupTest; the name only groups the account tests.
class Account : public SetupTest {};

TEST_F(Account, PhasesThroughTheWholeTable) {
  const std::string email = NewEmail();
  // Each letter takes two bytes in UTF-8, so twenty bytes pass as ten characters; the nine-letter
  // step below (eighteen bytes) is refused as weak, which shows the length is counted in
  // characters.
  const std::string pw = "ąęółżźćńśĄ";  // ten characters in twenty bytes
  // One row per call; params is a function so that MailCode reads the mail only when its step
  // runs, after the register or resend that sent it.
  struct Step {
    const char* name;
    std::string method;
    std::function<core::Json()> params;
    std::string want;   // the answer's code ("ok" on success)
    std::string phase;  // afterwards
  };
  auto none = [] { return core::Json(); };
  // The rows run in order and each relies on the phase left by the one before, so inserting or
  // moving a row changes what later rows expect.
  const Step steps[] = {
      {"fresh", "status", none, "ok", "welcome"},
      {"mismatch before length", "register",
       [&] { return core::Json{{"first", "Anna"}, {"last", "Nowak"}, {"email", email}, {"password", "x"}, {"password2", "y"}}; },
       "password_mismatch", "welcome"},
      {"nine characters", "register",
       [&] {
         return core::Json{{"first", "Anna"}, {"last", "Nowak"}, {"email", email}, {"password", "ąęółżźćńś"},
                           {"password2", "ąęółżźćńś"}};
       },
       "weak_password", "welcome"},
      {"verify with nothing pending", "verify", [] { return core::Json{{"code", "123456"}, {"password", "x"}}; },
       "not_logged_in", "welcome"},
      {"resend with nothing pending", "resend", none, "not_logged_in", "welcome"},
      {"register", "register",
       [&] {
         // The blanks around the names and the address are trimmed: the status below shows "Anna"
         // and the bare address.
         return core::Json{{"first", " Anna "}, {"last", "Nowak"}, {"email", "  " + email + " "}, {"password", pw},
                           {"password2", pw}};
       },
       "ok", "verify"},
      {"cancel", "cancel_registration", none, "ok", "welcome"},
      {"verify after cancel", "verify", [&] { return core::Json{{"code", MailCode(email)}, {"password", pw}}; },
       "not_logged_in", "welcome"},
      {"register again", "register",
       [&] {
         return core::Json{{"first", "Anna"}, {"last", "Nowak"}, {"email", email}, {"password", pw}, {"password2", pw}};
       },
       "ok", "verify"},
      {"resend", "resend", none, "ok", "verify"},
      {"wrong code", "verify", [&] { return core::Json{{"code", "000000"}, {"password", pw}}; }, "invalid_code",
       "verify"},
      {"setup before login", "setup_computer", [&] { return core::Json{{"name", "Biurko"}, {"password", pw}}; },
       "not_logged_in", "verify"},
      {"verify", "verify", [&] { return core::Json{{"code", MailCode(email)}, {"password", pw}}; }, "ok", "computer"},
      {"41-character name", "setup_computer",
       [&] { return core::Json{{"name", std::string(41, 'k')}, {"password", pw}}; }, "invalid_name", "computer"},
      {"no password", "setup_computer", [&] { return core::Json{{"name", "Biurko"}, {"password", ""}}; },
       "not_logged_in", "computer"},
      {"rename before setup", "rename", [] { return core::Json{{"name", "Biurko"}}; }, "not_ready", "computer"},
      {"setup", "setup_computer", [&] { return core::Json{{"name", "  Biurko Anny\t"}, {"password", pw}}; }, "ok",
       "folders"},
      {"folders", "set_folders", [] { return core::Json{{"folders", core::Json::array()}}; }, "ok", "ready"},
  };
  // Answers are either "ok" or "code: message"; the part before the first colon is compared, and
  // for "ok" find gives npos so the whole string is kept.
  for (const auto& s : steps) {
    const std::string got = Call(s.method, s.params());
    EXPECT_EQ(got.substr(0, got.find(':')), s.want) << s.name << ": " << got;
    EXPECT_EQ(Phase(), s.phase) << s.name;
  }
  const core::Json st = Status();
  EXPECT_EQ(st["email"], email);
  EXPECT_EQ(st["first_name"], "Anna");
  EXPECT_EQ(st["last_name"], "Nowak");
  // The tab and the leading blanks of "  Biurko Anny\t" are gone.
  EXPECT_EQ(st["pc_name"], "Biurko Anny");
  EXPECT_EQ(st["owner_sid"], kUserSID);
  EXPECT_FALSE(st.contains("pending_email"));

  // The sealed session is the one the service issued: it still reads the account.
  const agent::State saved = Saved();
  ASSERT_GT(saved.session_enc.bytes.size(), 2u);
  // The first two bytes of the saved session are skipped; the remaining bytes, used as a session
  // at the service, must still read this account.
  const std::string session(saved.session_enc.bytes.begin() + 2, saved.session_enc.bytes.end());
  auto account = cloud_.Account(core::Context::Background(), session);
  ASSERT_TRUE(account.ok()) << account.error().text();
  EXPECT_EQ(account->email, email);
}

TEST_F(Account, LoginFromWelcomeAndItsRefusals) {
  const std::string email = NewEmail(), unconfirmed = NewEmail();
  NewAccount(email, "hasło-do-konta", "Jan", "Kowalski");
  // Registered without verifying, so logging in with it gives not_verified.
  ASSERT_FALSE(cloud_.Register(core::Context::Background(), "Ewa", "Lis", unconfirmed, "hasło-do-konta", "pl"));
  struct Case {
    const char* name;
    std::string email, password, want;
  };
  const Case cases[] = {
      {"wrong password", email, "hasło-inne-0", "invalid_credentials"},
      {"unknown address", NewEmail(), "hasło-do-konta", "invalid_credentials"},
      {"not confirmed", unconfirmed, "hasło-do-konta", "not_verified"},
      {"not an address", "nie-adres", "hasło-do-konta", "invalid_email"},
      {"blanks around the address", " " + email + "\t", "hasło-do-konta", "ok"},
  };
  for (const auto& c : cases) {
    const std::string got = Call("login", {{"email", c.email}, {"password", c.password}});
    EXPECT_EQ(got.substr(0, got.find(':')), c.want) << c.name << ": " << got;
    // Every refusal carries the service's message after ": " and leaves the phase at welcome; only
    // the last case logs in, moving to "computer".
    if (c.want != "ok") {
      EXPECT_NE(got.find(": "), std::string::npos) << c.name << ": the service's message is passed on";
      EXPECT_EQ(Phase(), "welcome") << c.name;
    }
  }
  const core::Json st = Status();
  EXPECT_EQ(st["phase"], "computer");
  EXPECT_EQ(st["first_name"], "Jan");
  EXPECT_EQ(st["last_name"], "Kowalski");
}

TEST_F(Account, CloudRefusalsPassThroughWithTheirMessages) {
  const std::string email = NewEmail();
  NewAccount(email, "hasło-do-konta");
  struct Case {
    const char* name;
    std::string path, method;
    std::function<core::Json()> params;
  };
  const Case cases[] = {
      {"register", "/v1/account/register", "register",
       [&] {
         return core::Json{{"first", "A"}, {"last", "B"}, {"email", NewEmail()}, {"password", "0123456789"},
                           {"password2", "0123456789"}};
       }},
      {"login", "/v1/account/login", "login", [&] { return core::Json{{"email", email}, {"password", "hasło-do-konta"}}; }},
      {"the account after login", "/v1/account", "login",
       [&] { return core::Json{{"email", email}, {"password", "hasło-do-konta"}}; }},
      {"reset request", "/v1/account/password-reset/request", "reset_request",
       [&] { return core::Json{{"email", email}}; }},
      {"reset confirm", "/v1/account/password-reset/confirm", "reset_confirm",
       [&] {
         return core::Json{{"email", email}, {"code", "123456"}, {"password", "0123456789"}, {"password2", "0123456789"}};
       }},
  };
  for (const auto& c : cases) {
    // count 1 fails only the next request on that path, so each case starts against a working
    // service.
    ASSERT_FALSE(test_->Fail({.path = c.path, .count = 1, .status = 429, .retryAfter = 30, .error = "rate_limited",
                              .message = "spróbuj za 30 s"}));
    EXPECT_EQ(Call(c.method, c.params()), "rate_limited: spróbuj za 30 s") << c.name;
    EXPECT_EQ(Phase(), "welcome") << c.name;
    EXPECT_TRUE(Saved().session_enc.empty()) << c.name;
  }
}

TEST_F(Account, NetworkWhenTheCloudIsDown) {
  StopCloud();
  struct Case {
    std::string method;
    core::Json params;
  };
  const Case cases[] = {
      {"login", {{"email", "a@example.com"}, {"password", "0123456789"}}},
      {"register",
       {{"first", "A"}, {"last", "B"}, {"email", "a@example.com"}, {"password", "0123456789"}, {"password2", "0123456789"}}},
      {"reset_request", {{"email", "a@example.com"}}},
  };
  for (const auto& c : cases) {
    const std::string got = Call(c.method, c.params);
    // rfind with position 0 tests for the prefix: each method must answer "network: " followed by
    // a non-empty reason.
    EXPECT_EQ(got.rfind("network: ", 0), 0u) << c.method << ": " << got;
    EXPECT_GT(got.size(), std::string("network: ").size()) << c.method;
  }
  EXPECT_EQ(Phase(), "welcome");
  // A failed network call writes no state file at all.
  EXPECT_FALSE(std::filesystem::exists(data_ + "/state.json"));
}

TEST_F(Account, PasswordReset) {
  const std::string email = NewEmail();
  NewAccount(email, "stare-hasło-1");
  ASSERT_EQ(Call("reset_request", {{"email", email}}), "ok");
  const std::string code = MailCode(email, "reset");
  ASSERT_FALSE(code.empty());
  struct Case {
    const char* name;
    std::string code, password, password2, want;
  };
  const Case cases[] = {
      {"mismatch before length", code, "x", "y", "password_mismatch"},
      {"short", code, "krótkie", "krótkie", "weak_password"},
      {"wrong code", code == "000000" ? "111111" : "000000", "nowe-hasło-22", "nowe-hasło-22", "invalid_code"},
      {"right code", code, "nowe-hasło-22", "nowe-hasło-22", "ok"},
  };
  for (const auto& c : cases) {
    const std::string got =
        Call("reset_confirm", {{"email", email}, {"code", c.code}, {"password", c.password}, {"password2", c.password2}});
    EXPECT_EQ(got.substr(0, got.find(':')), c.want) << c.name << ": " << got;
    EXPECT_EQ(Phase(), "welcome") << c.name << ": a reset does not log in";
  }
  // 19 is the length of "invalid_credentials"; the old password no longer works after the reset.
  EXPECT_EQ(Call("login", {{"email", email}, {"password", "stare-hasło-1"}}).substr(0, 19), "invalid_credentials");
  EXPECT_EQ(Call("login", {{"email", email}, {"password", "nowe-hasło-22"}}), "ok");
}

TEST_F(Account, OwnerIsTheFirstUserToSignIn) {
  const std::string email = NewEmail();
  NewAccount(email, "hasło-do-konta");
  const core::Json login = {{"email", email}, {"password", "hasło-do-konta"}};
  // Before any login, set_language is refused with not_ready and a Polish message.
  EXPECT_EQ(Call("set_language", {{"lang", "de"}}), "not_ready: najpierw zaloguj się albo załóż konto");
  // The system account can log in, but the status shows it is never made owner.
  EXPECT_EQ(Call("login", login, nullptr, agent::kSystemSID), "ok");
  EXPECT_FALSE(Status().contains("owner_sid")) << "the system account never owns";
  EXPECT_EQ(Call("login", {{"email", email}, {"password", "złe-hasło-00"}}).substr(0, 19), "invalid_credentials");
  EXPECT_FALSE(Status().contains("owner_sid")) << "a failed login makes nobody owner";
  EXPECT_EQ(Call("login", login, nullptr, kUserSID), "ok");
  // A second user logging in afterwards does not replace the first one as owner.
  EXPECT_EQ(Call("login", login, nullptr, "S-1-22-1-5555"), "ok");
  EXPECT_EQ(Status()["owner_sid"], kUserSID);
  EXPECT_EQ(Saved().owner_sid, kUserSID);
}

TEST_F(Account, LanguageAndLogTail) {
  const std::string email = NewEmail();
  NewAccount(email, "hasło-do-konta");
  ASSERT_EQ(Call("login", {{"email", email}, {"password", "hasło-do-konta"}}), "ok");
  // An unknown language code is stored as given, both in the status and in the saved state.
  EXPECT_EQ(Call("set_language", {{"lang", "xx-nieznany"}}), "ok");
  EXPECT_EQ(Status()["lang"], "xx-nieznany");
  EXPECT_EQ(Saved().lang, "xx-nieznany");

  core::Json tail;
  ASSERT_EQ(Call("log_tail", nullptr, &tail), "ok");
  // With no log file the tail is an empty string, not an error.
  EXPECT_EQ(tail, "");
  std::filesystem::create_directories(data_ + "/logs");
  const std::string log = "pierwsza linia\n" + std::string(20000, 'x') + "\nostatnia linia\n";
  dir_.write("data/logs/agent.log", log);
  ASSERT_EQ(Call("log_tail", nullptr, &tail), "ok");
  // The log is 15 + 20000 + 16 = 20031 bytes; the tail is its last 16384 bytes, from offset 3647
  // inside the run of x's, so the first line is cut off.
  EXPECT_EQ(tail, log.substr(log.size() - 16384));
}

}  // namespace
}  // namespace qmh::setup
