// Line framing of the local socket: lines end at a line feed, a carriage return before
// it is dropped, and a line may hold at most 1 MiB including its line feed. The buffer
// starts at 64 KiB and grows up to that limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qmh::ipc {

constexpr std::size_t kInitialLineBuffer = 64 * 1024;
constexpr std::size_t kMaxLine = 1024 * 1024;  // including the line feed

extern const core::Error kLineTooLong;  // "linia za długa"
extern const core::Error kEndOfStream;  // "koniec strumienia"

// Splits bytes into lines. Feed it what a read returned and take lines out; pure, so it
// is easy to test and fuzz.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLine = kMaxLine) : max_(maxLine) {}
  void Feed(std::string_view bytes);
  // The next whole line without its end (kEndOfStream-like "nothing yet" is an empty
  // optional), or kLineTooLong once a line passes the limit; after that it stays failed.
  core::Result<std::optional<std::string>> Next();
  // At end of stream: the last line without a line feed, if any (empty text allowed
  // only when bytes were pending).
  std::optional<std::string> Rest();
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  std::size_t max_;
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ already known to hold no line feed
  bool failed_ = false;
};

// Reads lines from a descriptor with a LineSplitter; the read buffer starts at 64 KiB
// and grows to the line limit.
class LineReader {
 public:
  explicit LineReader(int fd, std::size_t maxLine = kMaxLine);
  // The next line; kEndOfStream at the end (after a last unterminated line),
  // kLineTooLong, or the read error.
  core::Result<std::string> Next();

 private:
  int fd_;
  std::size_t max_;
  LineSplitter split_;
  std::string chunk_;
  bool eof_ = false;
  core::Error err_;  // sticky: once reading has failed or ended, it stays so
};

}  // namespace qmh::ipc
