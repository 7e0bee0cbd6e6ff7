/*
 * Table tests of the command line. Parse checks the outcome kind for each argument list and, for
 * refusals, the start of the message. Values checks the defaults and that every option is stored.
 * Listen covers how ParseListen splits addresses and classifies loopback. The last test checks
 * that the usage text names each option.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace qmh::clouddev {
namespace {

using namespace std::chrono_literals;

TEST(Options, Parse) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    std::string msg;  // for kBad: the start of the message
  };
  const Case cases[] = {
      {{}, ParseOutcome::kRun, ""},
      {{"-listen", "127.0.0.1:0", "-test-api", "-token-ttl=30s"}, ParseOutcome::kRun, ""},
      {{"-listen", "[::1]:8440"}, ParseOutcome::kRun, ""},
      {{"-listen", "localhost:9"}, ParseOutcome::kRun, ""},
      {{"-listen", "0.0.0.0:8440"}, ParseOutcome::kBad, "-listen 0.0.0.0:8440: not a loopback address"},
      {{"-listen", ":8440"}, ParseOutcome::kBad, "-listen :8440: not a loopback address"},
      {{"-listen", "192.0.2.1:8440", "-public"}, ParseOutcome::kRun, ""},
      {{"-listen", "example.com:80"}, ParseOutcome::kBad, "invalid value \"example.com:80\" for flag -listen"},
      {{"-listen", "127.0.0.1:65536"}, ParseOutcome::kBad, "invalid value"},
      {{"-listen", "127.0.0.1"}, ParseOutcome::kBad, "invalid value"},
      {{"-tls-cert", "c.pem"}, ParseOutcome::kBad, "-tls-cert and -tls-key go together"},
      {{"-tls-cert", "c.pem", "-tls-key", "k.pem"}, ParseOutcome::kRun, ""},
      {{"-turn-url", "turn:127.0.0.1:3478"}, ParseOutcome::kBad, "-turn-url and -turn-secret go together"},
      {{"-token-ttl", "15"}, ParseOutcome::kBad, "invalid value \"15\" for flag -token-ttl"},
      {{"-token-ttl", "-1m"}, ParseOutcome::kBad, "invalid value \"-1m\" for flag -token-ttl: negative"},
      {{"-state", "/tmp/s.json"}, ParseOutcome::kRun, ""},
      {{"-state="}, ParseOutcome::kBad, "invalid value \"\" for flag -state: empty file name"},
      {{"-state"}, ParseOutcome::kBad, "flag needs an argument: -state"},
      {{"-test-api", "extra"}, ParseOutcome::kBad, "unexpected argument: extra"},
      {{"-bogus"}, ParseOutcome::kBad, "flag provided but not defined: -bogus"},
      {{"-help"}, ParseOutcome::kHelp, ""},
      {{"-h"}, ParseOutcome::kHelp, ""},
  };
  for (const auto& c : cases) {
    // The label uses only the first one or two arguments, which is enough to tell the cases apart
    // in a failure message.
    const std::string label = c.args.empty() ? "(none)" : c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
    auto got = ParseOptions(c.args);
    EXPECT_EQ(got.kind, c.kind) << label << ": " << got.message;
    if (c.kind == ParseOutcome::kBad) {
      // rfind with position 0 can only find a match that starts at 0, so this is a prefix test.
      EXPECT_EQ(got.message.rfind(c.msg, 0), 0u) << label << ": " << got.message;
    }
  }
}

TEST(Options, Values) {
  auto def = ParseOptions({});
  EXPECT_EQ(def.opt.listen, "127.0.0.1:8440");
  EXPECT_EQ(def.opt.tokenTTL, 15min);
  EXPECT_FALSE(def.opt.testAPI);
  EXPECT_FALSE(def.opt.publicListen);
  EXPECT_EQ(def.opt.stateFile, "");

  // This shows that a double dash and the "=value" form are both accepted. "1h30m" is expected to
  // give 90min.
  auto all = ParseOptions({"--listen=127.0.0.2:1", "-test-api=true", "-tls-cert", "c", "-tls-key", "k", "-turn-url",
                           "turn:x", "-turn-secret", "s", "-token-ttl", "1h30m", "-state", "state.json"});
  ASSERT_EQ(all.kind, ParseOutcome::kRun) << all.message;
  EXPECT_EQ(all.opt.listen, "127.0.0.2:1");
  EXPECT_TRUE(all.opt.testAPI);
  EXPECT_EQ(all.opt.tlsCert, "c");
  EXPECT_EQ(all.opt.tlsKey, "k");
  EXPECT_EQ(all.opt.turnURL, "turn:x");
  EXPECT_EQ(all.opt.turnSecret, "s");
  EXPECT_EQ(all.opt.tokenTTL, 90min);
  EXPECT_EQ(all.opt.stateFile, "state.json");
}

TEST(Options, Listen) {
  struct Case {
    const char* addr;
    bool ok;
    std::string host;
    uint16_t port;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:8440", true, "127.0.0.1", 8440, true},
      {"127.1.2.3:0", true, "127.1.2.3", 0, true},
      {"localhost:1", true, "127.0.0.1", 1, true},
      {"[::1]:2", true, "::1", 2, true},
      {"[::ffff:127.0.0.1]:2", true, "::ffff:127.0.0.1", 2, true},
      {"[::]:2", true, "::", 2, false},
      {"10.0.0.1:2", true, "10.0.0.1", 2, false},
      {":3", true, "0.0.0.0", 3, false},
      {"::1:2", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"127.0.0.1:x", false, "", 0, false},
      {"[::1:2", false, "", 0, false},
  };
  for (const auto& c : cases) {
    auto got = ParseListen(c.addr);
    ASSERT_EQ(got.ok(), c.ok) << c.addr;
    if (!c.ok) continue;
    EXPECT_EQ(got->host, c.host) << c.addr;
    EXPECT_EQ(got->port, c.port) << c.addr;
    EXPECT_EQ(got->loopback, c.loopback) << c.addr;
  }
}

TEST(Options, UsageNamesEveryOption) {
  const std::string u = UsageText();
  for (const char* s : {"-listen addr", "-public", "-test-api", "-tls-cert file", "-tls-key file", "-token-ttl duration",
                        "-turn-secret secret", "-turn-url url", "-help", "(default \"127.0.0.1:8440\")"}) {
    EXPECT_NE(u.find(s), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace qmh::clouddev
