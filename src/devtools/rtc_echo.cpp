/*
 * Runs an answering WebRTC session that echoes messages back, either plain or inside a Noise
 * responder channel, and reads a hex Noise key file. RunRtcEcho prints local signals as JSON lines
 * on out. Meanwhile a detached thread feeds the peer's signal lines from in to Session::Handle,
 * and the main thread waits in Connect under a timeout. Once the channel opens, EchoPlain, or the
 * handshake and then EchoNoise, loops until a read or write fails. Then the stream is closed and 0
 * returned.
 */
#include "devtools/rtc_echo.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "rtc/session.h"
#include "securechan/noise.h"

namespace qmh::devtools {
namespace {

// Two lowercase digits per byte; for example {0x0a, 0xff} gives "0aff".
std::string HexOf(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

// Echoes whole messages until the stream ends.
void EchoPlain(core::MessageStream& s, std::FILE* err) {
  // The buffer is as large as the biggest incoming message, so one Read takes a whole message, and
  // exactly *n bytes go back.
  core::Bytes buf(rtc::kMaxIncomingMessage);
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      std::fprintf(err, "rtc-echo: read: %s\n", n.error().text().c_str());
      return;
    }
    if (auto e = s.Write(std::span(buf.data(), *n))) {
      std::fprintf(err, "rtc-echo: write: %s\n", e.text().c_str());
      return;
    }
  }
}

// Each decrypted message is sent back through the same channel. The first failure ends the loop,
// with its cause on err.
void EchoNoise(securechan::Chan& c, std::FILE* err) {
  for (;;) {
    auto m = c.Recv();
    if (!m) {
      std::fprintf(err, "rtc-echo: receive: %s\n", m.error().text().c_str());
      return;
    }
    if (auto e = c.Send(*m)) {
      std::fprintf(err, "rtc-echo: send: %s\n", e.text().c_str());
      return;
    }
  }
}

}  // namespace

core::Result<securechan::Keys> ReadNoiseKeyFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return core::Error::New(fmt::format("cannot read the key file {}", path));
  std::stringstream ss;
  ss << f.rdbuf();
  std::string hex;
  // Blanks are dropped wherever they appear, not only at the ends.
  for (char c : ss.str()) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') hex += c;
  }
  core::Bytes priv;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // The length is checked before decoding: 64 digits make the 32 bytes of an X25519 private key.
  if (hex.size() != 64) return core::Error::New("the key file must hold 64 hex digits");
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return core::Error::New("the key file must hold 64 hex digits");
    // For example "a3" gives 10*16+3 = 163.
    priv.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  // The public half is derived from the private key, so Keys carries both.
  auto kp = securechan::KeyPair::FromPrivate(priv);
  if (!kp) return kp.error();
  return securechan::Keys{kp->priv(), kp->pub()};
}

int RunRtcEcho(const RtcEchoOptions& opt, std::FILE* in, std::FILE* out, std::FILE* err) {
  // Every copy of writeLine shares this mutex, so signal lines from the session's callback and the
  // peer_static line never interleave on out.
  auto outMu = std::make_shared<std::mutex>();
  auto writeLine = [out, outMu](const core::Json& j) {
    std::lock_guard lk(*outMu);
    std::fprintf(out, "%s\n", j.dump().c_str());
    std::fflush(out);
  };
  rtc::Config cfg = rtc::config(rtc::ICE(opt.stunServer, {}, "", ""));
  cfg.localAddresses = {opt.bind};
  // Each local signal becomes one JSON line; the empty Error reports that it was sent.
  auto made = rtc::Session::NewAnswerer(cfg, [writeLine](const rtc::Signal& s) {
    writeLine(s.ToJson());
    return core::Error{};
  });
  if (!made) {
    std::fprintf(err, "rtc-echo: %s\n", made.error().text().c_str());
    return 1;
  }
  std::shared_ptr<rtc::Session> session = std::move(*made);

  // The peer's signals, one JSON object per line. The thread is left behind at the end:
  // it may be blocked reading a terminal, and the process ends anyway. Input that ends
  // before a channel opened ends the wait: nobody is left to send the rest.
  auto opened = std::make_shared<std::atomic<bool>>(false);
  // The thread holds its own shared_ptrs to the session and the flag, so both outlive RunRtcEcho's
  // return.
  std::thread([session, in, err, opened] {
    char* line = nullptr;
    std::size_t cap = 0;
    ssize_t len = 0;
    // getline returns -1 at end of input or on error, which ends the loop; empty reads never
    // occur.
    while ((len = getline(&line, &cap, in)) > 0) {
      auto j = core::ParseJson(std::string_view(line, static_cast<std::size_t>(len)));
      if (!j) {
        std::fprintf(err, "rtc-echo: bad signal line: %s\n", j.error().text().c_str());
        continue;
      }
      auto s = rtc::Signal::FromJson(*j);
      if (!s) {
        std::fprintf(err, "rtc-echo: %s\n", s.error().text().c_str());
        continue;
      }
      if (auto e = session->Handle(*s)) std::fprintf(err, "rtc-echo: %s: %s\n", s->kind.c_str(), e.text().c_str());
    }
    free(line);
    // opened stays false until Connect has returned, so input that ends while Connect is still
    // waiting closes the session too.
    if (!opened->load()) session->Close();
  }).detach();

  // The timeout bounds only the connection phase; cancel releases it as soon as Connect returns.
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(opt.connectSeconds));
  auto conn = session->Connect(ctx);
  cancel();
  // Stored only after Connect finishes, so the reader thread closes the session only when no
  // channel is open.
  opened->store(conn.ok());
  if (!conn) {
    std::fprintf(err, "rtc-echo: connect: %s\n", conn.error().text().c_str());
    return 1;
  }
  std::shared_ptr<core::MessageStream> stream = std::move(*conn);
  std::fprintf(err, "rtc-echo: channel open (peer accepts messages up to %zu bytes)\n", stream->MaxMessageSize());
  if (opt.noise) {
    // Accept runs the Noise responder handshake on the open stream. On success, peerStatic is the
    // initiator's static public key, which the next line reports as hex.
    auto acc = securechan::Accept(stream, *opt.noise, opt.prologue);
    if (!acc) {
      std::fprintf(err, "rtc-echo: handshake: %s\n", acc.error().text().c_str());
      stream->Close();
      return 1;
    }
    writeLine(core::Json{{"peer_static", HexOf(acc->peerStatic)}});
    EchoNoise(*acc->chan, err);
  } else {
    EchoPlain(*stream, err);
  }
  stream->Close();
  std::fprintf(err, "rtc-echo: channel closed\n");
  return 0;
}

}  // namespace qmh::devtools
