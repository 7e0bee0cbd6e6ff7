#include "ipc/client.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <utility>

#include "ipc/framing.h"
#include "platform/paths.h"

namespace qmh::ipc {

const core::Error kNotService = core::Error::New("potok nie należy do usługi Quillmere Home");
const core::Error kConnClosed = core::Error::New("połączenie z usługą zamknięte");
const core::Error kConnInterrupted = core::Error::New("usługa przerwała połączenie");

namespace {

constexpr int kSendTimeoutSeconds = 10;
constexpr std::size_t kEventCapacity = 64;

}  // namespace

namespace {

DialFailure::Kind KindOfErrno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return DialFailure::Kind::kNoSocket;
    case ECONNREFUSED:
      return DialFailure::Kind::kRefused;
    case EACCES:
    case EPERM:
      return DialFailure::Kind::kPermission;
    default:
      return DialFailure::Kind::kOther;
  }
}

// The owner of the socket file, which names the account an agent ran under even when
// no connection may be made to ask it.
std::optional<uid_t> SocketOwner(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return st.st_uid;
}

}  // namespace

core::Result<std::unique_ptr<Client>> Client::Dial(const core::Context& ctx, std::string path,
                                                   std::optional<uid_t> serviceUid, DialFailure* why) {
  DialFailure unused;
  DialFailure& f = why != nullptr ? *why : unused;
  if (path.empty()) path = platform::DefaultClientSocket();
  f = DialFailure{DialFailure::Kind::kOther, path, 0, std::nullopt};
  // Without a known service account there is nothing to verify against: never connect.
  if (!serviceUid) {
    f.kind = DialFailure::Kind::kNoServiceAccount;
    f.account = SocketOwner(path);
    return kNotService;
  }
  if (ctx.done()) return ctx.err();

  auto fd = platform::ConnectUnix(path);
  if (!fd.ok()) {
    if (const core::Errno* e = fd.error().As<core::Errno>()) {
      f.err = e->code;
      f.kind = KindOfErrno(e->code);
    }
    return fd.error();
  }
  // A peer we cannot identify is treated like a foreign one.
  auto peer = platform::PeerUid(fd->get());
  if (!peer.ok() || *peer != *serviceUid) {
    f.kind = DialFailure::Kind::kForeignPeer;
    if (peer.ok()) f.account = *peer;
    return kNotService;  // fd closes here
  }
  if (auto err = platform::SetSendTimeout(fd->get(), kSendTimeoutSeconds)) return err;

  try {
    return std::unique_ptr<Client>(new Client(std::move(*fd)));
  } catch (const std::exception& e) {
    return core::Error::New(std::string("ipc: ") + e.what());
  }
}

Client::Client(platform::Fd fd)
    : fd_(std::move(fd)),
      events_(std::make_unique<core::BoundedQueue<Event>>(kEventCapacity)),
      done_(core::Context::Background()) {
  auto [done, markDone] = core::Context::WithCancel(core::Context::Background());
  done_ = std::move(done);
  markDone_ = std::move(markDone);
  reader_ = std::thread([this] { readLoop(); });
}

Client::~Client() {
  if (!done_.done()) Close();
  if (reader_.joinable()) reader_.join();
}

core::Error Client::Call(const core::Context& ctx, std::string_view method,
                         const core::RawJSON& params, core::RawJSON* result) {
  try {
    if (ctx.done()) return ctx.err();
    // Params that are no JSON would go out as null; refuse them before anything is sent.
    if (!params.empty()) {
      auto parsed = core::ParseJson(params.text);
      if (!parsed.ok()) return parsed.error();
    }
    const int64_t id = ++nextID_;
    std::string line = EncodeRequest(Request{id, std::string(method), params});
    line += '\n';

    auto slot = std::make_shared<core::BoundedQueue<Response>>(1);
    {
      std::lock_guard lk(mu_);
      if (err_) return err_;
      waiting_[id] = slot;
    }
    core::Error werr;
    {
      std::lock_guard lk(wmu_);
      werr = platform::WriteAll(fd_.get(), line);
    }
    if (werr) {
      {
        std::lock_guard lk(mu_);
        waiting_.erase(id);
      }
      // Part of the line may have gone out, which would garble the next request:
      // end the connection instead of writing after it.
      Close();
      return werr;
    }

    auto resp = slot->Pop(ctx);
    if (resp) {
      if (resp->error) return AsError(std::move(*resp->error));
      if (result != nullptr) *result = std::move(resp->result);
      return {};
    }
    if (ctx.done()) {
      std::lock_guard lk(mu_);
      waiting_.erase(id);
      return ctx.err();
    }
    return kConnInterrupted;
  } catch (const std::exception& e) {
    return core::Error::New(std::string("ipc: ") + e.what());
  }
}

core::Error Client::Close() {
  // shutdown, not close: it wakes the reading thread blocked in read, and the
  // descriptor stays valid until the destructor.
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return core::ErrnoError("shutdown", errno);
  }
  return {};
}

void Client::readLoop() {
  try {
    LineReader reader(fd_.get());
    for (;;) {
      auto line = reader.Next();
      if (!line.ok()) break;  // end of stream, read error or a too-long line
      if (!IsEventLine(*line)) {
        auto resp = DecodeResponse(*line);
        if (!resp.ok()) continue;
        std::shared_ptr<core::BoundedQueue<Response>> slot;
        {
          std::lock_guard lk(mu_);
          auto it = waiting_.find(resp->id);
          if (it == waiting_.end()) continue;  // nobody waits (any more)
          slot = std::move(it->second);
          waiting_.erase(it);
        }
        slot->TryPush(std::move(*resp));  // one slot, one response: never blocks
        continue;
      }
      auto ev = DecodeEvent(*line);
      if (!ev.ok()) continue;
      events_->TryPush(std::move(*ev));  // dropped when 64 are unread
    }
  } catch (const std::exception&) {
    // Out of memory while reading: end the connection like a read error.
  }

  {
    std::lock_guard lk(mu_);
    err_ = kConnClosed;
    for (auto& [id, slot] : waiting_) slot->Close();
    waiting_.clear();
  }
  markDone_();
  events_->Close();
}

}  // namespace qmh::ipc
