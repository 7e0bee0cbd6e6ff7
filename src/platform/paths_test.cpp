/*
 * Tests the path defaults by running each case either as "the service account", by naming the
 * current user in QMH_SERVICE_USER, or as an ordinary account. As root, the ordinary case forks a
 * child that drops to nobody and sends its answer back over a pipe. Table rows set or unset
 * variables under an EnvGuard. "{uid}" in an expected value is replaced by the uid the ordinary
 * case runs under, which is worked out in the parent.
 */
#include "platform/paths.h"

#include <functional>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/test_util.h"

namespace qmh::platform {
namespace {

using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr uid_t kNobody = 65534;
constexpr const char* kNoSuchUser = "qmh-test-no-such-account";

std::string CurrentUserName() {
  // Empty when the running uid has no password entry.
  const passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "";
}

// The uid an "ordinary account" case runs under: ourselves, or nobody when we are root.
uid_t OrdinaryUid() { return geteuid() == 0 ? kNobody : geteuid(); }

// Runs `fn` as an account that is neither root nor the service account. As root that
// means a child process that drops to nobody; the answer comes back through a pipe.
std::string AsOrdinaryUser(const std::function<std::string()>& fn) {
  // Not root: Evaluate has pointed QMH_SERVICE_USER at an account that does not exist, so the
  // current account already counts as ordinary.
  if (geteuid() != 0) return fn();
  int p[2];
  if (::pipe(p) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    int rc = 1;
    // The group is dropped before the user, since after setresuid to nobody the process may no
    // longer change its groups. Any failure leaves rc at 1.
    if (::setresgid(kNobody, kNobody, kNobody) == 0 && ::setresuid(kNobody, kNobody, kNobody) == 0) {
      const std::string out = fn();
      // Exit 0 only when the whole answer went out in one write.
      rc = ::write(p[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 1;
    }
    ::_exit(rc);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  // Reads until end of file, which comes when the child exits. It comes only because the parent
  // has already closed its own write end.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that could not drop privileges or write its answer fails the test here.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed";
  return out;
}

struct PathCase {
  const char* name;
  EnvList env;
  bool system;      // run as the service account (else as an ordinary one)
  std::string want; // "{uid}" stands for the ordinary account's uid
};

// Names the row in test output instead of dumping its bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

std::string Evaluate(const PathCase& c, const std::function<std::string()>& fn) {
  testing::EnvGuard env;
  for (const auto& [k, v] : c.env) env.Set(k, v);
  if (c.system) {
    // Naming the current user makes ServiceUid equal geteuid, so RunningAsSystem holds even
    // without root.
    env.Set("QMH_SERVICE_USER", CurrentUserName());
    return fn();
  }
  // With no such account, only root counts as system, hence the drop to nobody when running as
  // root.
  env.Set("QMH_SERVICE_USER", kNoSuchUser);
  return AsOrdinaryUser(fn);
}

std::string Expand(const std::string& want) {
  std::string s = want;
  // Only the first "{uid}" is replaced; 5 is its length.
  if (auto pos = s.find("{uid}"); pos != std::string::npos) s.replace(pos, 5, std::to_string(OrdinaryUid()));
  return s;
}

class DataDir : public ::testing::TestWithParam<PathCase> {};

TEST_P(DataDir, Default) {
  // Expand runs in the parent, but OrdinaryUid already gives nobody's uid when the parent is root,
  // matching the child.
  EXPECT_EQ(Evaluate(GetParam(), [] { return DefaultDataDir(); }), Expand(GetParam().want));
}

const std::nullopt_t unset = std::nullopt;

// Rows check that the first STATE_DIRECTORY entry wins for any account, an empty one falls
// through, and a relative XDG_STATE_HOME gives way to HOME.
INSTANTIATE_TEST_SUITE_P(
    Table, DataDir,
    ::testing::Values(
        PathCase{"StateDirectoryFirstEntry", {{"STATE_DIRECTORY", "/srv/a:/srv/b"}}, false, "/srv/a"},
        PathCase{"StateDirectoryAsService", {{"STATE_DIRECTORY", "/srv/a"}}, true, "/srv/a"},
        PathCase{"Service", {{"STATE_DIRECTORY", unset}}, true, "/var/lib/quillmere-home"},
        PathCase{"EmptyStateDirectory", {{"STATE_DIRECTORY", ""}}, true, "/var/lib/quillmere-home"},
        PathCase{"XdgStateHome",
                 {{"STATE_DIRECTORY", unset}, {"XDG_STATE_HOME", "/x/state"}, {"HOME", "/h"}},
                 false, "/x/state/quillmere-home"},
        PathCase{"HomeFallback",
                 {{"STATE_DIRECTORY", unset}, {"XDG_STATE_HOME", unset}, {"HOME", "/h"}},
                 false, "/h/.local/state/quillmere-home"},
        PathCase{"RelativeXdgIgnored",
                 {{"STATE_DIRECTORY", unset}, {"XDG_STATE_HOME", "state"}, {"HOME", "/h"}},
                 false, "/h/.local/state/quillmere-home"}),
    [](const auto& row) { return std::string(row.param.name); });

class ServerSocket : public ::testing::TestWithParam<PathCase> {};

TEST_P(ServerSocket, Default) {
  EXPECT_EQ(Evaluate(GetParam(), [] { return DefaultServerSocket(); }), Expand(GetParam().want));
}

// The NoXdgRuntimeDir row depends on Expand supplying the uid the child runs under.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerSocket,
    ::testing::Values(
        PathCase{"RuntimeDirectoryFirstEntry", {{"RUNTIME_DIRECTORY", "/run/a:/run/b"}}, false,
                 "/run/a/agent.sock"},
        PathCase{"Service", {{"RUNTIME_DIRECTORY", unset}}, true, "/run/quillmere-home/agent.sock"},
        PathCase{"XdgRuntimeDir", {{"RUNTIME_DIRECTORY", unset}, {"XDG_RUNTIME_DIR", "/run/user/7"}},
                 false, "/run/user/7/quillmere-home/agent.sock"},
        PathCase{"NoXdgRuntimeDir", {{"RUNTIME_DIRECTORY", unset}, {"XDG_RUNTIME_DIR", unset}}, false,
                 "/run/user/{uid}/quillmere-home/agent.sock"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Paths, ClientSocket) {
  testing::EnvGuard env;
  env.Set("QMH_PIPE", "/tmp/elsewhere.sock");
  EXPECT_EQ(DefaultClientSocket(), "/tmp/elsewhere.sock");

  env.Unset("QMH_PIPE");
  env.Set("XDG_RUNTIME_DIR", "/run/user/4242");
  // The expectation follows whether a system socket exists on this machine, as
  // DefaultClientSocket's own stat does.
  if (::access("/run/quillmere-home/agent.sock", F_OK) == 0) {
    EXPECT_EQ(DefaultClientSocket(), "/run/quillmere-home/agent.sock");
  } else {
    EXPECT_EQ(DefaultClientSocket(), "/run/user/4242/quillmere-home/agent.sock");
  }
}

TEST(Paths, ServiceAccount) {
  testing::EnvGuard env;
  env.Unset("QMH_SERVICE_USER");
  EXPECT_EQ(ServiceUserName(), "quillmere-home");
  // An empty value counts as unset.
  env.Set("QMH_SERVICE_USER", "");
  EXPECT_EQ(ServiceUserName(), "quillmere-home");

  env.Set("QMH_SERVICE_USER", "root");
  EXPECT_EQ(ServiceUserName(), "root");
  // root exists everywhere with uid 0.
  EXPECT_EQ(ServiceUid(), std::optional<uid_t>(0));

  env.Set("QMH_SERVICE_USER", kNoSuchUser);
  EXPECT_EQ(ServiceUid(), std::nullopt);

  env.Set("QMH_SERVICE_USER", CurrentUserName());
  EXPECT_TRUE(RunningAsSystem());
  // Without root, the lambda runs in-process as the named current user and answers "system". As
  // root, the child becomes nobody, which is neither root nor the named root account, so it
  // answers "user".
  EXPECT_EQ(AsOrdinaryUser([] { return RunningAsSystem() ? "system" : "user"; }),
            geteuid() == 0 ? "user" : "system");  // as root the child is nobody
}

TEST(Paths, ConfigHome) {
  testing::EnvGuard env;
  env.Set("XDG_CONFIG_HOME", "/x/config");
  env.Set("HOME", "/h");
  EXPECT_EQ(ConfigHome(), "/x/config");

  env.Set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(ConfigHome(), "/h/.config");
  env.Unset("XDG_CONFIG_HOME");
  EXPECT_EQ(ConfigHome(), "/h/.config");

  env.Unset("HOME");
  // With HOME unset, ConfigHome reads the password database, so this test requires an entry for
  // the running uid.
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(ConfigHome(), std::string(pw->pw_dir) + "/.config");
}

}  // namespace
}  // namespace qmh::platform
