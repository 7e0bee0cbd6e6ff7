#include "ipc/framing.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace qmh::ipc {

const core::Error kLineTooLong = core::Error::New("linia za długa");
const core::Error kEndOfStream = core::Error::New("koniec strumienia");

namespace {

void DropCR(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

void LineSplitter::Feed(std::string_view bytes) {
  if (failed_ || bytes.empty()) return;
  // Drop consumed lines before growing, so the buffer holds at most one partial line
  // plus what was just fed.
  if (start_ > 0 && (start_ == buf_.size() || start_ >= buf_.size() / 2)) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

core::Result<std::optional<std::string>> LineSplitter::Next() {
  if (failed_) return kLineTooLong;
  const std::size_t pending = buf_.size() - start_;
  // A line with its line feed may take max_ bytes, so the feed must lie within them.
  const std::size_t window = std::min(pending, max_);
  const std::size_t from = start_ + std::min(scanned_, window);
  const std::string_view unscanned(buf_.data() + from, start_ + window - from);
  const std::size_t pos = unscanned.find('\n');
  if (pos != std::string_view::npos) {
    const std::size_t lf = from + pos;
    std::string line = buf_.substr(start_, lf - start_);
    start_ = lf + 1;
    scanned_ = 0;
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    }
    DropCR(line);
    return std::optional<std::string>(std::move(line));
  }
  scanned_ = window;
  if (pending >= max_) {
    failed_ = true;
    buf_.clear();
    buf_.shrink_to_fit();
    start_ = 0;
    scanned_ = 0;
    return kLineTooLong;
  }
  return std::optional<std::string>();
}

std::optional<std::string> LineSplitter::Rest() {
  if (failed_) return std::nullopt;
  const std::size_t pending = buf_.size() - start_;
  if (pending == 0) return std::nullopt;
  if (pending >= max_) {
    // Would not fit even with its line feed.
    failed_ = true;
    buf_.clear();
    start_ = 0;
    scanned_ = 0;
    return std::nullopt;
  }
  std::string line = buf_.substr(start_);
  buf_.clear();
  start_ = 0;
  scanned_ = 0;
  DropCR(line);
  return line;
}

LineReader::LineReader(int fd, std::size_t maxLine)
    : fd_(fd), max_(maxLine), split_(maxLine), chunk_(std::min(kInitialLineBuffer, maxLine), '\0') {}

core::Result<std::string> LineReader::Next() {
  if (err_) return err_;
  for (;;) {
    auto line = split_.Next();
    if (!line.ok()) {
      err_ = line.error();
      return err_;
    }
    if (*line) return std::move(**line);
    if (eof_) {
      if (auto rest = split_.Rest()) return std::move(*rest);
      err_ = kEndOfStream;
      return err_;
    }
    // A partial line as large as the buffer: read bigger pieces, up to the line limit.
    if (split_.buffered() >= chunk_.size() && chunk_.size() < max_) {
      chunk_.resize(std::min(chunk_.size() * 2, max_));
    }
    ssize_t n;
    do {
      n = ::read(fd_, chunk_.data(), chunk_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      err_ = core::ErrnoError("read", errno);
      return err_;
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    split_.Feed(std::string_view(chunk_.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace qmh::ipc
