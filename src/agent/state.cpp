#include "agent/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace qmh::agent {

using core::Error;
using core::Json;
using core::ObjectReader;
using core::ObjectWriter;
using core::OrderedJson;
using core::Result;

const Phone* State::phone(const UUID& id) const {
  for (const auto& p : phones) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::optional<Phone> State::removePhone(const UUID& id) {
  for (auto it = phones.begin(); it != phones.end(); ++it) {
    if (it->id == id) {
      Phone p = std::move(*it);
      phones.erase(it);
      return p;
    }
  }
  return std::nullopt;
}

void State::addHistory(History h) {
  history.push_back(std::move(h));
  if (history.size() > kHistoryMax) {
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kHistoryMax));
  }
}

namespace {

// Nested records must be objects; a reader error becomes the conversion's exception,
// which the outermost ObjectReader turns back into an error value.
void requireObject(const Json& j, const char* what) {
  if (!j.is_object()) throw std::runtime_error(std::string("oczekiwano obiektu ") + what);
}
void check(const ObjectReader& r) {
  if (!r.error().ok()) throw std::runtime_error(r.error().text());
}

}  // namespace

void to_json(OrderedJson& j, const Folder& f) {
  j = ObjectWriter()
          .field("id", f.id)
          .field("path", f.path)
          .field("name", f.name)
          .field("read_only", f.read_only)
          .take();
}
void from_json(const Json& j, Folder& f) {
  requireObject(j, "Folder");
  ObjectReader r(j);
  r.field("id", f.id).field("path", f.path).field("name", f.name).field("read_only", f.read_only);
  check(r);
}

void to_json(OrderedJson& j, const Phone& p) {
  j = ObjectWriter()
          .field("id", p.id)
          .field("link_id", p.link_id)
          .field("name", p.name)
          .field("sign_pub", p.sign_pub)
          .field("dh_pub", p.dh_pub)
          .field("added_at", p.added_at)
          .field("last_seen", p.last_seen)
          .take();
}
void from_json(const Json& j, Phone& p) {
  requireObject(j, "Phone");
  ObjectReader r(j);
  r.field("id", p.id)
      .field("link_id", p.link_id)
      .field("name", p.name)
      .field("sign_pub", p.sign_pub)
      .field("dh_pub", p.dh_pub)
      .field("added_at", p.added_at)
      .field("last_seen", p.last_seen);
  check(r);
}

void to_json(OrderedJson& j, const History& h) {
  j = ObjectWriter()
          .field("at", h.at)
          .field("kind", h.kind)
          .field("phone_id", h.phone_id)
          .field("name", h.name, true)
          .field("ip", h.ip, true)
          .take();
}
void from_json(const Json& j, History& h) {
  requireObject(j, "History");
  ObjectReader r(j);
  r.field("at", h.at).field("kind", h.kind).field("phone_id", h.phone_id).field("name", h.name).field("ip", h.ip);
  check(r);
}

void to_json(OrderedJson& j, const TrashItem& t) {
  j = ObjectWriter()
          .field("path", t.path)
          .field("root", t.root)
          .field("origin", t.origin)
          .field("at", t.at)
          .take();
}
void from_json(const Json& j, TrashItem& t) {
  requireObject(j, "TrashItem");
  ObjectReader r(j);
  r.field("path", t.path).field("root", t.root).field("origin", t.origin).field("at", t.at);
  check(r);
}

OrderedJson EncodeState(const State& s) {
  return ObjectWriter()
      .field("version", s.version)
      .field("lang", s.lang)
      .field("owner_sid", s.owner_sid, true)
      .field("pending_email", s.pending_email, true)
      .field("email", s.email, true)
      .field("first_name", s.first_name, true)
      .field("last_name", s.last_name, true)
      .field("session_enc", s.session_enc, true)
      .field("device_id", s.device_id)
      .field("pc_name", s.pc_name, true)
      .field("keys_enc", s.keys_enc, true)
      .field("pw_secret_enc", s.pw_secret_enc, true)
      .field("folders_done", s.folders_done)
      .field("folders", s.folders)
      .field("phones", s.phones)
      .field("history", s.history)
      .field("pair_fails", s.pair_fails, true)
      .field("trash", s.trash, true)
      .field("allow_delete", s.allow_delete, true)
      .field("allow_rename", s.allow_rename, true)
      .field("allow_upload", s.allow_upload, true)
      .take();
}

Result<State> DecodeState(std::string_view text) {
  auto parsed = core::ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return Error::New("stan: oczekiwano obiektu JSON");
  State s;
  ObjectReader r(*parsed);
  r.field("version", s.version)
      .field("lang", s.lang)
      .field("owner_sid", s.owner_sid)
      .field("pending_email", s.pending_email)
      .field("email", s.email)
      .field("first_name", s.first_name)
      .field("last_name", s.last_name)
      .field("session_enc", s.session_enc)
      .field("device_id", s.device_id)
      .field("pc_name", s.pc_name)
      .field("keys_enc", s.keys_enc)
      .field("pw_secret_enc", s.pw_secret_enc)
      .field("folders_done", s.folders_done)
      .field("folders", s.folders)
      .field("phones", s.phones)
      .field("history", s.history)
      .field("pair_fails", s.pair_fails)
      .field("trash", s.trash)
      .field("allow_delete", s.allow_delete)
      .field("allow_rename", s.allow_rename)
      .field("allow_upload", s.allow_upload);
  if (!r.error().ok()) return r.error();
  return s;
}

Result<State> loadState(const std::string& dataDir) {
  const std::string path = dataDir + "/" + kStateFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return State{};
    return core::ErrnoError("open " + path, errno);
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = core::ErrnoError("read " + path, errno);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return DecodeState(text);
}

namespace {

Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::ErrnoError("open " + dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = core::ErrnoError("fsync " + dir, errno);
  ::close(fd);
  return err;
}

Error mkdirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  // Create level by level so new folders get owner-only permissions.
  std::filesystem::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (cur.empty() || std::filesystem::exists(cur, ec)) continue;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return core::ErrnoError("mkdir " + cur.string(), errno);
  }
  return {};
}

}  // namespace

Error save(const State& s, const std::string& dataDir) {
  if (auto err = mkdirAll(dataDir)) return err;
  const std::string text = core::DumpJsonIndented(EncodeState(s));
  const std::string tmp = dataDir + "/" + kStateFile + ".tmp";
  const std::string path = dataDir + "/" + kStateFile;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::ErrnoError("open " + tmp, errno);
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = core::ErrnoError("write " + tmp, errno);
      ::close(fd);
      return e;
    }
    off += static_cast<std::size_t>(n);
  }
  // Without the flush a crash after the rename can leave an empty "state.json".
  if (::fsync(fd) != 0) {
    Error e = core::ErrnoError("fsync " + tmp, errno);
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return core::ErrnoError("close " + tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return core::ErrnoError("rename " + tmp, errno);
  return syncDir(dataDir);
}

}  // namespace qmh::agent
