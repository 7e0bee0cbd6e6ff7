// Round-trip time of "status" on the local socket: one client, 10,000 calls in a row;
// prints the median and the 99th percentile.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "ipc/client.h"

namespace {

// Protect and Unprotect both return their input as is, so no key material is involved in this run.
class NullProtector final : public qmh::platform::Protector {
 public:
  qmh::core::Result<qmh::core::Bytes> Protect(const qmh::core::Bytes& d) override { return d; }
  qmh::core::Result<qmh::core::Bytes> Unprotect(const qmh::core::Bytes& d) override { return d; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace qmh;
  // The call count comes from the first argument, or 10,000 by default.
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10000;
  // mkdtemp replaces the XXXXXX in place, so it is given the writable buffer of tmpl. dir then
  // holds the new directory's unique path.
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  agent::Options o;
  o.DataDir = dir;
  o.Protector = std::make_shared<NullProtector>();
  o.Lang = "en";
  auto a = agent::Agent::New(o);
  if (!a.ok()) {
    std::fprintf(stderr, "%s\n", a.error().text().c_str());
    return 1;
  }
  const std::string sock = dir + "/agent.sock";
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  // The server thread gets its own copy of ctx, and its result is discarded. It ends only when
  // cancel() runs at shutdown.
  std::thread server([&, ctx = ctx] { (void)(*a)->ServePipe(ctx, sock); });

  std::unique_ptr<ipc::Client> client;
  // The server thread may not have made the socket yet, so dialing is retried up to 1,000 times, 5
  // ms apart, which is about 5 s at most.
  for (int i = 0; i < 1000 && !client; ++i) {
    auto c = ipc::Client::Dial(core::Context::Background(), sock, ::geteuid());
    if (c.ok()) {
      client = std::move(c).value();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!client) {
    std::fprintf(stderr, "no server\n");
    return 1;
  }
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(calls));
  // out is reused for every call; only the last response's size gets printed.
  core::RawJSON out;
  for (int i = 0; i < calls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (auto err = client->Call(core::Context::Background(), "status", {}, &out)) {
      std::fprintf(stderr, "call: %s\n", err.text().c_str());
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // Sorted times give the percentiles by index. With 10,000 calls, p50 is us[5000] and p99 is
  // us[9900].
  std::sort(us.begin(), us.end());
  std::printf("status round trip over %d calls: p50 %.1f µs, p99 %.1f µs, max %.1f µs (response %zu bytes)\n", calls,
              us[us.size() / 2], us[us.size() * 99 / 100], us.back(), out.text.size());
  // The client is closed before the server is cancelled and joined; the temporary directory is
  // removed last.
  client.reset();
  cancel();
  server.join();
  std::filesystem::remove_all(dir);
  return 0;
}
