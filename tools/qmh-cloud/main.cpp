// qmh-cloud: the development cloud service. Serves until SIGTERM or SIGINT, then closes
// every connection, writes the -state file when there is one, and exits 0.
#include <signal.h>

#include <cstdio>
#include <memory>

#include "core/log.h"
#include "duration.h"
#include "options.h"
#include "server.h"
#include "service.h"
#include "statefile.h"
#include "tls.h"

namespace {

// Number of threads that run the server's io_context; Server::Start and Impl both raise any value
// below 1 to 1.
constexpr int kServeThreads = 4;

}  // namespace

int main(int argc, char** argv) {
  using namespace qmh;
  // The stop signals are taken with sigwait below; block them before any thread starts.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Server::Start creates its threads later, and they inherit this mask. SIGTERM and SIGINT
  // therefore stay pending for the sigwait below. If they were not blocked, their default action
  // could end the process before the state file is written.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // With SIGPIPE ignored, writing to a socket the peer has closed gives an error to the writer
  // instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  const auto parsed = clouddev::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.kind == clouddev::ParseOutcome::kHelp) {
    std::fputs(clouddev::UsageText().c_str(), stderr);
    return 0;
  }
  if (parsed.kind == clouddev::ParseOutcome::kBad) {
    std::fprintf(stderr, "%s\n%s", parsed.message.c_str(), clouddev::UsageText().c_str());
    // Exit code 2 is used for command-line mistakes. Exit code 1 is used for failures after
    // parsing: TLS, the state file, listening, or saving.
    return 2;
  }
  const clouddev::Options& opt = parsed.opt;

  clouddev::ServerOptions so;
  so.threads = kServeThreads;
  const auto listen = clouddev::ParseListen(opt.listen);  // checked by ParseOptions
  so.host = listen->host;
  so.port = listen->port;
  if (!opt.tlsCert.empty()) {
    auto tls = clouddev::LoadServerTLS(opt.tlsCert, opt.tlsKey);
    if (!tls.ok()) {
      core::Logf("qmh-cloud: {}", tls.error());
      return 1;
    }
    so.tls = std::move(*tls);
  }

  clouddev::ServiceOptions svcOpts;
  svcOpts.tokenTTL = opt.tokenTTL;
  svcOpts.testAPI = opt.testAPI;
  // CheckTogether refuses a URL without a secret, so a non-empty URL here always comes with its
  // secret.
  if (!opt.turnURL.empty()) svcOpts.turn = clouddev::TurnConfig{{opt.turnURL}, opt.turnSecret};
  clouddev::Service svc(std::move(svcOpts));
  if (!opt.stateFile.empty()) {
    auto saved = clouddev::LoadStateFile(opt.stateFile);
    if (!saved.ok()) {
      core::Logf("qmh-cloud: {}", saved.error());
      return 1;
    }
    // The load succeeded but returned an empty value. That leads to the else branch, where the
    // service starts without restoring anything.
    if (*saved) {
      const clouddev::ServiceState& s = **saved;
      // The state is restored before Server::Start, so no request can reach the service while it
      // is still empty.
      svc.Restore(s);
      core::Logf("qmh-cloud: stan wczytany z {}: konta {}, urządzenia {}, powiązania {}", opt.stateFile,
                 s.accounts.accounts.size(), s.devices.devices.size(), s.links.size());
    } else {
      core::Logf("qmh-cloud: brak pliku stanu {}, start bez danych", opt.stateFile);
    }
  }

  auto server = clouddev::Server::Start(svc, so);
  if (!server.ok()) {
    core::Logf("qmh-cloud: {}", server.error());
    return 1;
  }
  core::Logf("qmh-cloud: device tokens live {}{}{}", clouddev::FormatDuration(opt.tokenTTL),
             opt.testAPI ? ", test API on" : "", opt.turnURL.empty() ? "" : ", TURN " + opt.turnURL);
  core::Logf("qmh-cloud: listening on {}", (*server)->URL());

  int sig = 0;
  // sigwait returning nonzero is an error with no signal taken, so the loop waits again until a
  // stop signal really arrives.
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  core::Logf("qmh-cloud: stopping (signal {})", sig);
  (*server)->Stop();
  int status = 0;
  if (!opt.stateFile.empty()) {
    if (auto err = clouddev::SaveStateFile(opt.stateFile, svc.Snapshot())) {
      core::Logf("qmh-cloud: stan nie został zapisany: {}", err);
      status = 1;
    } else {
      core::Logf("qmh-cloud: stan zapisany w {}", opt.stateFile);
    }
  }
  core::LogLine("qmh-cloud: stopped");
  return status;
}
