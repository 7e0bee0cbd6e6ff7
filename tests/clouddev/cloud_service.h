// The qmh-cloud program as the end-to-end tests run it: started on a free loopback port
// with the test roads, driven through the agent's own cloud client, stopped with SIGTERM.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/client.h"
#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"
#include "../e2e/process.h"

namespace qmh::e2e {

// Generous limits: these bound a wait for an event, they are not speed goals.
inline constexpr std::chrono::seconds kStartLimit{10};
inline constexpr std::chrono::seconds kStopLimit{10};

// The program's path in the build tree.
std::string CloudBinary();

class CloudService {
 public:
  // Starts qmh-cloud with "-listen 127.0.0.1:0" and `args`, in a temporary folder of its
  // own, and waits until it accepts connections (at most `limit`). The error carries the
  // program's log.
  static core::Result<std::unique_ptr<CloudService>> Start(std::vector<std::string> args,
                                                           std::chrono::milliseconds limit = kStartLimit);
  // The same on "127.0.0.1:PORT": a restarted service where its clients expect it.
  static core::Result<std::unique_ptr<CloudService>> StartOnPort(int port, std::vector<std::string> args,
                                                                 std::chrono::milliseconds limit = kStartLimit);
  ~CloudService();  // kills the program if it still runs and removes the folder

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" ("https" with TLS), as the service announced it.
  const std::string& Base() const { return base_; }
  // What the program wrote to standard error so far.
  std::string Log() const;
  Process& process() { return *proc_; }

  // SIGTERM, then the exit status; nothing when it did not end within kStopLimit.
  std::optional<int> Stop();

  // Waits until the log holds a line containing `needle` (at most `limit`).
  bool WaitForLog(std::string_view needle, std::chrono::milliseconds limit = kStartLimit) const;

 private:
  CloudService() = default;
  std::string dir_;
  std::unique_ptr<Process> proc_;
  std::string base_;
  int port_ = 0;
};

// The test-control roads of a service started with -test-api, over the agent's request
// machinery (so refusals arrive as the same APIError).
class TestAPI {
 public:
  explicit TestAPI(cloud::Client c) : c_(std::move(c)) {}

  struct Mail {
    std::string code;
    std::string purpose;  // "verify" or "reset"
  };
  // The last code mailed to `email`.
  core::Result<Mail> LastMail(std::string_view email) const;

  struct Failure {
    std::string path;
    int count = 1;
    int status = 503;
    int retryAfter = 0;
    std::string method;   // empty: any
    std::string error;    // empty: the service's default
    std::string message;
  };
  core::Error Fail(const Failure& f) const;

  core::Error DropWS(const core::UUID& device) const;
  core::Error SilenceWS(const core::UUID& device) const;
  // Hands the device's connection `message` as if the service sent it: JSON as its
  // compact text, a string as its bare content.
  core::Error SendWS(const core::UUID& device, const core::Json& message) const;
  // Lifetime of device tokens issued from now on; `expireExisting` ends the others now.
  core::Error TokenTTL(std::string_view ttl, bool expireExisting) const;
  // Moves the service's clock ahead by `by` (Go duration text) for everything it times.
  core::Error AdvanceClock(std::string_view by) const;

 private:
  core::Error Post(std::string_view path, const core::Json& body, core::Json* reply = nullptr) const;
  cloud::Client c_;
};

}  // namespace qmh::e2e
