#include "index/pdf/inprocess.h"

#include <fcntl.h>

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/queue.h"
#include "index/pdf/extract.h"
#include "platform/unix_socket.h"

namespace qmh::index::pdf {

namespace {

std::string runWithLimit(TextWork work, std::chrono::milliseconds limit, const core::Context& stop) {
  using core::Context;
  // Shared with the worker, which may outlive this call.
  auto answer = std::make_shared<core::BoundedQueue<std::string>>(1);
  auto [workCtx, stopWork] = Context::WithCancel(Context::Background());
  std::thread([answer, work = std::move(work), ctx = workCtx] {
    try {
      answer->TryPush(work(ctx));
    } catch (...) {
      answer->Close();  // the caller stops waiting at once
    }
  }).detach();

  auto [waitCtx, endWait] = Context::WithTimeout(stop, limit);
  std::optional<std::string> text = answer->Pop(waitCtx);
  endWait();
  if (!text) {
    answer->Close();  // a late answer is refused at once rather than kept
    stopWork();
    return {};
  }
  return std::move(*text);
}

}  // namespace

std::string RunWithLimit(TextWork work, std::chrono::milliseconds limit, const core::Context& stop) {
  try {
    return runWithLimit(std::move(work), limit, stop);
  } catch (...) {
    return {};  // no thread or memory to be had
  }
}

std::string PdfInProcess(int fd, std::chrono::milliseconds limit, const core::Context& stop) {
  // A late worker outlives this call: it gets a descriptor of its own.
  auto own = std::make_shared<platform::Fd>(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!*own) return {};
  return RunWithLimit(
      [own](const core::Context& ctx) {
        auto text = ExtractText(own->get(), kMaxTextBytes, ctx);
        return text.ok() ? std::move(text).value() : std::string();
      },
      limit, stop);
}

}  // namespace qmh::index::pdf
