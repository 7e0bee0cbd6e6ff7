#include "core/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace qmh::core {

namespace {

// The process logger: one per process by design. The mutex keeps lines whole and in
// order across sinks. Never destroyed, so logging during static destruction is safe.
struct Logger {
  std::mutex mu;
  std::vector<LogSink> sinks{StderrSink()};
};

Logger& ProcessLogger() {
  static Logger* l = new Logger();
  return *l;
}

ssize_t WriteOnce(int fd, std::string_view data) {
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

LogSink StderrSink() {
  return [](std::string_view line) { (void)WriteOnce(STDERR_FILENO, line); };
}

void SetLogSinks(std::vector<LogSink> sinks) {
  Logger& l = ProcessLogger();
  std::vector<LogSink> old;
  {
    std::lock_guard lk(l.mu);
    old.swap(l.sinks);
    l.sinks = std::move(sinks);
  }
}

std::string LogPrefixNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void LogLine(std::string_view message) {
  std::string line = LogPrefixNow();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  Logger& l = ProcessLogger();
  std::lock_guard lk(l.mu);
  for (const auto& sink : l.sinks) {
    if (!sink) continue;
    try {
      sink(line);
    } catch (...) {
      // A failing sink must not take the caller down or starve the other sinks.
    }
  }
}

struct Rotating::Impl {
  std::string path;
  long long max = 0;
  std::mutex mu;
  int fd = -1;
  long long n = 0;  // bytes in the open file

  Result<std::size_t> WriteOpen(std::string_view data) {
    ssize_t w = WriteOnce(fd, data);
    if (w < 0) return ErrnoError("write " + path, errno);
    n += w;
    return static_cast<std::size_t>(w);
  }
};

Rotating::Rotating(std::string path, long long max) : impl_(std::make_unique<Impl>()) {
  impl_->path = std::move(path);
  impl_->max = max;
}

Rotating::~Rotating() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

Result<std::size_t> Rotating::Write(std::string_view data) {
  Impl& m = *impl_;
  std::lock_guard lk(m.mu);
  const auto len = static_cast<long long>(data.size());
  if (m.fd >= 0) {
    if (m.n + len <= m.max) return m.WriteOpen(data);
    ::close(m.fd);
    m.fd = -1;
    // Best effort: if the rename fails the file just keeps growing.
    (void)::rename(m.path.c_str(), (m.path + ".1").c_str());
  }
  int fd = ::open(m.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open " + m.path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return ErrnoError("stat " + m.path, e);
  }
  m.fd = fd;
  m.n = st.st_size;
  return m.WriteOpen(data);
}

}  // namespace qmh::core
