/*
 * Brings up the programs a load run talks to and drives them as a user would. Start launches the
 * development cloud service and the agent under a private folder, waits for the agent's socket,
 * then registers, verifies and sets up an account through qmhctl. Every qmhctl run is built by
 * CtlArgv, which feeds standard input from a file and, as root, drops to uid 65534. All processes
 * share the env_ map. Stop ends the agent and then the service, and keeps the agent's log.
 */
#include "world.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "cloud/client.h"
#include "core/context.h"
#include "core/json.h"
#include "platform/unix_socket.h"
#include "proto/qr.h"
#include "qmh-phone/login.h"
#include "qmh-phone/pairing.h"

namespace qmh::load {

namespace {

constexpr auto kCtlLimit = std::chrono::seconds(60);
constexpr auto kPairLimit = std::chrono::seconds(30);
// As root, qmhctl runs as "nobody": root never becomes the owner.
constexpr uid_t kNobody = 65534;

// Waits until `ready` holds or `limit` passes, looking again whenever something in
// `dir` changes and at least every 100 ms.
template <class F>
bool WaitIn(const std::string& dir, std::chrono::milliseconds limit, F ready) {
  // The inotify descriptor is non-blocking so the read loop below stops once the queue is empty.
  // poll returns after at most 100 ms even with no events, so ready is rechecked regularly.
  platform::Fd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ::inotify_add_watch(in.get(), dir.c_str(), IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    pollfd p{in.get(), POLLIN, 0};
    ::poll(&p, 1, 100);
    char buf[4096];
    while (::read(in.get(), buf, sizeof buf) > 0) {
    }
  }
  // A last check after the deadline means a condition that became true during the final poll still
  // counts.
  return ready();
}

// The last lines of a program's log, for an error that must say why.
std::string Tail(const std::string& log) { return log.size() > 4000 ? log.substr(log.size() - 4000) : log; }

}  // namespace

World::World(std::string bin, std::string dir)
    : bin_(std::move(bin)), dir_(std::move(dir)), email_("obciazenie@example.com"), password_("hasło-obciążenia-2026") {}

World::~World() = default;

core::Result<std::unique_ptr<World>> World::Start(const std::string& bin, const std::string& dir) {
  std::unique_ptr<World> w(new World(bin, dir));
  // Other users (qmhctl as "nobody") reach the socket and the shared folder inside.
  if (::chmod(dir.c_str(), 0755) != 0) return core::ErrnoError(dir, errno);
  const std::string sock = dir + "/run/agent.sock";
  // Every Process started later gets this map, so the agent and every qmhctl use the same settings
  // file, config folder and socket path.
  w->env_ = {{"QMH_SETTINGS", dir + "/settings"},
             {"XDG_CONFIG_HOME", dir + "/config"},
             {"NOTIFY_SOCKET", ""},
             {"QMH_PIPE", sock},
             {"QMH_SERVICE_USER", "root"},
             {"LC_ALL", ""},
             {"LC_MESSAGES", ""},
             {"LANG", "pl_PL.UTF-8"}};
  // QMH_SERVICE_USER starts as root and is replaced by the effective user's name when the password
  // database knows it.
  if (const passwd* me = ::getpwuid(::geteuid()); me != nullptr) w->env_["QMH_SERVICE_USER"] = me->pw_name;
  std::ofstream(dir + "/settings") << "IceAddresses=127.0.0.1\n";
  std::filesystem::create_directories(dir + "/run");

  auto svc = e2e::CloudService::Start({"-test-api"});
  if (!svc.ok()) return svc.error();
  w->svc_ = std::move(*svc);
  w->agent_ = std::make_unique<e2e::Process>(
      std::vector<std::string>{bin + "/cmd/qmh-agent/qmh-agent", "-data", dir + "/data", "-pipe=" + sock, "-server",
                               w->svc_->Base()},
      w->env_, dir);
  // The agent is ready once a connect to its socket succeeds. Watching run/ wakes the wait when
  // the socket appears, and the tail of its stderr explains a failure.
  if (!WaitIn(dir + "/run", std::chrono::seconds(10), [&] { return platform::ConnectUnix(sock).ok(); })) {
    return core::Error::New("obciążenie: agent nie słucha na gnieździe:\n" + Tail(w->agent_->Stderr()));
  }

  // register gets two name lines and then the password twice; verify and setup get it once.
  const std::string pw = w->password_ + "\n";
  if (auto r = w->Ctl({"register", w->email_}, "Anna\nNowak\n" + pw + pw); !r.ok()) return r.error();
  e2e::TestAPI test(cloud::Client::New(w->svc_->Base()));
  auto mail = test.LastMail(w->email_);
  if (!mail.ok()) return mail.error();
  if (auto r = w->Ctl({"verify", mail->code}, pw); !r.ok()) return r.error();
  if (auto r = w->Ctl({"setup", "Biurko"}, pw); !r.ok()) return r.error();
  return w;
}

std::vector<std::string> World::CtlArgv(std::vector<std::string> args, const std::string& input) {
  // Each call writes a new numbered input file and makes it world-readable, so qmhctl running as
  // nobody can read it.
  const std::string in = dir_ + "/wejscie" + std::to_string(++inputs_);
  std::ofstream(in) << input;
  ::chmod(in.c_str(), 0644);
  // sh redirects standard input from the file named in QMH_LOAD_INPUT and then execs the rest. $0
  // is the first word after the script (setpriv or qmhctl), and $@ holds the others.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$QMH_LOAD_INPUT\""};
  if (::geteuid() == 0) {
    const std::string id = std::to_string(kNobody);
    argv.insert(argv.end(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  argv.push_back(bin_ + "/cmd/qmhctl/qmhctl");
  argv.insert(argv.end(), args.begin(), args.end());
  // The path travels through env_, which the caller passes to Process next, so it must be set
  // before the Process is built. The next CtlArgv call replaces it.
  env_["QMH_LOAD_INPUT"] = in;
  return argv;
}

core::Result<std::string> World::Ctl(std::vector<std::string> args, const std::string& input) {
  // Names the command for error messages, skipping a leading --json: {"--json","status"} gives
  // "status".
  const std::string what = args.empty() ? "" : args[0] == "--json" && args.size() > 1 ? args[1] : args[0];
  e2e::Process p(CtlArgv(std::move(args), input), env_, dir_);
  const auto status = p.Wait(kCtlLimit);
  // status holds no value on timeout. Both a timeout and a nonzero code become an error carrying
  // qmhctl's stderr.
  if (status != 0) {
    return core::Error::New("obciążenie: qmhctl " + what + " zakończył się " +
                            (status ? "kodem " + std::to_string(*status) : std::string("po czasie")) + ": " +
                            p.Stderr());
  }
  return p.Stdout();
}

core::Error World::Share(const std::string& folder) {
  auto r = Ctl({"share", folder});
  return r.ok() ? core::Error() : r.error();
}

core::Result<int64_t> World::IndexedFiles() {
  auto out = Ctl({"--json", "status"});
  if (!out.ok()) return out.error();
  auto j = core::ParseJson(*out);
  if (!j.ok()) return core::Error::Wrap("obciążenie: status agenta", j.error());
  // Sums every integer value in the folder_files object; a missing or non-object member gives 0.
  const core::Json* files = core::FindMember(*j, "folder_files");
  int64_t n = 0;
  if (files != nullptr && files->is_object()) {
    for (const auto& [id, count] : files->items()) {
      if (count.is_number_integer()) n += count.get<int64_t>();
    }
  }
  return n;
}

core::Result<phone::State> World::PairPhone(const std::string& name) {
  const auto ctx = core::Context::Background();
  auto login = phone::Login(ctx, phone::LoginRequest{svc_->Base(), email_, password_, name}, nullptr);
  if (!login.ok()) return core::Error::Wrap("obciążenie: logowanie telefonu " + name, login.error());
  phone::State state = std::move(login->state);

  // qmhctl pair keeps running while the phone pairs, so it is started here and waited for only
  // after phone::Pair.
  e2e::Process offer(CtlArgv({"--json", "pair"}, ""), env_, dir_);
  std::string first;
  const bool shown = WaitIn(dir_, kPairLimit, [&] {
    const std::string out = offer.Stdout();
    // Waits for a complete first line holding the pairing code, so a partly written line is never
    // parsed as JSON.
    if (out.find("qmh1://pair?") == std::string::npos || out.find('\n') == std::string::npos) return false;
    first = out.substr(0, out.find('\n'));
    return true;
  });
  if (!shown) return core::Error::New("obciążenie: qmhctl pair nie pokazał kodu: " + offer.Stderr());
  auto j = core::ParseJson(first);
  if (!j.ok()) return core::Error::Wrap("obciążenie: qmhctl pair", j.error());
  const core::Json* text = core::FindMember(*j, "qr");
  if (text == nullptr || !text->is_string()) return core::Error::New("obciążenie: qmhctl pair bez kodu: " + first);
  auto qr = proto::ParseQR(text->get<std::string>());
  if (!qr.ok()) return qr.error();

  const phone::PairResult r = phone::Pair(ctx, state, *qr, password_, {});
  if (r.outcome != phone::PairOutcome::kPaired) {
    return core::Error::Wrap("obciążenie: parowanie telefonu " + name + " nie powiodło się", r.error);
  }
  if (offer.Wait(kPairLimit) != 0) return core::Error::New("obciążenie: qmhctl pair: " + offer.Stderr());
  return state;
}

core::Error World::Stop() {
  core::Error err;
  if (agent_) {
    // The log is taken both before the signal and after the wait, so something is kept even if the
    // wait fails.
    agentLog_ = agent_->Stderr();
    agent_->Signal(SIGTERM);
    const auto st = agent_->Wait(std::chrono::seconds(20));
    if (st != 0) {
      err = core::Error::New("obciążenie: agent nie zakończył się czysto (" +
                             (st ? "kod " + std::to_string(*st) : std::string("po czasie")) + ")");
    }
    agentLog_ = agent_->Stderr();
  }
  // The service is stopped even when the agent failed, but the agent's error is the one returned.
  if (svc_ && svc_->Stop() != 0 && !err) err = core::Error::New("obciążenie: qmh-cloud nie zakończył się czysto");
  return err;
}

}  // namespace qmh::load
