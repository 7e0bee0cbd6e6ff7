// "read" throughput of the file request protocol: a phone downloads one cached file by
// repeating "read" with growing offsets, each answered through Serve over an in-memory
// message pipe. Goal: at least 1 GB/s for a 1 GiB file.
//
//   bench_fileproto_read [MiB] [RUNS]     (default 1024 MiB, 3 runs; the file is made in
//                                          the temporary folder and removed afterwards)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "fileproto/serve.h"
#include "securechan/memstream.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fp = qmh::fileproto;

bool makeFile(const std::string& path, std::size_t bytes) {
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) return false;
  std::vector<char> block(1 << 20);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes; done += block.size()) {
    ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  }
  return ::close(fd) == 0 && ok;
}

// The phone's side: sequential requests, each waiting for its answer. Returns the bytes
// received, or 0 on a protocol failure.
std::size_t download(fp::Transport& t, std::size_t expect) {
  std::size_t got = 0;
  for (;;) {
    std::string req = R"({"op":"read","folder":"f","rel":"big.bin","offset":)" + std::to_string(got) + "}";
    if (!t.Send({reinterpret_cast<const uint8_t*>(req.data()), req.size()}).ok()) return 0;
    auto head = t.Recv();
    if (!head.ok()) return 0;
    auto j = qmh::core::ParseJson(std::string_view(reinterpret_cast<const char*>(head->data()), head->size()));
    if (!j.ok() || !(*j)["ok"].get<bool>()) return 0;
    const auto* n = qmh::core::FindMember(*j, "n");
    if (n != nullptr) {
      auto body = t.Recv();
      if (!body.ok() || body->size() != n->get<std::size_t>()) return 0;
      got += body->size();
    }
    if (qmh::core::FindMember(*j, "eof") != nullptr) return got == expect ? got : 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t bytes = mib << 20;
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-bench-read-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string dir = tmpl;
  if (!makeFile(dir + "/big.bin", bytes)) {
    std::fprintf(stderr, "bench_fileproto_read: cannot write %zu MiB in %s\n", mib, dir.c_str());
    std::filesystem::remove_all(dir);
    return 1;
  }
  auto server = qmh::filesrv::Server::New({qmh::filesrv::Folder{"f", dir, "Bench", true}});

  std::vector<double> rates;
  for (int r = 0; r <= runs; ++r) {  // run 0 warms the page cache
    auto pipe = qmh::securechan::MakeMemoryPipe(0, 4);
    fp::StreamTransport computer(pipe.first, 1 << 20);
    fp::StreamTransport phone(pipe.second, 1 << 20);
    std::thread serve([&] { fp::Serve(computer, server, nullptr); });
    const auto t0 = Clock::now();
    const std::size_t got = download(phone, bytes);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    phone.Close();
    serve.join();
    if (got == 0) {
      std::fprintf(stderr, "bench_fileproto_read: the download failed\n");
      std::filesystem::remove_all(dir);
      return 1;
    }
    if (r > 0) rates.push_back(static_cast<double>(got) / s / 1e9);
  }
  std::filesystem::remove_all(dir);
  std::sort(rates.begin(), rates.end());
  const double median = rates[rates.size() / 2];
  std::printf("fileproto read, %zu MiB cached file, 256 KiB chunks over an in-memory pipe:\n", mib);
  std::printf("  median %.2f GB/s (best %.2f, worst %.2f) over %d runs; goal >= 1.00 GB/s: %s\n", median,
              rates.back(), rates.front(), runs, median >= 1.0 ? "met" : "NOT met");
  return 0;
}
