// The client end of the agent's socket: dials, checks that the server really is the
// service account, sends requests and matches responses, hands pushed events to one
// reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/queue.h"
#include "ipc/records.h"
#include "platform/unix_socket.h"

namespace qmh::ipc {

// The per-service account identifier, derived as the service manager of the original
// platform derives it (upper-case name, UTF-16LE, SHA-1, S-1-5-80-…).
core::Result<std::string> ServiceSID(std::string_view serviceName);

// Failure texts of the client.
extern const core::Error kNotService;        // "potok nie należy do usługi Quillmere Home"
extern const core::Error kConnClosed;        // "połączenie z usługą zamknięte"
extern const core::Error kConnInterrupted;   // "usługa przerwała połączenie"

// Why a Dial failed, for callers that explain it to a person; the returned error stays
// what it always was (kNotService, or the connect error with its core::Errno).
struct DialFailure {
  enum class Kind {
    kNoServiceAccount,  // no service account to verify against: nothing was dialled
    kNoSocket,          // nothing at the path (or a folder on the way is missing)
    kRefused,           // a socket file nobody listens on
    kPermission,        // the socket or its folder may not be opened by this account
    kForeignPeer,       // the server runs under another account
    kOther,
  };
  Kind kind = Kind::kOther;
  std::string path;              // the socket tried (the default resolved)
  int err = 0;                   // errno of connect, when it failed
  std::optional<uid_t> account;  // kForeignPeer: the server's uid; kNoServiceAccount:
                                 // the owner of the socket file, when there is one
};

class Client {
 public:
  // Opens `path` (empty: platform::DefaultClientSocket()) and checks that the peer's uid
  // is `serviceUid`; without one, nothing is opened and the result is kNotService.
  // On failure `why`, when given, says what stood in the way.
  static core::Result<std::unique_ptr<Client>> Dial(const core::Context& ctx, std::string path,
                                                    std::optional<uid_t> serviceUid,
                                                    DialFailure* why = nullptr);
  ~Client();  // closes and joins the reading thread

  // Sends one request and waits for its response. `params` may be absent (empty raw).
  // On success the result (possibly empty) is stored in `result` when given.
  core::Error Call(const core::Context& ctx, std::string_view method, const core::RawJSON& params,
                   core::RawJSON* result = nullptr);

  // Pushed events (capacity 64; more unread ones are dropped). Closed when the
  // connection ends.
  core::BoundedQueue<Event>& Events() { return *events_; }
  // Done once the connection has ended.
  const core::Context& Done() const { return done_; }
  // Closes the connection; the reading thread then ends by itself.
  core::Error Close();

 private:
  explicit Client(platform::Fd fd);
  void readLoop();

  platform::Fd fd_;
  std::mutex wmu_;
  std::atomic<int64_t> nextID_{0};
  std::mutex mu_;
  std::map<int64_t, std::shared_ptr<core::BoundedQueue<Response>>> waiting_;
  core::Error err_;
  std::unique_ptr<core::BoundedQueue<Event>> events_;
  core::Context done_;
  std::function<void()> markDone_;
  std::thread reader_;
};

}  // namespace qmh::ipc
