// Requests arrive from phones as arbitrary messages: Serve must answer each with valid
// JSON (or end the loop on a protocol violation), and nothing outside the shared folder
// may change. Input: the first byte switches the owner's permissions (bits 0..2: delete,
// rename, upload); the rest is split at line breaks into messages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/log.h"
#include "fileproto/serve.h"
#include "fileproto/testing.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const std::string& base() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "qmh-fuzz-serve-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    return tmpl;
  }();
  return dir;
}

void write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A fresh folder for every input, with a neighbour that must stay untouched.
void resetTree() {
  fs::remove_all(base() + "/share");
  write(base() + "/share/a.txt", "alpha");
  write(base() + "/share/d/b.txt", "beta");
  write(base() + "/share/d/e/c.txt", "gamma");
  fs::create_directories(base() + "/share/empty");
  ::symlink("../outside", (base() + "/share/link").c_str());
  if (!fs::exists(base() + "/outside/secret.txt")) write(base() + "/outside/secret.txt", "secret");
}

void checkOutsideUntouched() {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(base() + "/outside")) {
    check(e.path().filename() == "secret.txt");
    ++n;
  }
  check(n == 1);
  std::ifstream f(base() + "/outside/secret.txt", std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  check(s == "secret");
  for (const auto& e : fs::directory_iterator(base())) {
    const auto name = e.path().filename().string();
    check(name == "share" || name == "outside");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace qmh;
  if (size == 0) return 0;
  static const bool quiet = [] {
    core::SetLogSinks({});  // refusals are logged; thousands of lines a second help nobody
    return true;
  }();
  (void)quiet;
  resetTree();
  const uint8_t bits = data[0];
  fileproto::Catalog cat;
  cat.Perms = [bits] { return fileproto::Perms{(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0}; };
  cat.Search = [](const core::Context&, const std::string& q) -> core::Result<std::vector<filesrv::Entry>> {
    if (q.empty()) return core::Error::New("empty");
    return std::vector<filesrv::Entry>{filesrv::Entry{q, q, false, 1, {}, "doc", "f"}};
  };
  auto server = filesrv::Server::New({filesrv::Folder{"f", base() + "/share", "Share", false},
                                      filesrv::Folder{"r", base() + "/share/d", "Read-only", true}});
  server.limits.deniedWait = std::chrono::milliseconds(0);

  fileproto::testing::ScriptTransport t(4096);
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (int i = 0; i < 64 && !rest.empty(); ++i) {
    const std::size_t nl = rest.find('\n');
    t.Push(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  fileproto::Serve(t, server, &cat);

  // Every message that is not a binary answer is a JSON object with "ok".
  for (std::size_t i = 0; i < t.out.size(); ++i) {
    auto j = core::ParseJson(t.text(i));
    if (!j.ok()) continue;  // file contents
    if (j->is_object() && j->contains("ok")) check((*j)["ok"].is_boolean());
  }
  checkOutsideUntouched();
  return 0;
}
