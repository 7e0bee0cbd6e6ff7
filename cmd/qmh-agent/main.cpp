// qmh-agent: the background program. Runs under the service manager (NOTIFY_SOCKET
// set) or in a console; builds the agent and serves the local socket.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>

#include "agent/agent.h"
#include "agent/fileindex.h"
#include "agent/language.h"
#include "core/context.h"
#include "core/log.h"
#include "core/queue.h"
#include "index/documents.h"
#include "index/pdf/child.h"
#include "index/pdf/helper.h"
#include "index/pdf/limits.h"
#include "options.h"
#include "platform/fs.h"
#include "platform/locale.h"
#include "platform/netwatch.h"
#include "platform/paths.h"
#include "platform/power.h"
#include "platform/protector.h"
#include "platform/service.h"
#include "platform/settings.h"

namespace {

using qmh::core::Context;
using qmh::core::Error;

constexpr long long kLogMax = 2 * 1024 * 1024;
constexpr auto kStopWait = std::chrono::seconds(10);
constexpr const char* kDefaultServer = "https://api.quillmerehome.com";


// Builds the agent and serves the socket until `ctx` ends.
Error run(const Context& ctx, const qmh::agentcmd::Options& opt, const qmh::platform::Settings& settings,
          const std::function<void()>& started) {
  using namespace qmh;
  if (started) started();
  const std::string lang = agent::ChooseLanguage(settings.Get("Language"), platform::UserLocaleName());

  agent::Options ao;
  ao.ServerURL = opt.server;
  ao.DataDir = opt.data;
  platform::KeyFileProtector::Options po;
  po.keyFile = platform::KeyFileProtector::DefaultKeyFile();
  po.entropy.assign(agent::kSealEntropy, agent::kSealEntropy + sizeof(agent::kSealEntropy) - 1);
  ao.Protector = std::make_shared<platform::KeyFileProtector>(po);
  ao.Lang = lang;
  ao.Stun = settings.Get("StunServer").value_or("");
  ao.IceAddresses = agentcmd::SplitList(settings.Get("IceAddresses").value_or(""));
  // PDFs are read by this program started again as a limited child (through
  // /proc/self/exe, which still names it after a package upgrade replaced the file);
  // when the program cannot be found, they are read in this process instead.
  const bool self = index::pdf::SelfExecutable().ok();
  ao.OpenIndex = agent::FileIndexOpener(index::DocumentTexts(self ? "/proc/self/exe" : ""));
  // Network changes wake the session loop and test its connection. Without the
  // watcher the loop relies on its pings and back-off alone.
  auto netChanges = std::make_shared<core::Trigger>();
  auto watcher = platform::NetworkWatcher::Start([netChanges] { netChanges->Fire(); });
  if (!watcher.ok()) core::Logf("sieć: zmiany połączeń nie będą zauważane ({})", watcher.error());
  ao.NetChanges = netChanges;
  ao.Power = std::make_shared<platform::StayAwake>(platform::LogindPower());

  auto a = agent::Agent::New(std::move(ao));
  if (!a.ok()) return a.error();
  core::Logf("Quillmere Home – start (dane: {})", opt.data);
  agent::Agent* agent = a->get();
  // The pipe can end on its own (a socket that cannot be made): the loop ends with it.
  auto [loopCtx, endLoop] = Context::WithCancel(ctx);
  std::thread session([agent, loopCtx = loopCtx] { agent->Run(loopCtx); });
  Error err = agent->ServePipe(ctx, opt.pipe);
  endLoop();
  session.join();
  Error closeErr = agent->Close();
  if (err.Is(core::kCanceled)) err = {};
  return err ? err : closeErr;
}

// Waits for SIGTERM or SIGINT on a thread of its own and then calls `onStop` once.
void watchStopSignals(std::function<void()> onStop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  std::thread([set, onStop = std::move(onStop)] {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    onStop();
  }).detach();
}

// Runs the agent on a thread; returns its result, or nothing once a stop was asked
// for and the agent ended (or 10 s passed).
int serve(const qmh::agentcmd::Options& opt, const qmh::platform::Settings& settings, bool service) {
  using namespace qmh;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  struct Outcome {
    bool stopped;
    Error err;
  };
  auto outcomes = std::make_shared<core::BoundedQueue<Outcome>>(2);
  watchStopSignals([outcomes, service] {
    if (service) platform::NotifyServiceManager("STOPPING=1");
    outcomes->TryPush(Outcome{true, {}});
  });
  auto finished = std::make_shared<core::BoundedQueue<Error>>(1);
  std::thread runner([ctx = ctx, opt, settings, service, finished, outcomes] {
    Error err = run(ctx, opt, settings, [service] {
      if (service) platform::NotifyServiceManager("READY=1");
    });
    finished->TryPush(err);
    outcomes->TryPush(Outcome{false, err});
  });

  auto first = outcomes->Pop();
  if (first && first->stopped) {
    cancel();
    auto [waitCtx, waitCancel] = Context::WithTimeout(Context::Background(), kStopWait);
    const bool ended = finished->Pop(waitCtx).has_value();
    waitCancel();
    // An agent that ended is joined, so its thread is gone before the process exits
    // (libraries' per-thread state is freed by then); one still stuck is left behind.
    if (ended) {
      runner.join();
    } else {
      runner.detach();
    }
    return 0;
  }
  runner.join();
  Error err = first ? first->err : Error{};
  if (err) {
    if (service) {
      core::Logf("usługa zakończona błędem: {}", err);
      platform::ReportSystemError("Quillmere Home: usługa zakończona błędem: " + err.text());
    } else {
      core::LogLine(err.text());
    }
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qmh;
  // The agent's own PDF text child: nothing of the agent is set up for it (no signals,
  // settings, logs or folders); it reads the PDF its parent opened on standard input,
  // prints the text and ends.
  if (argc == 2 && std::string_view(argv[1]) == qmh::index::pdf::kHelperFlag) {
    return qmh::index::pdf::RunPdfHelper();
  }
  // Stop signals are taken by one thread with sigwait; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Services start with a soft limit of 1,024 descriptors; the local socket alone admits
  // up to 4,096 clients, and phones' sessions and the index need their own.
  if (rlimit nofile{}; ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &nofile);
  }

  // Read once: the language, the STUN server and, here, the cloud service's address,
  // where an installation may name its own (the option wins).
  const platform::Settings settings = platform::Settings::Load();
  agentcmd::Options defaults{"", agentcmd::DefaultServer(settings.Get("Server"), kDefaultServer),
                             platform::DefaultServerSocket()};
  auto parsed = agentcmd::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), defaults);
  if (parsed.kind == agentcmd::ParseOutcome::kHelp) {
    std::fputs(agentcmd::UsageText(defaults).c_str(), stderr);
    return 0;
  }
  if (parsed.kind == agentcmd::ParseOutcome::kBad) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), agentcmd::UsageText(defaults).c_str());
    return 2;
  }
  agentcmd::Options opt = parsed.opt;
  if (opt.data.empty()) opt.data = platform::DefaultDataDir();
  if (opt.pipe.empty()) opt.pipe = platform::DefaultServerSocket();

  if (auto err = platform::MakeDirs(opt.data + "/logs", 0700)) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  auto rot = std::make_shared<core::Rotating>(opt.data + "/logs/agent.log", kLogMax);
  core::LogSink file = [rot](std::string_view line) { (void)rot->Write(line); };
  const bool service = platform::UnderServiceManager();
  if (service) {
    core::SetLogSinks({file});
  } else {
    core::SetLogSinks({core::StderrSink(), file});
  }
  return serve(opt, settings, service);
}
