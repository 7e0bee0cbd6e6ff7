// qmh-load: many phones at once against one computer sharing a large folder, through the
// real programs. Prints a table of what was asked, how fast it was answered and what it
// cost the agent; exits non-zero when any request failed or a program did not end
// cleanly.
//   qmh-load [--phones N] [--files N] [--seconds N]   (defaults: 16, 100000, 60)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/testing.h"
#include "phoneload.h"
#include "procwatch.h"
#include "report.h"
#include "tree.h"
#include "world.h"

namespace qmh::load {
namespace {

using Clock = std::chrono::steady_clock;
// Elapsed wall time since `t0`, in seconds as a double.
double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Options {
  int phones = 16;
  int files = 100000;
  int seconds = 60;
};

// Each flag must be followed by a value. An unknown flag or a missing value returns the usage
// text. The value must be all decimal digits within 1..1000000, so "--files 5x" fails because
// `end` stops at 'x'. A repeated flag overrides the earlier one.
core::Result<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    int* into = a == "--phones" ? &o.phones : a == "--files" ? &o.files : a == "--seconds" ? &o.seconds : nullptr;
    if (into == nullptr || i + 1 >= argc) return core::Error::New("użycie: qmh-load [--phones N] [--files N] [--seconds N]");
    char* end = nullptr;
    const long v = std::strtol(argv[++i], &end, 10);
    if (*end != '\0' || v < 1 || v > 1000000) return core::Error::New("qmh-load: zła liczba przy " + a);
    *into = static_cast<int>(v);
  }
  return o;
}

// Generous: the first scan runs at background priority on a shared machine.
std::chrono::seconds IndexLimit(int files) { return std::chrono::seconds(120 + files / 100); }

// Logs the error and returns 1, which tells setup failures apart from exit code 2 for bad
// arguments.
int Fail(const core::Error& err) {
  core::Logf("obciążenie: {}", err);
  return 1;
}

int Main(int argc, char** argv) {
  auto opt = ParseOptions(argc, argv);
  if (!opt.ok()) {
    std::fprintf(stderr, "%s\n", opt.error().text().c_str());
    return 2;
  }
  core::testing::TempDir dir;
  // An empty path is how a failed TempDir shows itself.
  if (dir.path().empty()) return Fail(core::Error::New("nie można utworzyć folderu tymczasowego"));
  const std::string share = dir.at("Dom");
  if (::mkdir(share.c_str(), 0755) != 0) return Fail(core::ErrnoError(share, errno));

  Report rep;
  rep.phones = opt->phones;
  rep.files = opt->files;
  rep.seconds = opt->seconds;
  auto t0 = Clock::now();
  // `tree` describes what was created, and every PhoneLoad keeps a reference to it, so it must
  // outlive `phones`.
  auto tree = MakeTree(share, {opt->files, 100, 1});
  if (!tree.ok()) return Fail(tree.error());
  rep.makeSeconds = Since(t0);
  core::Logf("obciążenie: {} plików gotowych w {:.1f} s", opt->files, rep.makeSeconds);

  auto world = World::Start(QMH_BINARY_DIR, dir.path());
  if (!world.ok()) return Fail(world.error());
  auto& w = **world;
  // Sampling starts before sharing, so the thread peak also covers indexing, at 100 ms intervals.
  ThreadPeak threads(w.AgentPid(), std::chrono::milliseconds(100));

  t0 = Clock::now();
  if (auto err = w.Share(share)) return Fail(err);
  // With the default 100000 files the limit is 120 + 1000 = 1120 s.
  const auto indexDeadline = t0 + IndexLimit(opt->files);
  int64_t indexed = 0;
  // A failed query counts as 0 files, so the loop keeps waiting until the deadline rather than
  // giving up.
  while ((indexed = w.IndexedFiles().value_or(0)) < opt->files && Clock::now() < indexDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a program polled, not an event to wait on
  }
  rep.indexSeconds = Since(t0);
  if (indexed < opt->files) {
    return Fail(core::Error::New(fmt::format("indeks ma {} z {} plików po {:.0f} s", indexed, opt->files, rep.indexSeconds)));
  }
  core::Logf("obciążenie: indeks ma {} plików po {:.1f} s", indexed, rep.indexSeconds);

  t0 = Clock::now();
  std::vector<std::unique_ptr<PhoneLoad>> phones;
  for (int i = 0; i < opt->phones; ++i) {
    auto state = w.PairPhone(fmt::format("Telefon {:02}", i + 1));
    if (!state.ok()) return Fail(state.error());
    // Seeds 1000, 1001 and so on give each phone its own repeatable sequence of requests.
    phones.push_back(std::make_unique<PhoneLoad>(std::move(*state), *tree, "Dom", 1000u + static_cast<uint32_t>(i)));
  }
  rep.pairSeconds = Since(t0);
  core::Logf("obciążenie: {} telefonów sparowanych w {:.1f} s", opt->phones, rep.pairSeconds);

  // Every phone connects first; the measured time starts when the last one is in.
  std::latch connected(opt->phones);
  // Each thread writes only its own slot, so no lock is needed.
  std::vector<core::Error> dialErrors(phones.size());
  // Written by this thread before `started` opens. The latch makes that write visible to every
  // thread that returns from `started.wait()`.
  Clock::time_point until;
  std::latch started(1);
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < phones.size(); ++i) {
    runs.emplace_back([&, i] {
      dialErrors[i] = phones[i]->Connect(core::Context::Background());
      // Counts down even when dialing failed, or `connected.wait()` would never return.
      connected.count_down();
      started.wait();
      if (!dialErrors[i]) phones[i]->Run(until);
    });
  }
  connected.wait();
  const auto runStart = Clock::now();
  // The window starts only when every dial has finished, so dial time stays out of the measured
  // run.
  until = runStart + std::chrono::seconds(opt->seconds);
  started.count_down();
  for (auto& t : runs) t.join();
  rep.runSeconds = Since(runStart);
  // Connections are closed only after every thread has joined, so none is in use.
  for (auto& p : phones) p->Close();

  // VmHWM is the kernel's own peak, so reading it after the run still captures the maximum.
  if (auto s = ReadStatus(w.AgentPid()); s.ok()) rep.hwmKiB = s->hwmKiB;
  threads.Stop();
  rep.peakThreads = threads.peak();
  rep.threadSamples = threads.samples();
  for (std::size_t i = 0; i < phones.size(); ++i) {
    if (dialErrors[i]) {
      ++rep.dialErrors;
      rep.failures.push_back(dialErrors[i].text());
    }
    rep.tally.Merge(phones[i]->tally());
    for (const auto& f : phones[i]->failures()) rep.failures.push_back(fmt::format("telefon {}: {}", i + 1, f));
  }
  // On a failed stop, prints the tail of the agent's log. A 10000-character log prints from index
  // 6000.
  if (auto err = w.Stop()) {
    rep.failures.push_back(err.text());
    rep.stopFailed = true;
    const std::string& log = w.AgentLog();
    std::fprintf(stderr, "%s\n", log.substr(log.size() > 4000 ? log.size() - 4000 : 0).c_str());
  }
  std::fputs(FormatReport(rep).c_str(), stdout);
  return rep.Passed() ? 0 : 1;
}

}  // namespace
}  // namespace qmh::load

int main(int argc, char** argv) {
  // Ignores SIGPIPE so that writing to a socket the agent closed returns an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);
  return qmh::load::Main(argc, argv);
}
