// Scanning a shared folder into the index, against the floor of a bare walk of the same
// tree with lstat: the first full scan (goal: at most 6x the floor) and a rescan of the
// unchanged tree (goal: at most 3x), both without the pause between batches. Then the
// resident memory of a process that has just scanned the tree (each in a child process
// of its own, so the generator's memory does not count), and, when given, of a process
// that opened a large index (the 1,000,000-row index of bench_index_search).
//
//   bench_index_scan [FILES [DIRS]] [--big DB] [--rows N]
// FILES (default 100,000) files in DIRS (default 2,000) directories are made in a
// temporary folder, removed at the end. --rows N: also write N file rows (made up,
// 50 to a directory) through the scan's writer in batches as a scan would, in a
// child process, and report its memory then and after opening that index afresh:
// how a process that indexed N files stands without making N files on disk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "index/index.h"
#include "index/scan.h"
#include "index/writer.h"

namespace {

using namespace qmh;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// VmRSS and VmHWM of this process, in KiB.
std::pair<long, long> memoryKb() {
  std::ifstream in("/proc/self/status");
  long rss = -1, hwm = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) rss = std::atol(line.c_str() + 6);
    if (line.starts_with("VmHWM:")) hwm = std::atol(line.c_str() + 6);
  }
  return {rss, hwm};
}

const char* const kNames[] = {"IMG_{:05}.jpg", "Dokument {:05}.pdf", "nagranie_{:05}.mp3", "Faktura-{:05}.docx",
                              "notatka {:05}.txt", "film {:05}.mp4", "arkusz_{:05}.xlsx", "{:05}"};

// Two levels: DIRS/50 top folders of 50 folders each, files spread evenly, sizes
// set without writing data.
bool generate(const std::string& root, int files, int dirs) {
  const int perTop = std::min(dirs, 50);
  for (int d = 0; d < dirs; ++d) {
    const std::string dir = fmt::format("{}/Folder {:03}/Podfolder {:02}", root, d / perTop, d % perTop);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return false;
    const int from = static_cast<int>(static_cast<int64_t>(files) * d / dirs);
    const int to = static_cast<int>(static_cast<int64_t>(files) * (d + 1) / dirs);
    for (int i = from; i < to; ++i) {
      const std::string path = dir + "/" + fmt::format(fmt::runtime(kNames[i % std::size(kNames)]), i);
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) return false;
      const bool ok = ::ftruncate(fd, (i * 7919) % 5'000'000) == 0;
      ::close(fd);
      if (!ok) return false;
    }
  }
  return true;
}

// The floor: every entry of the tree read and given an lstat, nothing else.
int64_t bareWalk(int dirFd) {
  int64_t files = 0;
  DIR* d = ::fdopendir(dirFd);
  if (d == nullptr) {
    ::close(dirFd);
    return 0;
  }
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) files += bareWalk(sub);
    } else if (S_ISREG(st.st_mode)) {
      ++files;
    }
  }
  ::closedir(d);
  return files;
}

index::IndexOptions fastOptions() {
  index::IndexOptions o;
  o.throttle = {};
  o.background = false;
  return o;
}

// Runs `fn` in a child process; its first line of output comes back.
template <class Fn>
std::string inChild(Fn fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    const std::string line = fn();
    (void)!::write(p[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out.empty() ? "child failed" : out;
}

// Writes `rows` made-up files through the writer as scans do; the memory line.
std::string indexRows(const std::string& db, int64_t rows) {
  const auto t = Clock::now();
  std::string line;
  {
    auto idx = index::Index::Open(db, {}, fastOptions());
    if (!idx.ok()) return std::string("open failed: ") + idx.error().text();
    std::mutex wmu;
    index::Writer w((*idx)->db(), wmu);
    std::vector<index::Found> batch;
    for (int64_t i = 0; i < rows; ++i) {
      std::string rel = fmt::format("Folder {:04}/Podfolder {:03}/", i / 5000, i / 50 % 100);
      const std::size_t nameAt = rel.size();
      rel += fmt::format(fmt::runtime(kNames[i % std::size(kNames)]), i);
      batch.push_back({std::move(rel), nameAt, (i * 7919) % 5'000'000, 1'600'000'000 + i});
      if (batch.size() == index::kBatch || i + 1 == rows) {
        if (auto err = w.Upsert(core::Context::Background(), "f", batch, 1)) return "write failed: " + err.text();
        batch.clear();
      }
    }
    const auto [rss, hwm] = memoryKb();
    line = fmt::format("resident memory of a process that wrote {} file rows as a scan does: {} KiB (peak {} KiB), "
                       "{:.1f} s",
                       rows, rss, hwm, secondsSince(t));
    (void)(*idx)->Close();
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 100'000, dirs = 2'000;
  std::string big;
  int64_t rows = 0;
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--big") == 0 && i + 1 < argc) {
      big = argv[++i];
    } else if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc) {
      rows = std::atoll(argv[++i]);
    } else {
      pos.emplace_back(argv[i]);
    }
  }
  if (!pos.empty()) files = std::atoi(pos[0].c_str());
  if (pos.size() > 1) dirs = std::atoi(pos[1].c_str());
  if (files <= 0 || dirs <= 0) {
    std::fprintf(stderr, "usage: bench_index_scan [FILES [DIRS]] [--big DB] [--rows N]\n");
    return 2;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "qmh-scan-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string tmp = tmpl;
  const std::string root = tmp + "/udział";
  int rc = 0;

  auto t = Clock::now();
  if (!generate(root, files, dirs)) {
    std::fprintf(stderr, "cannot make the tree in %s\n", root.c_str());
    std::filesystem::remove_all(tmp);
    return 1;
  }
  std::printf("tree: %d files in %d directories, made in %.1f s\n", files, dirs, secondsSince(t));

  // Memory first, in children, before this process has threads of its own.
  std::printf("%s\n", inChild([&] {
                const auto [rss0, hwm0] = memoryKb();
                auto idx = index::Index::Open(tmp + "/rss.db", {}, fastOptions());
                if (!idx.ok()) return std::string("open failed: ") + idx.error().text();
                auto n = (*idx)->ScanNow({"rss", root});
                const auto [rss, hwm] = memoryKb();
                (void)(*idx)->Close();
                return fmt::format("resident memory of a process that scanned {} files: {} KiB (peak {} KiB; {} KiB "
                                   "before opening the index)",
                                   n.value_or(-1), rss, hwm, rss0);
              }).c_str());
  if (rows > 0) {
    std::printf("%s\n", inChild([&] { return indexRows(tmp + "/rows.db", rows); }).c_str());
    if (big.empty()) big = tmp + "/rows.db";
  }
  if (!big.empty()) {
    std::printf("%s\n", inChild([&] {
                  if (!std::filesystem::exists(big)) return fmt::format("no index at {}", big);
                  auto idx = index::Index::Open(big, {}, fastOptions());
                  if (!idx.ok()) return std::string("open failed: ") + idx.error().text();
                  const auto [rss1, hwm1] = memoryKb();
                  auto counts = (*idx)->FolderCounts();
                  int64_t rows = 0;
                  if (counts.ok()) {
                    for (const auto& [id, n] : *counts) rows += n;
                  }
                  const auto [rss2, hwm2] = memoryKb();
                  (void)(*idx)->Close();
                  return fmt::format("resident memory with the {}-row index {}: {} KiB after opening, {} KiB "
                                     "(peak {} KiB) after counting its files per folder",
                                     rows, big, rss1, rss2, hwm2);
                }).c_str());
  }

  double floor = 1e9;
  int64_t walked = 0;
  for (int i = 0; i < 3; ++i) {
    t = Clock::now();
    walked = bareWalk(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    floor = std::min(floor, secondsSince(t));
  }
  std::printf("bare walk with lstat (the floor): %.3f s for %lld files\n", floor, static_cast<long long>(walked));

  auto idx = index::Index::Open(tmp + "/index.db", {}, fastOptions());
  if (!idx.ok()) {
    std::fprintf(stderr, "open: %s\n", idx.error().text().c_str());
    std::filesystem::remove_all(tmp);
    return 1;
  }
  const index::Folder folder{"6f1d2c3b-0a4e-4f5a-9b8c-7d6e5f4a3b2c", root};
  t = Clock::now();
  auto first = (*idx)->ScanNow(folder);
  const double firstSec = secondsSince(t);
  double again = 1e9;
  core::Result<int64_t> rescan = int64_t{0};
  for (int i = 0; i < 3 && first.ok(); ++i) {
    t = Clock::now();
    rescan = (*idx)->ScanNow(folder);
    again = std::min(again, secondsSince(t));
  }
  if (!first.ok() || !rescan.ok()) {
    std::fprintf(stderr, "scan: %s\n", (first.ok() ? rescan.error() : first.error()).text().c_str());
    rc = 1;
  } else {
    const double r1 = firstSec / floor, r2 = again / floor;
    std::printf("first scan: %.3f s for %lld files, %.1fx the floor (goal <= 6x)%s\n", firstSec,
                static_cast<long long>(*first), r1, r1 <= 6 ? "" : "  MISSED");
    std::printf("rescan of the unchanged tree: %.3f s, %.1fx the floor (goal <= 3x)%s\n", again, r2,
                r2 <= 3 ? "" : "  MISSED");
  }
  (void)(*idx)->Close();
  std::filesystem::remove_all(tmp);
  return rc;
}
