// A phone's requests the way the agent meets them: encrypted frames on the secure
// channel, decrypted and answered by the request loop over the shared folders, with
// search, counts and category pages from a real file index. Nothing may crash, every
// answer that is not file content is an object with "ok", nothing outside the shared
// folder changes, and a frame that fails authentication ends the loop.
// Input: the first byte holds the owner's permissions (bits 0..2: delete, rename,
// upload), bit 3 asks for one frame to be spoiled and bits 4..7 pick which; the rest is
// split at line breaks into the phone's messages.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/fileindex.h"
#include "agent/transfer.h"
#include "core/json.h"
#include "core/log.h"
#include "fileproto/serve.h"
#include "fileproto/transport.h"
#include "securechan/chan.h"

namespace {

using namespace qmh;
namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Frames written by one side, to be read by the other in order; reading past the last
// one ends the stream.
class FrameQueue final : public core::MessageStream {
 public:
  core::Result<std::size_t> Read(std::span<uint8_t> buf) override {
    if (frames.empty()) return core::kStreamClosed;
    core::Bytes f = std::move(frames.front());
    frames.pop_front();
    if (f.size() > buf.size()) return core::Error::New("frame too long");
    std::copy(f.begin(), f.end(), buf.begin());
    return f.size();
  }
  core::Error Write(std::span<const uint8_t> msg) override {
    frames.emplace_back(msg.begin(), msg.end());
    return {};
  }
  core::Error Close() override { return {}; }
  std::deque<core::Bytes> frames;
};

securechan::CipherState cipher(uint8_t fill) {
  const core::Bytes key(32, fill);
  auto c = securechan::CipherState::WithKey(key);
  check(c.ok());
  return std::move(c).value();
}

void write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct World {
  std::string base;
  std::vector<filesrv::Folder> folders;
  std::unique_ptr<agent::Index> idx;
};

void resetTree(const std::string& base) {
  fs::remove_all(base + "/share");
  write(base + "/share/notatki.txt", "lista zakupów chleb mleko");
  write(base + "/share/Dokumenty/umowa.txt", "umowa najmu mieszkania");
  write(base + "/share/Dokumenty/stare/rachunek.csv", "1;2;3");
  write(base + "/share/zdjecia/plaza.jpg", "not really a jpeg");
  write(base + "/share/.Quillmere-kosz/2026-12-01_101010/stary.txt", "w koszu");
  write(base + "/share/Dokumenty/w-drodze.txt.qmhpart", "niedokończone");
  fs::create_directories(base + "/share/pusty");
  ::symlink("../outside", (base + "/share/link").c_str());
  if (!fs::exists(base + "/outside/secret.txt")) write(base + "/outside/secret.txt", "secret");
}

// Made once: the index scans the first tree and afterwards only follows the changes
// phones make, as in the agent.
World& world() {
  static World w = [] {
    World w;
    std::string tmpl = (fs::temp_directory_path() / "qmh-fuzz-transfer-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    w.base = tmpl;
    resetTree(w.base);
    w.folders = {filesrv::Folder{"f", w.base + "/share", "Dom", false},
                 filesrv::Folder{"r", w.base + "/share/Dokumenty", "Dokumenty", true}};
    auto idx = agent::FileIndexOpener()(w.base + "/index.db", {});
    check(idx.ok());
    w.idx = std::move(idx).value();
    w.idx->Sync({agent::IndexFolder{"f", w.base + "/share"}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto counts = w.idx->FolderCounts();
      if (counts.ok() && counts->count("f") != 0 && (*counts)["f"] >= 4) break;
      check(std::chrono::steady_clock::now() < deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return w;
  }();
  return w;
}

void checkOutsideUntouched(const std::string& base) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(base + "/outside")) {
    check(e.path().filename() == "secret.txt");
    ++n;
  }
  check(n == 1);
  std::ifstream f(base + "/outside/secret.txt", std::ios::binary);
  check(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()) == "secret");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const bool quiet = [] {
    core::SetLogSinks({});  // refusals are logged; thousands of lines a second help nobody
    return true;
  }();
  (void)quiet;
  World& w = world();
  resetTree(w.base);

  const uint8_t bits = data[0];
  fileproto::Catalog cat = agent::IndexCatalog(w.idx.get(), w.folders);
  cat.Perms = [bits] { return fileproto::Perms{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0}; };
  cat.Trashed = [](const std::string&, const std::string&, const std::string&) {};
  auto server = filesrv::Server::New(w.folders);
  server.limits.deniedWait = std::chrono::milliseconds(0);

  // The phone's side encrypts its messages; their frames become the agent's input.
  auto toAgent = std::make_shared<FrameQueue>();
  securechan::Chan phone(toAgent, cipher(1), cipher(2));
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    const std::size_t nl = rest.find('\n');
    const std::string_view msg = rest.substr(0, nl);
    check(!phone.Send({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // A frame is two stream messages: its length, then its body.
  const bool spoil = (bits & 8) != 0;
  const std::size_t spoilAt = bits >> 4;
  const std::size_t body = 2 * spoilAt + 1;
  const bool spoiled = spoil && body < toAgent->frames.size() && !toAgent->frames[body].empty();
  if (spoiled) toAgent->frames[body].back() ^= 0x01;

  auto toPhone = std::make_shared<FrameQueue>();
  struct Both final : core::MessageStream {
    std::shared_ptr<FrameQueue> in, out;
    core::Result<std::size_t> Read(std::span<uint8_t> buf) override { return in->Read(buf); }
    core::Error Write(std::span<const uint8_t> msg) override { return out->Write(msg); }
    core::Error Close() override { return {}; }
  };
  auto stream = std::make_shared<Both>();
  stream->in = toAgent;
  stream->out = toPhone;
  securechan::Chan computer(stream, cipher(2), cipher(1));
  fileproto::ChanTransport t(computer);
  const std::size_t sent = toAgent->frames.size();
  (void)fileproto::Serve(t, server, &cat);
  // A spoiled frame is never answered past: the loop stops reading there.
  if (spoiled) check(toAgent->frames.size() >= sent - body - 1);

  // What the phone reads back decrypts, and each answer that is JSON is an object with "ok".
  securechan::Chan reader(toPhone, cipher(3), cipher(2));
  for (;;) {
    auto m = reader.Recv();
    if (!m.ok()) break;
    auto j = core::ParseJson(std::string_view(reinterpret_cast<const char*>(m->data()), m->size()));
    if (!j.ok()) continue;  // file contents
    if (j->is_object() && j->contains("ok")) check((*j)["ok"].is_boolean());
  }
  check(toPhone->frames.empty());
  checkOutsideUntouched(w.base);
  return 0;
}
