/*
 * Tests line framing in two layers. Table cases push byte pieces through LineSplitter, take lines
 * out after each piece, and check the lines, whether kLineTooLong arrives and sticks, and what
 * Rest gives once. LineReader is then run over a socket pair whose other end a thread writes and
 * closes. A reader on descriptor -1 checks that a read error comes through.
 */
#include "ipc/framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qmh::ipc {
namespace {

// Each entry in feeds is one Feed call, so a case can split a line, or its CR and LF, across
// calls; lines lists every line Next yields before it reports nothing yet or fails.
struct SplitCase {
  std::string name;
  std::vector<std::string> feeds;
  std::vector<std::string> lines;
  std::optional<std::string> rest;  // what Rest gives at the end
  // When set, Rest is not checked: the loop only confirms that Next keeps failing.
  bool tooLong = false;             // Next ends with kLineTooLong
  // A small limit makes the edge cheap to reach: with 4, "abc\n" fits exactly, while "abcd" is 4
  // pending bytes with no line feed and fails.
  std::size_t maxLine = kMaxLine;
};

// Feeds each piece and takes every line out after it, as a reader does.
TEST(LineSplitterTest, Lines) {
  // One more byte before the line feed makes kMaxLine bytes pending with no line feed in the
  // window, so Next fails without waiting for the feed.
  const std::string atLimit(kMaxLine - 1, 'a');  // with its line feed exactly 1 MiB
  const std::vector<SplitCase> cases = {
      {"one line", {"a\n"}, {"a"}, std::nullopt},
      {"crlf", {"a\r\n"}, {"a"}, std::nullopt},
      {"only the last CR dropped", {"a\r\r\n"}, {"a\r"}, std::nullopt},
      {"CR inside kept", {"a\rb\n"}, {"a\rb"}, std::nullopt},
      {"split across feeds", {"ab", "c\nd", "e\n"}, {"abc", "de"}, std::nullopt},
      {"CR and LF in different feeds", {"a\r", "\n"}, {"a"}, std::nullopt},
      {"empty lines", {"\n\r\n"}, {"", ""}, std::nullopt},
      {"last line without LF", {"a\nlast"}, {"a"}, "last"},
      {"last line without LF drops its CR", {"x\r"}, {}, "x"},
      {"nothing fed", {}, {}, std::nullopt},
      {"1 MiB with LF accepted", {atLimit + "\n", "b\n"}, {atLimit, "b"}, std::nullopt},
      {"1 MiB with LF over many feeds", {atLimit.substr(0, 1000), atLimit.substr(1000), "\nz"},
       {atLimit},
       "z"},
      {"1 MiB with CRLF: the CR counts", {atLimit.substr(1) + "\r\n"}, {atLimit.substr(1)},
       std::nullopt},
      {"one byte more fails", {"ok\n" + atLimit + "a\n"}, {"ok"}, std::nullopt, true},
      {"fails before the LF arrives", {atLimit, "a"}, {}, std::nullopt, true},
      {"last line without LF may be 1 MiB less one", {atLimit}, {}, atLimit},
      {"small limit: line fits", {"ab\nabc\n"}, {"ab", "abc"}, std::nullopt, false, 4},
      {"small limit: counted from the line start", {"abc\nabcd\n"}, {"abc"}, std::nullopt, true, 4},
      {"small limit: stays failed", {"abcd", "\nx\n"}, {}, std::nullopt, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter s(c.maxLine);
    std::vector<std::string> got;
    bool failed = false;
    for (const auto& piece : c.feeds) {
      s.Feed(piece);
      for (;;) {
        auto next = s.Next();
        if (!next.ok()) {
          EXPECT_TRUE(next.error() == kLineTooLong);
          failed = true;
          break;
        }
        if (!*next) break;
        got.push_back(std::move(**next));
      }
    }
    EXPECT_EQ(failed, c.tooLong);
    EXPECT_EQ(got, c.lines);
    if (failed) {
      EXPECT_FALSE(s.Next().ok()) << "failure must stick";
      continue;
    }
    // Rest clears the buffer, so a second call finds nothing pending and returns nullopt.
    EXPECT_EQ(s.Rest(), c.rest);
    EXPECT_EQ(s.Rest(), std::nullopt) << "Rest hands the last line out once";
  }
}

// Writes `data` into one end of a socket pair and closes it; the reader gets the other.
class StreamFixture {
 public:
  explicit StreamFixture(std::string data) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    read_ = sv[0];
    // Closing its end after sending makes the reader see a zero read as end of stream;
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal.
    writer_ = std::thread([fd = sv[1], data = std::move(data)] {
      std::size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the reader gave up early
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  // Shutdown comes before join so a send blocked on a full socket returns and the thread can
  // finish; the descriptor is closed only after that.
  ~StreamFixture() {
    ::shutdown(read_, SHUT_RDWR);  // unblocks a writer the reader stopped draining
    writer_.join();
    ::close(read_);
  }
  int fd() const { return read_; }

 private:
  int read_ = -1;
  std::thread writer_;
};

TEST(LineReaderTest, Stream) {
  const std::string atLimit(kMaxLine - 1, 'r');
  struct Case {
    std::string name;
    std::string data;
    std::vector<std::string> lines;
    const core::Error* end;
  };
  // The 1 MiB line makes LineReader double its 64 KiB chunk (128, 256, 512 KiB, then 1 MiB) as the
  // partial line fills it; the oversized cases must stop with kLineTooLong and never return the
  // lines after it.
  const std::vector<Case> cases = {
      {"empty stream", "", {}, &kEndOfStream},
      {"lines and last line without LF", "a\r\nb\nc", {"a", "b", "c"}, &kEndOfStream},
      {"1 MiB line grows the buffer", atLimit + "\nnext\n", {atLimit, "next"}, &kEndOfStream},
      {"line one byte too long ends reading", "first\n" + atLimit + "rr\nnever\n", {"first"},
       &kLineTooLong},
      {"too long without any LF", std::string(kMaxLine + 10, 'x'), {}, &kLineTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFixture stream(c.data);
    LineReader reader(stream.fd());
    std::vector<std::string> got;
    core::Error end;
    for (;;) {
      auto line = reader.Next();
      if (!line.ok()) {
        end = line.error();
        break;
      }
      got.push_back(std::move(*line));
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_TRUE(end == *c.end) << end.text();
    // LineReader keeps its first error, so another call must return the same end without reading.
    auto again = reader.Next();
    EXPECT_TRUE(!again.ok() && again.error() == *c.end) << "the end must stick";
  }
}

// Reading descriptor -1 fails with EBADF, so Next must return the errno error rather than either
// framing error.
TEST(LineReaderTest, ReadErrorIsReturned) {
  LineReader reader(-1);
  auto line = reader.Next();
  ASSERT_FALSE(line.ok());
  EXPECT_FALSE(line.error() == kEndOfStream);
  EXPECT_FALSE(line.error() == kLineTooLong);
}

}  // namespace
}  // namespace qmh::ipc
