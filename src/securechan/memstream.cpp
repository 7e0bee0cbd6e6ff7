/*
 * Connects two End objects through one shared Pipe. Each end's Write appends a copy to the other
 * end's queue, and its Read pops from its own queue. Both run under one mutex with one condition
 * variable that every state change notifies. Writers wait while the peer's queue is at capacity,
 * readers wait on an empty queue, and closing either end wakes them all.
 */
#include "securechan/memstream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "core/base64.h"

namespace qmh::securechan {

using core::Bytes;
using core::Error;
using core::Result;

const Error kPipeMessageTooLarge = Error::New("memstream: wiadomość większa niż limit strumienia");
const Error kPipeBufferTooSmall = Error::New("memstream: bufor za mały na wiadomość");

namespace {

struct Pipe {
  // Capacity is raised to at least 1; with 0, every Write would wait forever.
  Pipe(std::size_t maxMsg, std::size_t cap) : maxMessage(maxMsg), capacity(std::max<std::size_t>(cap, 1)) {}

  const std::size_t maxMessage;
  const std::size_t capacity;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> inbox[2];  // inbox[i]: messages waiting for end i
  // Records which end closed, so Read can drain queued messages on the peer but not on the closing
  // end.
  bool closedBy[2] = {false, false};
  bool closed = false;
};

class End final : public core::MessageStream {
 public:
  // `self` is 0 or 1; it picks inbox[self] to read from and inbox[1 - self] to write to.
  End(std::shared_ptr<Pipe> p, int self) : p_(std::move(p)), self_(self) {}
  ~End() override { Close(); }
  End(const End&) = delete;
  End& operator=(const End&) = delete;

  Result<std::size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(p_->mu);
    auto& inbox = p_->inbox[self_];
    p_->cv.wait(lk, [&] { return p_->closed || !inbox.empty(); });
    // After any Close the wait ends. The peer still gets its queued messages and sees
    // kStreamClosed only once its inbox is empty.
    if (p_->closedBy[self_] || inbox.empty()) return core::kStreamClosed;
    Bytes msg = std::move(inbox.front());
    // The message leaves the queue before the size check, so one that does not fit is dropped and
    // the next Read gets the following message.
    inbox.pop_front();
    p_->cv.notify_all();  // room for a waiting writer
    if (msg.size() > buf.size()) {
      return Error::Wrap(fmt::format("{} B do bufora {} B", msg.size(), buf.size()), kPipeBufferTooSmall);
    }
    std::copy(msg.begin(), msg.end(), buf.begin());
    return msg.size();
  }

  Error Write(std::span<const uint8_t> msg) override {
    if (p_->maxMessage != 0 && msg.size() > p_->maxMessage) {
      return Error::Wrap(fmt::format("{} B przy limicie {} B", msg.size(), p_->maxMessage),
                         kPipeMessageTooLarge);
    }
    // Copied before taking the lock, so the copy does not hold up the other end.
    Bytes copy(msg.begin(), msg.end());
    std::unique_lock lk(p_->mu);
    auto& peer = p_->inbox[1 - self_];
    p_->cv.wait(lk, [&] { return p_->closed || peer.size() < p_->capacity; });
    // Once either end has closed, Write fails even if the queue has room.
    if (p_->closed) return core::kStreamClosed;
    peer.push_back(std::move(copy));
    p_->cv.notify_all();
    return {};
  }

  Error Close() override {
    {
      std::lock_guard lk(p_->mu);
      p_->closed = true;
      p_->closedBy[self_] = true;
      // Messages queued for the closing end are discarded. Repeat calls change nothing and still
      // return success.
      p_->inbox[self_].clear();
    }
    p_->cv.notify_all();
    return {};
  }

  std::size_t MaxMessageSize() const override { return p_->maxMessage; }

 private:
  std::shared_ptr<Pipe> p_;
  const int self_;
};

}  // namespace

MemoryPipe MakeMemoryPipe(std::size_t maxMessageSize, std::size_t capacityMessages) {
  auto p = std::make_shared<Pipe>(maxMessageSize, capacityMessages);
  return {std::make_shared<End>(p, 0), std::make_shared<End>(p, 1)};
}

}  // namespace qmh::securechan
