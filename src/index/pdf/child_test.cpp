#include "index/pdf/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/context.h"
#include "index/pdf/testpdf.h"
#include "platform/unix_socket.h"

namespace qmh::index::pdf {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;

const std::string kFixture = PDF_CHILD_FIXTURE;
const std::string kHelper = PDF_HELPER_FIXTURE;

std::vector<std::string> argvFor(const std::string& mode) { return {kFixture, kHelperFlag, mode}; }

// No child of this process is left unreaped.
bool noChildrenLeft() {
  siginfo_t si{};
  return ::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// The process ends within `d` (a killed process may take a moment to die); a zombie
// left for another parent to reap counts as ended.
bool endsWithin(pid_t pid, std::chrono::milliseconds d) {
  platform::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return errno == ESRCH;
  pollfd p{fd.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) == 1;
}

pid_t pidFrom(const std::string& file) {
  const std::string s = ReadFile(file);
  return s.empty() ? -1 : static_cast<pid_t>(std::stol(s));
}

struct Case {
  const char* name;
  std::string mode;  // "%s" is replaced by a pid file in a temporary folder
  ChildLimits limits;
  // Success: the expected output.
  std::optional<std::string> text;
  // Failure: the fixed error, or the exit code.
  const core::Error* err = nullptr;
  int exitCode = -1;
};

class RunChildCases : public ::testing::TestWithParam<Case> {};

TEST_P(RunChildCases, AnswersOnlyACleanExit) {
  const Case& c = GetParam();
  TempDir dir;
  const std::string pidFile = dir.at("pid");
  std::string mode = c.mode;
  if (auto at = mode.find("%s"); at != std::string::npos) mode.replace(at, 2, pidFile);

  const auto start = core::Clock::now();
  auto out = RunChild(kFixture, argvFor(mode), c.limits);
  EXPECT_LT(core::Clock::now() - start, 15s);  // the fixture's own 20 s give-up never decides
  if (c.text) {
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(*out, *c.text);
  } else {
    ASSERT_FALSE(out.ok());
    if (c.err != nullptr) {
      EXPECT_TRUE(out.error().Is(*c.err)) << out.error().text();
    }
    if (c.exitCode >= 0) {
      const ChildEnd* end = out.error().As<ChildEnd>();
      ASSERT_NE(end, nullptr) << out.error().text();
      EXPECT_EQ(end->exitCode, c.exitCode) << out.error().text();
    }
  }
  EXPECT_TRUE(noChildrenLeft());
  if (c.mode.find("%s") != std::string::npos) {
    const pid_t pid = pidFrom(pidFile);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(endsWithin(pid, 10s));
    if (c.mode.rfind("sleep", 0) == 0) {
      EXPECT_EQ(::kill(-pid, 0), -1);  // its process group is gone as well
      EXPECT_EQ(errno, ESRCH);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, RunChildCases,
    ::testing::Values(
        Case{"ok", "ok", {}, "text from the child"},
        Case{"flood_is_cut_to_the_limit", "flood", {}, std::string(kMaxTextBytes, 'x')},
        Case{"flood_small_limit", "flood", {.output = 5}, "xxxxx"},
        Case{"nonzero_exit", "fail", {}, std::nullopt, nullptr, 3},
        // The address-space limit makes allocation fail long before the machine runs short.
        Case{"memory_limit", "alloc", {.time = 20000ms, .memory = 256u << 20}, std::nullopt, nullptr, 4},
        Case{"never_ends", "sleep:%s", {.time = 300ms}, std::nullopt, &kChildTimeLimit},
        // The child exits at once but a grandchild holds the output open.
        Case{"grandchild_holds_output", "orphan:%s", {.time = 300ms}, std::nullopt, &kChildTimeLimit}),
    [](const auto& row) { return std::string(row.param.name); });

// The index closing ends a child that is still at work, long before its time limit.
TEST(RunChild, TheStopSignalEndsItEarly) {
  TempDir dir;
  const std::string pidFile = dir.at("pid");
  auto [stop, cancel] = core::Context::WithTimeout(core::Context::Background(), 200ms);
  const auto start = core::Clock::now();
  auto out = RunChild(kFixture, argvFor("sleep:" + pidFile), {.time = 20000ms}, stop);
  cancel();
  EXPECT_LT(core::Clock::now() - start, 10s);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Is(core::kDeadlineExceeded)) << out.error().text();
  EXPECT_TRUE(noChildrenLeft());
  const pid_t pid = pidFrom(pidFile);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(endsWithin(pid, 10s));
}

TEST(RunChild, MissingProgramIsAStartFailure) {
  TempDir dir;
  auto out = RunChild(dir.at("nothing"), {dir.at("nothing")}, {});
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Is(kChildStart)) << out.error().text();
  EXPECT_TRUE(noChildrenLeft());
}

// The child starts clean whatever state the calling process is in: an inheritable
// descriptor, blocked stop signals and an ignored SIGPIPE (as in the agent) stay here.
TEST(RunChild, ChildStartsLimitedAndClean) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &old), 0);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);

  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  auto out = RunChild(kFixture, argvFor("report"), ChildLimits{.memory = 300u << 20});

  ::signal(SIGPIPE, oldPipe);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leaked);

  ASSERT_TRUE(out.ok()) << out.error().text();
  const std::string want = "as=" + std::to_string(300u << 20) + "\n" +
                           "nice=" + std::to_string(std::min(nice + 10, 19)) + "\n" +
                           "leader=1\n"
                           "fds=0,1,2\n"
                           "stdin=1\n"
                           "stderr=1\n"
                           "blocked=0\n"
                           "ignored=0\n";
  EXPECT_EQ(*out, want);
}

// With SIGCHLD ignored the kernel reaps the child itself and its exit code is lost: a
// failed child must not pass for a clean one.
TEST(RunChild, UnknownEndIsNoSuccess) {
  auto old = ::signal(SIGCHLD, SIG_IGN);
  auto out = RunChild(kFixture, argvFor("fail"), {});
  ::signal(SIGCHLD, old);
  EXPECT_FALSE(out.ok());
}

TEST(RunChild, ZeroMemoryMeansNoLimit) {
  auto out = RunChild(kFixture, argvFor("report"), ChildLimits{.memory = 0});
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_NE(out->find("as=unlimited\n"), std::string::npos) << *out;
}

struct ViaCase {
  const char* name;
  std::string mode;
  ChildLimits limits;
  std::string text;
};

class PdfViaProcessCases : public ::testing::TestWithParam<ViaCase> {};

// The child finds its work on the descriptor handed over (the fixture reads its mode
// there), never through a path.
TEST_P(PdfViaProcessCases, AnswersTextOrEmpty) {
  TempDir dir;
  ASSERT_TRUE(testing::WriteFile(dir.at("in.pdf"), GetParam().mode));
  EXPECT_EQ(PdfViaProcess(kFixture, testing::OpenPdf(dir.at("in.pdf")).get(), GetParam().limits), GetParam().text);
  EXPECT_TRUE(noChildrenLeft());
}

INSTANTIATE_TEST_SUITE_P(
    All, PdfViaProcessCases,
    ::testing::Values(ViaCase{"ok", "ok", {}, "text from the child"},
                      ViaCase{"flood", "flood", {}, std::string(kMaxTextBytes, 'x')},
                      ViaCase{"fail", "fail", {}, ""},
                      ViaCase{"alloc", "alloc", {.time = 20000ms}, ""},
                      ViaCase{"unknown_mode", "what", {}, ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(PdfViaProcess, MissingProgramOrFileAnswersEmpty) {
  TempDir dir;
  ASSERT_TRUE(testing::WriteFile(dir.at("in.pdf"), "ok"));
  const platform::Fd in = testing::OpenPdf(dir.at("in.pdf"));
  EXPECT_EQ(PdfViaProcess("/nonexistent/qmh-agent", in.get()), "");
  EXPECT_EQ(PdfViaProcess("", in.get()), "");
  EXPECT_EQ(PdfViaProcess(kFixture, -1), "");
}

// The child reads the PDF opened here, not a path: its name is gone before it starts.
TEST(PdfViaProcess, TheChildReadsThePdfOnTheDescriptor) {
  TempDir dir;
  ASSERT_TRUE(testing::WriteFile(dir.at("a.pdf"), testing::MakePdf({{"hello there"}})));
  const platform::Fd in = testing::OpenPdf(dir.at("a.pdf"));
  ASSERT_EQ(::unlink(dir.at("a.pdf").c_str()), 0);
  EXPECT_EQ(PdfViaProcess(kHelper, in.get()), "hello there\n\n\f");
  EXPECT_TRUE(noChildrenLeft());
}

// The input descriptor becomes the child's standard input and nothing else is added.
TEST(RunChild, InputIsStandardInputOnly) {
  TempDir dir;
  ASSERT_TRUE(testing::WriteFile(dir.at("in"), "x"));
  const platform::Fd in = testing::OpenPdf(dir.at("in"));
  auto out = RunChild(kFixture, argvFor("report"), {}, core::Context::Background(), in.get());
  ASSERT_TRUE(out.ok()) << out.error().text();
  EXPECT_NE(out->find("fds=0,1,2\nstdin=0\n"), std::string::npos) << *out;
}

TEST(SelfExecutable, NamesThisTestProgram) {
  auto self = SelfExecutable();
  ASSERT_TRUE(self.ok()) << self.error().text();
  EXPECT_EQ(std::filesystem::path(*self).filename(), "index_pdf_test");
  EXPECT_TRUE(std::filesystem::equivalent(*self, "/proc/self/exe"));
}

}  // namespace
}  // namespace qmh::index::pdf
