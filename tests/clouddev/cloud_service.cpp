#include "cloud_service.h"
#include "platform/unix_socket.h"
#include "../e2e/waitwrite.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <tuple>

namespace qmh::e2e {

namespace {

using Clock = std::chrono::steady_clock;

core::Context Bg() { return core::Context::Background(); }

bool Connects(int port) {
  platform::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s.get() >= 0 && ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The base URL of the "listening on http://127.0.0.1:PORT" line (https with TLS) and
// its port; port 0 while there is no such line.
std::pair<std::string, int> Listening(const std::string& log) {
  static const std::regex line(R"(qmh-cloud: listening on (https?://127\.0\.0\.1:(\d+)))");
  std::smatch m;
  if (!std::regex_search(log, m, line)) return {"", 0};
  return {m[1].str(), std::stoi(m[2].str())};
}

}  // namespace

std::string CloudBinary() { return std::string(QMH_BINARY_DIR) + "/tools/qmh-cloud/qmh-cloud"; }

core::Result<std::unique_ptr<CloudService>> CloudService::Start(std::vector<std::string> args,
                                                                std::chrono::milliseconds limit) {
  // Port 0 lets the system choose a free port; the chosen one is learned later from the log, not
  // from this argument.
  return StartOnPort(0, std::move(args), limit);
}

core::Result<std::unique_ptr<CloudService>> CloudService::StartOnPort(int port, std::vector<std::string> args,
                                                                      std::chrono::milliseconds limit) {
  std::unique_ptr<CloudService> s(new CloudService());
  // mkdtemp rewrites the trailing XXXXXX in the string's own buffer, so tmpl holds the created
  // folder's path afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-clouddev-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return core::ErrnoError("mkdtemp", errno);
  s->dir_ = tmpl;
  // One deadline covers the whole wait, however many times the predicates are rechecked.
  const auto deadline = Clock::now() + limit;
  args.insert(args.begin(), {CloudBinary(), "-listen", fmt::format("127.0.0.1:{}", port)});
  s->proc_ = std::make_unique<Process>(std::move(args), std::map<std::string, std::string>{}, s->dir_);

  Process& p = *s->proc_;
  bool exited = false;
  // The first lambda is the success test, evaluated against the stderr collected so far. The
  // second lambda keeps the wait going only while the child is still running.
  const bool listening = WaitForWrite(
      s->dir_, deadline, [&] { return Listening(p.Stderr()).second != 0; },
      [&] {
        // The flag is sticky: once a zero-timeout Wait reports an exit status, Wait is not called
        // again. The flag also adds "(it exited)" to the error text.
        exited = exited || p.Wait(std::chrono::milliseconds(0)).has_value();
        return !exited;
      });
  if (!listening) {
    return core::Error::New(fmt::format("qmh-cloud not listening after {} ms{}; log:\n{}", limit.count(),
                                        exited ? " (it exited)" : "", p.Stderr()));
  }
  // The log is parsed again here. This is only reached after the wait saw a nonzero port.
  std::tie(s->base_, s->port_) = Listening(p.Stderr());
  // Before handing the service out, this checks that the announced port actually accepts a
  // connection.
  if (!Connects(s->port_)) {
    return core::Error::New(fmt::format("qmh-cloud logged port {} but refuses connections; log:\n{}", s->port_,
                                        p.Stderr()));
  }
  // Every earlier return drops s, and its destructor tears down the process and removes the
  // folder.
  return s;
}

CloudService::~CloudService() {
  // The process is reset before the folder it runs in is removed. An empty dir_ means mkdtemp
  // never succeeded, so there is nothing to remove.
  proc_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string CloudService::Log() const { return proc_->Stderr(); }

std::optional<int> CloudService::Stop() {
  // Sends SIGTERM, then waits at most kStopLimit. The result is nullopt if the program is still
  // running.
  proc_->Signal(SIGTERM);
  return proc_->Wait(kStopLimit);
}

bool CloudService::WaitForLog(std::string_view needle, std::chrono::milliseconds limit) const {
  // The keep-going predicate always returns true, so only the needle appearing or the deadline
  // ends this wait, even after the program has exited.
  return WaitForWrite(
      dir_, Clock::now() + limit, [&] { return Log().find(needle) != std::string::npos; }, [] { return true; });
}

core::Error TestAPI::Post(std::string_view path, const core::Json& body, core::Json* reply) const {
  // The decoder parses every reply body. A body that is not JSON becomes the error even when the
  // caller passed no reply pointer.
  return c_.Do(Bg(), "POST", path, "", &body, [reply](std::string_view text) -> core::Error {
    auto j = core::ParseJson(text);
    if (!j.ok()) return j.error();
    if (reply != nullptr) *reply = std::move(*j);
    return {};
  });
}

core::Result<TestAPI::Mail> TestAPI::LastMail(std::string_view email) const {
  core::Json reply;
  // Fails unless the reply's "code" and "purpose" are both strings.
  if (auto err = Post("/test/mail", {{"email", std::string(email)}}, &reply)) return err;
  if (!reply["code"].is_string() || !reply["purpose"].is_string()) {
    return core::Error::New("/test/mail: no code in " + core::DumpJson(reply));
  }
  return Mail{reply["code"].get<std::string>(), reply["purpose"].get<std::string>()};
}

core::Error TestAPI::Fail(const Failure& f) const {
  // path, count and status are always sent. Each optional field is added only when it is set
  // (nonzero or non-empty), so the service falls back to its own default for the rest.
  core::Json body = {{"path", f.path}, {"count", f.count}, {"status", f.status}};
  if (f.retryAfter > 0) body["retry_after"] = f.retryAfter;
  if (!f.method.empty()) body["method"] = f.method;
  if (!f.error.empty()) body["error"] = f.error;
  if (!f.message.empty()) body["message"] = f.message;
  return Post("/test/fail", body);
}

core::Error TestAPI::DropWS(const core::UUID& device) const {
  return Post("/test/ws/drop", {{"device_id", device.String()}});
}

core::Error TestAPI::SilenceWS(const core::UUID& device) const {
  return Post("/test/ws/silence", {{"device_id", device.String()}});
}

core::Error TestAPI::SendWS(const core::UUID& device, const core::Json& message) const {
  return Post("/test/ws/send", {{"device_id", device.String()}, {"message", message}});
}

core::Error TestAPI::TokenTTL(std::string_view ttl, bool expireExisting) const {
  return Post("/test/token-ttl", {{"ttl", std::string(ttl)}, {"expire_existing", expireExisting}});
}

core::Error TestAPI::AdvanceClock(std::string_view by) const {
  return Post("/test/clock", {{"advance", std::string(by)}});
}

}  // namespace qmh::e2e
