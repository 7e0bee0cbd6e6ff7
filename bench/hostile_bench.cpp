// Memory of hostile pictures and documents: each file is crafted here, then its
// thumbnail (or its text) is made in a child process of its own, once alone and twice
// at once on two threads, and the peak resident memory above what the child started
// with is printed. Goals: 64 MiB alone, 150 MiB for two at once.
//
//   bench_hostile [SIDE]      (the thumbnail box; default the largest, 2048)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "index/text/extract.h"
#include "index/text/zipxml.h"
#include "thumb/testimg.h"
#include "thumb/thumb.h"

namespace {

using qmh::core::Bytes;
namespace testimg = qmh::thumb::testimg;

constexpr double kGoalOneMiB = 64;
constexpr double kGoalTwoMiB = 150;

// A field of /proc/self/status in KiB.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

struct Figure {
  double peakMiB = -1;
  double ms = 0;
  char result[96] = {};
};

// Runs `work` `copies` times at once in a forked child; its peak RSS above the RSS it
// started with. The child's high-water mark is reset first (clear_refs 5) so that what
// the parent held before forking does not count.
Figure InChild(const std::function<std::string()>& work, int copies) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    const long before = StatusKb("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> results(static_cast<std::size_t>(copies));
    std::vector<std::thread> threads;
    for (int i = 0; i < copies; ++i) threads.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = work(); });
    for (std::thread& t : threads) t.join();
    Figure f;
    f.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    f.peakMiB = static_cast<double>(StatusKb("VmHWM") - before) / 1024.0;
    std::snprintf(f.result, sizeof f.result, "%s", results[0].c_str());
    (void)!write(fds[1], &f, sizeof f);
    _exit(0);
  }
  close(fds[1]);
  Figure f;
  if (read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f.peakMiB = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return f;
}

bool WriteFile(const std::string& path, const Bytes& b, uint64_t size = 0) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
  // The rest, if any, is a hole: a sparse file reads as zeros.
  if (ok && size > b.size()) ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
  return close(fd) == 0 && ok;
}

std::string Thumb(const std::string& path, int side) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open";
  qmh::thumb::FdSource src(fd);
  auto t = qmh::thumb::MakeThumb(src, side);
  close(fd);
  if (!t.ok()) return t.error().text();
  return "thumbnail of " + std::to_string(t->size()) + " bytes";
}

// An .xlsx whose shared strings are `xml`.
std::string Xlsx(const std::string& xml) {
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, nullptr);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, nullptr);
  zip_source_keep(src);
  zip_source_t* member = zip_source_buffer(z, xml.data(), xml.size(), 0);
  zip_file_add(z, "xl/sharedStrings.xml", member, ZIP_FL_OVERWRITE);
  zip_close(z);  // compresses while `xml` is still there
  std::string out;
  if (zip_source_open(src) == 0) {
    char buf[65536];
    zip_int64_t n = 0;
    while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    zip_source_close(src);
  }
  zip_source_free(src);
  return out;
}

struct Case {
  std::string name;
  std::function<std::string()> work;
};

}  // namespace

int main(int argc, char** argv) {
  const int side = argc > 1 ? std::atoi(argv[1]) : qmh::thumb::kMaxSide;
  const std::string tmp =
      (std::filesystem::temp_directory_path() / ("qmh-bench-hostile-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(tmp);
  std::vector<Case> cases;
  bool made = true;
  auto picture = [&](const std::string& name, const std::string& file, const Bytes& bytes, uint64_t size = 0) {
    const std::string path = tmp + "/" + file;
    made = WriteFile(path, bytes, size) && made;
    cases.push_back({name + " (" + std::to_string(std::filesystem::file_size(path)) + " B)",
                     [path, side] { return Thumb(path, side); }});
  };
  std::printf("crafting the files...\n");
  std::fflush(stdout);
  picture("progressive CMYK JPEG 6324 x 6324", "cmyk.jpg", testimg::ProgressiveJpegBomb(6324, true));
  picture("progressive 4:4:4 JPEG 6324 x 6324", "rgb.jpg", testimg::ProgressiveJpegBomb(6324, false));
  const Bytes bmp = testimg::BmpHeader8(6324, 6324);
  picture("sparse 8-bit BMP 6324 x 6324", "sparse.bmp", bmp, bmp.size() + 6324ull * 6324);
  picture("GIF: 6324 x 6324 screen, 1 x 1 frame", "screen.gif", testimg::GifScreenBomb(6324, 6324));
  picture("PNG 6324 x 6324", "large.png", testimg::LargePngOf(6324, 6324));
  picture("baseline JPEG 12000 x 8000 (a real photo's size)", "photo.jpg", testimg::LargeJpegOf(12000, 8000));
  // The largest progressive files taken: their coefficients just within the budget.
  picture("progressive JPEG 4000 x 2700, 4:2:0", "progressive.jpg",
          testimg::JpegOf(testimg::Quadrant(4000, 2700), {.progressive = true}));
  picture("progressive CMYK JPEG 2000 x 2000", "progressive-cmyk.jpg",
          testimg::JpegOf(testimg::Quadrant(2000, 2000), {.progressive = true, .cmyk = true}));
  auto document = [&](const std::string& name, const std::string& sharedStrings) {
    const std::string xlsx = Xlsx(sharedStrings);
    cases.push_back({name + " (" + std::to_string(xlsx.size()) + " B)", [xlsx] {
                       static const auto select = qmh::index::text::SelectorFor("xlsx");
                       qmh::index::text::ZipStats stats;
                       const std::string text = qmh::index::text::ZipXmlTextFromMemory(xlsx, select, &stats);
                       return std::to_string(text.size()) + " bytes of text, " + std::to_string(stats.consumed) +
                              " read";
                     }});
  };
  {
    std::string deep = "<sst>";
    for (int i = 0; i < 10000000; ++i) deep += "<si>";
    document(".xlsx, shared strings nested 10^7 deep", deep);
    std::string wide = "<sst><si";
    for (int i = 0; i < 800000; ++i) wide += " a" + std::to_string(i) + "=\"\"";
    document(".xlsx, a tag of 800,000 attributes", wide + "/></sst>");
  }
  if (!made) {
    std::fprintf(stderr, "cannot write the files in %s\n", tmp.c_str());
    std::filesystem::remove_all(tmp);
    return 1;
  }

  std::printf("box %d; peak RSS above the child's start, alone and two at once (goals %.0f / %.0f MiB)\n", side,
              kGoalOneMiB, kGoalTwoMiB);
  bool within = true;
  for (const Case& c : cases) {
    const Figure one = InChild(c.work, 1);
    const Figure two = InChild(c.work, 2);
    const bool ok = one.peakMiB >= 0 && two.peakMiB >= 0 && one.peakMiB < kGoalOneMiB && two.peakMiB < kGoalTwoMiB;
    within = within && ok;
    std::printf("%-58s alone %6.1f MiB %6.0f ms  two %6.1f MiB %6.0f ms  %s\n    -> %s\n", c.name.c_str(), one.peakMiB,
                one.ms, two.peakMiB, two.ms, ok ? "ok" : "OVER", one.result);
  }
  std::printf("%s\n", within ? "all within the goals" : "SOME OVER THE GOALS");
  std::filesystem::remove_all(tmp);
  return within ? 0 : 1;
}
