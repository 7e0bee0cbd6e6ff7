// qmh-tray: the logged-in user's window onto the agent. "--grant …" first is the
// elevated helper; "--serve [ADDR:PORT]" serves the pages to a browser on loopback;
// otherwise the desktop windows ("--tray": none shown at start).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "platform/paths.h"
#include "ui/backend.h"
#include "ui/elevate.h"
#ifdef QMH_HAVE_GTKSHELL
#include "ui/gtkshell.h"
#endif
#include "ui/icon.h"
#include "ui/menutexts.h"
#include "platform/settings.h"
#include "ui/serve.h"
#include "ui/serve_checks.h"
#include "ui/tray.h"

namespace {

using namespace qmh;

constexpr const char* kUsage =
    "usage: qmh-tray [--pipe PATH] [--tray]\n"
    "       qmh-tray [--pipe PATH] --serve [ADDR:PORT]\n"
    "       qmh-tray --version\n"
    "  --tray               starts with the main window hidden\n"
    "  --serve [ADDR:PORT]  serves the pages on loopback (default 127.0.0.1:0, a free port) and\n"
    "                       prints the address to open, with its secret, on standard output\n"
    "  --pipe PATH          the agent's socket (else QMH_PIPE, else the default);\n"
    "                       the service account: QMH_SERVICE_USER\n";

struct Args {
  bool serve = false;
  bool tray = false;
  bool version = false;
  bool help = false;
  std::string listen;
  std::string pipe;
};

Args Parse(const std::vector<std::string>& args) {
  Args a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--serve") {
      a.serve = true;
      if (i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0) a.listen = args[++i];
    } else if (s.rfind("--serve=", 0) == 0) {
      a.serve = true;
      a.listen = s.substr(8);
    } else if (s == "--pipe" && i + 1 < args.size()) {
      a.pipe = args[++i];
    } else if (s.rfind("--pipe=", 0) == 0) {
      a.pipe = s.substr(7);
    } else if (s == "--version") {
      a.version = true;
    } else if (s == "--tray") {
      a.tray = true;
    } else if (s == "-h" || s == "--help") {
      a.help = true;
    }  // anything else is ignored
  }
  return a;
}

ui::Backend::Options BackendOptions(const Args& a) {
  ui::Backend::Options o;
  o.pipe = a.pipe;
  o.serviceUid = platform::ServiceUid();
  if (!o.serviceUid) core::Logf("konto usługi: brak konta {}", platform::ServiceUserName());
  return o;
}

int Serve(const Args& a) {
  auto listen = ui::ParseListen(a.listen);
  if (!listen.ok()) {
    core::Logf("qmh-tray: {}", listen.error());
    return 2;
  }
  // Taken with sigwait below; blocked before any thread starts so none takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  ui::Backend::Options o = BackendOptions(a);
  // Declared before the tray: the backend's last events may still come while it goes.
  std::unique_ptr<ui::PageServer> server;
  o.emit = [&server](const std::string& name, const core::Json& data) {
    if (server) server->Broadcast(name, data);
  };
  ui::Tray tray(std::move(o));

  ui::ServeOptions so;
  so.listen = *listen;
  // Browsers ask for it on their own; without one every page logs a failed request.
  if (auto icon = ui::Icon(32); icon.ok()) so.favicon.assign(icon->begin(), icon->end());
  so.call = [&tray](std::string_view method, const core::Json& arg) { return tray.backend().Invoke(method, arg); };
  auto started = ui::PageServer::Start(std::move(so));
  if (!started.ok()) {
    core::Logf("qmh-tray: {}", started.error());
    return 1;
  }
  server = std::move(*started);
  std::printf("%s\n", server->URL().c_str());
  std::fflush(stdout);

  auto [stop, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread loop([&tray, stop = stop] { tray.backend().Run(stop); });

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  core::Logf("qmh-tray: koniec (sygnał {})", sig);
  // The backend first: its connection closes, so page calls still waiting end too.
  cancel();
  loop.join();
  server->Stop();
  return 0;
}

#ifdef QMH_HAVE_GTKSHELL
int Desktop(const Args& a) {
  const char* probe = std::getenv("QMH_TRAY_TEST");
  ui::DesktopShell::Options so;
  so.startHidden = a.tray;
  so.testProbe = probe != nullptr && *probe != '\0';
  so.menu = ui::MenuTextsOf(platform::Settings::Load());
  if (auto icon = ui::Icon(32); icon.ok()) {
    so.panelIcon = std::move(*icon);
  } else {
    core::Logf("qmh-tray: ikona: {}", icon.error());
  }
  // Set once the tray exists, before the shell's loop can ask for it.
  ui::Tray* tray = nullptr;
  so.call = [&tray](std::string_view method, const core::Json& arg) -> core::Result<core::Json> {
    if (tray == nullptr) return ui::CodeError(ui::kCodeNetwork);
    return tray->backend().Invoke(method, arg);
  };
  auto [stop, cancel] = core::Context::WithCancel(core::Context::Background());
  std::thread loop;
  so.started = [&tray, &loop, stop = stop] { loop = std::thread([tray, stop] { tray->backend().Run(stop); }); };
  // Declared before the tray: the backend's last events may still come while it goes.
  ui::DesktopShell shell(std::move(so));

  ui::Backend::Options o = BackendOptions(a);
  o.emit = [&shell](const std::string& name, const core::Json& data) { shell.Emit(name, data); };
  o.pick = [&shell] { return shell.PickFolder(); };
  ui::Tray t(std::move(o));
  tray = &t;

  const int status = shell.Run();
  // The backend first: its connection closes, so page calls still waiting end too.
  cancel();
  if (loop.joinable()) loop.join();
  shell.WaitCalls();
  if (status != 0) core::Logf("qmh-tray: okna zakończone z kodem {}", status);
  return status;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Started again through pkexec to grant the service access where the user may not.
  if (!args.empty() && args[0] == "--grant") return ui::RunGrantHelper({args.begin() + 1, args.end()});

  const Args a = Parse(args);
  if (a.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (a.version) {
    std::printf("qmh-tray %s\n", ui::kVersion);
    return 0;
  }
  if (a.serve) return Serve(a);
#ifdef QMH_HAVE_GTKSHELL
  return Desktop(a);
#else
  core::LogLine("qmh-tray: zbudowany bez okien pulpitu; --serve otwiera strony w przeglądarce");
  std::fputs(kUsage, stderr);
  return 2;
#endif
}
