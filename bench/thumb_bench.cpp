// Thumbnail of a 12-megapixel JPEG (4000 x 3000, box 256): time and peak memory with and
// without DCT scaling, each in a child process of its own so the peaks do not mix; then
// the time of a whole run as a process against `vipsthumbnail` (Debian libvips-tools) on
// the same file, as a ratio (goal: at most 1.0).
//
//   bench_thumb [FILE.jpg] [RUNS]      (no FILE: a synthetic photo is made in /tmp)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "thumb/thumb.h"

// environ is passed to posix_spawnp so spawned runs inherit this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// The box side is used both for MakeThumb and for vipsthumbnail's -s option.
constexpr int kSide = 256;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// v is taken by value, so the caller's order is untouched. For an even count it picks the upper
// middle: four values give index 2.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// On Linux ru_maxrss is the process's peak resident size in kilobytes. It never falls, so a later
// value minus an earlier one shows only growth past the earlier peak.
long MaxRssKb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A photo-like picture: smooth gradients with grain, quality 90.
bool MakePhoto(const std::string& path, int w, int h) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // With the standard error manager, a libjpeg error prints a message and ends the process instead
  // of returning.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<std::size_t>(w) * 3);
  uint32_t seed = 7;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525u + 1013904223u;
      // seed >> 28 keeps the top 4 bits, 0 to 15, so grain lies in -8..7.
      const int grain = static_cast<int>(seed >> 28) - 8;
      auto clamp = [](int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); };
      // Red ramps along x and green along y: at x = 3999 with w = 4000, red is 3999 * 255 / 4000 =
      // 254 before grain. Blue alternates 60 and 180 in cells 37 by 23 pixels.
      row[static_cast<std::size_t>(x) * 3] = clamp(x * 255 / w + grain);
      row[static_cast<std::size_t>(x) * 3 + 1] = clamp(y * 255 / h + grain);
      row[static_cast<std::size_t>(x) * 3 + 2] = clamp(((x / 37 + y / 23) % 2) * 120 + 60 + grain);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // Only the fclose result is reported, since compression errors have already ended the process.
  return std::fclose(f) == 0;
}

qmh::core::Result<qmh::core::Bytes> ThumbOf(const std::string& path, bool dct) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return qmh::core::ErrnoError("open", errno);
  // The descriptor is closed here after MakeThumb returns, whatever its result.
  qmh::thumb::FdSource src(fd);
  auto t = qmh::thumb::MakeThumb(src, kSide, {.jpegDctScaling = dct});
  close(fd);
  return t;
}

// InProcess is sent through the pipe byte for byte, so it must stay a plain struct. ok defaults to
// false, so a short read means failure.
struct InProcess {
  double medianMs = 0, minMs = 0;
  long rssDeltaKb = 0;
  std::size_t jpegBytes = 0;
  bool ok = false;
};

// Runs in a forked child and reports through a pipe.
InProcess MeasureInChild(const std::string& path, bool dct, int runs) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // Each mode runs in a fresh child so its RSS peak is not raised by the other mode. The child
  // leaves with _exit, skipping exit handlers copied from the parent.
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    InProcess r;
    // The baseline is taken after the fork, so the peak inherited from the parent is subtracted.
    const long before = MaxRssKb();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      auto t = ThumbOf(path, dct);
      times.push_back(Ms(Clock::now() - t0));
      if (!t.ok()) {
        std::fprintf(stderr, "thumbnail failed: %s\n", t.error().text().c_str());
        _exit(1);
      }
      // jpegBytes keeps the size from the last run.
      r.jpegBytes = t->size();
    }
    r.rssDeltaKb = MaxRssKb() - before;
    r.medianMs = Median(times);
    r.minMs = *std::min_element(times.begin(), times.end());
    r.ok = true;
    (void)!write(fds[1], &r, sizeof r);
    _exit(0);
  }
  // The parent closes its write end so that read sees end of file if the child dies without
  // writing. The size check then marks the result as failed.
  close(fds[1]);
  InProcess r;
  if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r.ok = false;
  close(fds[0]);
  int status = 0;
  // The child is reaped, but its status is not examined; the result depends only on the read.
  waitpid(pid, &status, 0);
  return r;
}

// Wall time of whole processes, median over runs; negative when a run fails.
double ProcessMs(std::vector<std::string> argv, int runs) {
  std::vector<char*> args;
  // The pointers point into argv, this function's own copy, so they stay valid for every spawn.
  // posix_spawnp needs the trailing nullptr.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    pid_t pid = 0;
    // A timing covers spawning, the whole run and the wait. Any spawn failure or non-zero exit
    // gives up on all runs with -1.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    times.push_back(Ms(Clock::now() - t0));
  }
  return Median(times);
}

bool OnPath(const char* prog) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string p = path;
  // The PATH list is walked at ':' and empty entries are skipped. For "/usr/bin:/bin" it tests
  // /usr/bin/prog, then /bin/prog; start <= size lets the last entry be reached.
  for (std::size_t start = 0; start <= p.size();) {
    const std::size_t end = p.find(':', start);
    const std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode for the process timing: one thumbnail, written nowhere.
  if (argc == 3 && std::strcmp(argv[1], "--one") == 0) return ThumbOf(argv[2], true).ok() ? 0 : 1;

  // The process id makes the scratch directory unique per run.
  const std::string tmp = (std::filesystem::temp_directory_path() / ("qmh-bench-thumb-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(tmp);
  std::string file = argc > 1 ? argv[1] : tmp + "/photo.jpg";
  // runs is at least 1, even for 0 or a non-numeric argument.
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  if (argc <= 1 && !MakePhoto(file, 4000, 3000)) {
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return 1;
  }
  std::error_code ec;
  // The error_code form reports a missing or unreadable file instead of throwing.
  const uintmax_t size = std::filesystem::file_size(file, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", file.c_str(), ec.message().c_str());
    std::filesystem::remove_all(tmp);
    return 1;
  }
  std::printf("file %s (%ju bytes), box %d, %d runs each\n", file.c_str(), size, kSide, runs);

  int rc = 0;
  for (bool dct : {true, false}) {
    const InProcess r = MeasureInChild(file, dct, runs);
    if (!r.ok) {
      std::printf("%-22s failed\n", dct ? "DCT-scaled decode" : "full decode");
      rc = 1;
      continue;
    }
    std::printf("%-22s median %7.1f ms  min %7.1f ms  peak RSS +%6.1f MB  (%zu-byte JPEG)\n",
                dct ? "DCT-scaled decode" : "full decode", r.medianMs, r.minMs, static_cast<double>(r.rssDeltaKb) / 1024.0,
                r.jpegBytes);
  }

  // /proc/self/exe starts this same program in --one mode. The process time therefore includes
  // startup plus one DCT-scaled thumbnail.
  const double ours = ProcessMs({"/proc/self/exe", "--one", file}, runs);
  if (!OnPath("vipsthumbnail")) {
    std::printf("process: ours %.1f ms; vipsthumbnail not installed (libvips-tools): no ratio\n", ours);
  } else {
    // The [Q=80] suffix is vips filename syntax for the output JPEG quality; the output lands in
    // the scratch directory.
    const double vips = ProcessMs({"vipsthumbnail", file, "-s", std::to_string(kSide), "-o", tmp + "/vips.jpg[Q=80]"}, runs);
    if (ours < 0 || vips < 0) {
      std::printf("process timing failed (ours %.1f, vips %.1f)\n", ours, vips);
      rc = 1;
    } else {
      std::printf("process: ours %.1f ms, vipsthumbnail %.1f ms, ratio %.2f (goal <= 1.0)\n", ours, vips, ours / vips);
    }
  }
  // Only the scratch directory goes, with the synthetic photo and vips output; a file given on the
  // command line is left alone.
  std::filesystem::remove_all(tmp);
  return rc;
}
