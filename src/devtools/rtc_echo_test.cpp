/*
 * Tests rtc-echo end to end in one process. EchoFixture runs RunRtcEcho on a thread with pipes for
 * its signal lines and plays the offering phone itself. ConnectPhone writes the phone's signals
 * into the echo's input. Its reader thread hands the echo's signal lines to the phone and queues
 * any other JSON line for NextOther. Each test sends messages of chosen sizes and compares the
 * echoes. Finish then joins the echo, closes its output to stop the reader, and returns the exit
 * code.
 */
#include "devtools/rtc_echo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "rtc/session.h"
#include "securechan/chan.h"
#include "securechan/noise.h"

namespace qmh::devtools {
namespace {

using namespace std::chrono_literals;

// rtc-echo in this process, its signal lines on pipes; the test plays the phone.
class EchoFixture {
 public:
  explicit EchoFixture(RtcEchoOptions opt) {
    // Pipe a carries the phone's signal lines to the echo; pipe b carries the echo's output lines
    // back to the test.
    int a[2], b[2];
    EXPECT_EQ(pipe(a), 0);
    EXPECT_EQ(pipe(b), 0);
    toEcho_ = fdopen(a[1], "w");
    FILE* echoIn = fdopen(a[0], "r");
    echoOut_ = fdopen(b[1], "w");
    fromEcho_ = fdopen(b[0], "r");
    // rc_ is written on the echo thread and read only after Finish has joined it.
    echo_ = std::thread([this, opt, echoIn] { rc_ = RunRtcEcho(opt, echoIn, echoOut_, stderr); });
  }
  // Joins only what Finish has not already joined. A test that returns early therefore waits here
  // for the echo to end.
  ~EchoFixture() {
    if (echo_.joinable()) echo_.join();
    if (reader_.joinable()) reader_.join();
  }

  // Starts the phone's offer and relays the echo's lines to it; lines that are not
  // signals go to `other`.
  std::unique_ptr<rtc::Conn> ConnectPhone() {
    rtc::Config cfg;
    cfg.localAddresses = {"127.0.0.1"};
    // mu_ also guards other_; here it serialises writes to toEcho_ from the session's callbacks.
    auto s = rtc::Session::NewOfferer(cfg, [this](const rtc::Signal& sig) {
      std::lock_guard lk(mu_);
      std::fprintf(toEcho_, "%s\n", sig.ToJson().dump().c_str());
      std::fflush(toEcho_);
      return core::Error{};
    });
    EXPECT_TRUE(s.ok());
    phone_ = std::move(*s);
    reader_ = std::thread([this] {
      char* line = nullptr;
      std::size_t cap = 0;
      while (getline(&line, &cap, fromEcho_) > 0) {
        auto j = core::ParseJson(line);
        if (!j) continue;
        // Signal lines are told apart by their "kind" member. Anything else, such as the
        // peer_static report, goes to other_.
        if (j->contains("kind")) {
          auto sig = rtc::Signal::FromJson(*j);
          if (sig) (void)phone_->Handle(*sig);
        } else {
          std::lock_guard lk(mu_);
          other_.push_back(*j);
          cv_.notify_all();
        }
      }
      free(line);
    });
    auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 20s);
    auto c = phone_->Connect(ctx);
    cancel();
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? std::move(*c) : nullptr;
  }

  std::optional<core::Json> NextOther() {
    std::unique_lock lk(mu_);
    // Waits at most 20 s. The front line is returned without removal, so repeated calls see the
    // same line.
    if (!cv_.wait_for(lk, 20s, [&] { return !other_.empty(); })) return std::nullopt;
    return other_.front();
  }

  // Ends the session and the echo; the echo's result.
  int Finish() {
    // The echo must end first; only then is echoOut_ closed, so the reader's getline sees end of
    // input and its thread can be joined.
    echo_.join();
    std::fclose(echoOut_);  // ends the reader
    reader_.join();
    // fromEcho_ is closed only after the reader that uses it has been joined.
    std::fclose(fromEcho_);
    std::fclose(toEcho_);
    return rc_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  FILE* toEcho_ = nullptr;
  FILE* echoOut_ = nullptr;
  FILE* fromEcho_ = nullptr;
  std::thread echo_, reader_;
  int rc_ = -1;
  std::unique_ptr<rtc::Session> phone_;
  std::vector<core::Json> other_;
};

// Byte i is i*7+1 mod 256, for example 1, 8, 15, 22; since 7 is odd, the pattern repeats only
// every 256 bytes.
core::Bytes Pattern(std::size_t n) {
  core::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

TEST(RtcEcho, EchoesWholeMessages) {
  EchoFixture f(RtcEchoOptions{});
  auto conn = f.ConnectPhone();
  ASSERT_TRUE(conn);
  // The sizes go from one byte to 1048592, which is 1 MiB plus 16. The 10 spare bytes of buf let
  // an over-long echo show up as a wrong length.
  for (std::size_t n : {1u, 70000u, 1048592u}) {
    ASSERT_FALSE(conn->Write(Pattern(n)));
    core::Bytes buf(n + 10);
    auto got = conn->Read(buf);
    ASSERT_TRUE(got.ok()) << got.error().text();
    buf.resize(*got);
    EXPECT_TRUE(buf == Pattern(n)) << n;
  }
  conn->Close();
  EXPECT_EQ(f.Finish(), 0);
}

TEST(RtcEcho, NoiseResponderReportsThePhoneKeyAndEchoesEncrypted) {
  auto server = securechan::KeyPair::Generate();
  auto phone = securechan::KeyPair::Generate();
  ASSERT_TRUE(server.ok() && phone.ok());
  RtcEchoOptions opt;
  opt.noise = securechan::Keys{server->priv(), server->pub()};
  // Both ends pass the same prologue. Noise mixes it into the handshake, so any difference would
  // make the handshake fail.
  opt.prologue = {0x71, 0x6d, 0x68};
  EchoFixture f(opt);
  auto conn = f.ConnectPhone();
  ASSERT_TRUE(conn);
  std::shared_ptr<core::MessageStream> stream = std::move(conn);
  auto chan = securechan::Connect(stream, securechan::Keys{phone->priv(), phone->pub()}, server->pub(),
                                  opt.prologue);
  ASSERT_TRUE(chan.ok()) << chan.error().text();
  auto line = f.NextOther();
  ASSERT_TRUE(line.has_value());
  std::string hex;
  // The expected report is the phone's static public key in lowercase hex, the same format as
  // HexOf.
  for (uint8_t c : phone->pub()) hex += fmt::format("{:02x}", c);
  EXPECT_EQ((*line)["peer_static"], hex);
  // The sizes include an empty message and 1048560 bytes.
  for (std::size_t n : {0u, 5u, 1048560u}) {
    ASSERT_FALSE((*chan)->Send(Pattern(n)));
    auto got = (*chan)->Recv();
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_TRUE(*got == Pattern(n)) << n;
  }
  (*chan)->Close();
  EXPECT_EQ(f.Finish(), 0);
}

TEST(RtcEcho, KeyFile) {
  const std::string dir = ::testing::TempDir();
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"hex with a line break", std::string(64, 'a') + "\n", true},
      {"upper case", std::string(64, 'B'), true},
      {"too short", std::string(62, 'a'), false},
      {"not hex", std::string(63, 'a') + "g", false},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/noise.key";
    std::ofstream(path) << c.text;
    EXPECT_EQ(ReadNoiseKeyFile(path).ok(), c.ok) << c.name;
  }
  EXPECT_FALSE(ReadNoiseKeyFile(dir + "/missing.key").ok());
}

}  // namespace
}  // namespace qmh::devtools
