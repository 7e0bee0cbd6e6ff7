/*
 * Runs a computer's file side in memory: a file server over three temporary folders and a catalog
 * of index hooks with fixed answers, both served by the real request loop. Each Connect makes an
 * in-memory pipe, keeps the computer's end in ends_, serves it on a new thread and hands the phone
 * the other end. The hooks and SetPerms share perms_ and asked_ under mu_, because serving threads
 * call the hooks while the test reads Asked or changes permissions.
 */
#include "testcomputer.h"

#include <fmt/format.h>

#include "securechan/chan.h"
#include "securechan/memstream.h"

namespace qmh::phone::testing {

namespace {

// The name is whatever follows the last slash: "docs/umowa.pdf" gives "umowa.pdf", and a path
// without a slash is its own name. Every entry carries the same fixed time.
filesrv::Entry Indexed(const std::string& folder, const std::string& rel, int64_t size, const std::string& cat) {
  const auto slash = rel.rfind('/');
  return filesrv::Entry{slash == std::string::npos ? rel : rel.substr(slash + 1),
                        rel,
                        false,
                        size,
                        *core::Time::Parse("2024-03-01T10:00:00Z"),
                        cat,
                        folder};
}

}  // namespace

MemoryComputer::MemoryComputer(std::size_t maxMessage)
    : server(filesrv::Server::New({{kHomeID, home.path(), "Dom", false},
                                   {kPhotosID, photos.path(), "Zdjęcia", true},
                                   {kMusicID, music.path(), "Muzyka", false}},
                                  [](std::string_view ext) { return ext == "jpg" ? "photo" : "other"; })),
      max_(maxMessage != 0 ? maxMessage : securechan::kMaxPlaintext) {
  catalog_.Perms = [this] {
    std::lock_guard lk(mu_);
    return perms_;
  };
  catalog_.Search = [this](const core::Context&, const std::string& q) -> core::Result<std::vector<filesrv::Entry>> {
    std::lock_guard lk(mu_);
    asked_.push_back("search " + q);
    return std::vector<filesrv::Entry>{Indexed(kHomeID, "docs/umowa.pdf", 2048, "document"),
                                       Indexed(kPhotosID, "2024/morze.jpg", 4096, "photo")};
  };
  catalog_.Counts = [this]() -> core::Result<std::map<std::string, int64_t>> {
    std::lock_guard lk(mu_);
    asked_.push_back("counts");
    return std::map<std::string, int64_t>{{"document", 1}, {"photo", 2}};
  };
  // Each call logs its category, offset and limit, and the answer is one photo entry tagged with
  // the category asked for.
  catalog_.ByCat = [this](const std::string& cat, int64_t offset,
                          int64_t limit) -> core::Result<std::vector<filesrv::Entry>> {
    std::lock_guard lk(mu_);
    asked_.push_back(fmt::format("cat {} {} {}", cat, offset, limit));
    return std::vector<filesrv::Entry>{Indexed(kPhotosID, "2024/morze.jpg", 4096, cat)};
  };
}

MemoryComputer::~MemoryComputer() {
  // Every computer end is closed before any thread is joined, so each serving loop gets its end
  // closed before the join waits on it.
  for (auto& e : ends_) (void)e->Close();
  for (auto& t : serving_) t.join();
}

std::unique_ptr<fileproto::Transport> MemoryComputer::Connect() {
  auto [phone, computer] = securechan::MakeMemoryPipe(max_, 4);
  auto end = std::make_shared<fileproto::StreamTransport>(computer, max_);
  ends_.push_back(end);
  // The thread and ends_ share the end, so the destructor can close it from outside while the
  // thread still serves it.
  serving_.emplace_back([this, end] {
    (void)fileproto::Serve(*end, server, &catalog_);
    (void)end->Close();
  });
  return std::make_unique<fileproto::StreamTransport>(phone, max_);
}

void MemoryComputer::SetPerms(fileproto::Perms p) {
  std::lock_guard lk(mu_);
  perms_ = p;
}

std::vector<std::string> MemoryComputer::Asked() {
  std::lock_guard lk(mu_);
  return asked_;
}

}  // namespace qmh::phone::testing
