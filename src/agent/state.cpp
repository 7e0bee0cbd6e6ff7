/*
 * Persists the agent's State as JSON. Each record type lists its members once in a members()
 * template: a Writer adapter walks that list to encode and a Reader adapter walks it to decode, so
 * key names and order match both ways. The to_json/from_json overloads reuse the same lists for
 * records nested in vectors. loadState reads the file whole and turns a missing file into a
 * default State. save creates the folder and hands indented text to platform::WriteFileDurably.
 */
#include "agent/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <type_traits>

#include "platform/fs.h"

namespace qmh::agent {

using core::Error;
using core::Json;
using core::ObjectReader;
using core::ObjectWriter;
using core::OrderedJson;
using core::Result;

// Linear scan that returns the first match. The pointer aims into the phones vector, so any later
// insert or erase there can invalidate it.
const Phone* State::phone(const UUID& id) const {
  for (const auto& p : phones) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// Moves the phone out before erase() destroys the element. Only the first match goes; later phones
// with the same id stay.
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
  // Usually the size is at most one over the cap, but a loaded file may hold more. The erase drops
  // everything before the newest kHistoryMax: with 201 records, the range is begin..end-200, so
  // exactly the oldest one is removed.
  if (history.size() > kHistoryMax) {
    history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kHistoryMax));
  }
}

namespace {

// Adapters so that one member list per record serves writing and reading.
struct Writer {
  ObjectWriter w;
  // Returns *this so members() can chain calls. omitEmpty is passed on, so empty values of flagged
  // members are left out of the output.
  template <class T>
  Writer& operator()(const char* key, const T& v, bool omitEmpty = false) {
    w.field(key, v, omitEmpty);
    return *this;
  }
};
struct Reader {
  ObjectReader r;
  // omitEmpty does not matter when reading: an absent member just leaves the field at its current
  // value.
  template <class T>
  Reader& operator()(const char* key, T& v, bool /*omitEmpty*/ = false) {
    // Errors are kept in the ObjectReader rather than thrown, so the whole list runs and the
    // caller checks error() once at the end.
    r.field(key, v);
    return *this;
  }
};

// Each overload is constrained on the record type with const removed. That lets one template serve
// a const record for writing and a mutable one for reading.
template <class V, class F>
void members(V& v, F& f) requires std::is_same_v<std::remove_const_t<F>, Folder> {
  v("id", f.id)("path", f.path)("name", f.name)("read_only", f.read_only);
}
template <class V, class P>
void members(V& v, P& p) requires std::is_same_v<std::remove_const_t<P>, Phone> {
  v("id", p.id)("link_id", p.link_id)("name", p.name)("sign_pub", p.sign_pub)("dh_pub", p.dh_pub)(
      "added_at", p.added_at)("last_seen", p.last_seen);
}
template <class V, class H>
void members(V& v, H& h) requires std::is_same_v<std::remove_const_t<H>, History> {
  // name and ip are dropped when empty, while at, kind and phone_id are always written, even as
  // zero time and nil id.
  v("at", h.at)("kind", h.kind)("phone_id", h.phone_id)("name", h.name, true)("ip", h.ip, true);
}
template <class V, class T>
void members(V& v, T& t) requires std::is_same_v<std::remove_const_t<T>, TrashItem> {
  v("path", t.path)("root", t.root)("origin", t.origin)("at", t.at);
}
template <class V, class S>
void members(V& v, S& s) requires std::is_same_v<std::remove_const_t<S>, State> {
  // This order is the key order in state.json. version, lang, device_id, folders_done, folders,
  // phones and history are always written. Every member flagged true is left out when empty.
  v("version", s.version)("lang", s.lang)("owner_sid", s.owner_sid, true)("pending_email", s.pending_email, true)(
      "email", s.email, true)("first_name", s.first_name, true)("last_name", s.last_name, true)(
      "session_enc", s.session_enc, true)("device_id", s.device_id)("pc_name", s.pc_name, true)(
      "keys_enc", s.keys_enc, true)("pw_secret_enc", s.pw_secret_enc, true)("folders_done", s.folders_done)(
      "folders", s.folders)("phones", s.phones)("history", s.history)("pair_fails", s.pair_fails, true)(
      "trash", s.trash, true)("allow_delete", s.allow_delete, true)("allow_rename", s.allow_rename, true)(
      "allow_upload", s.allow_upload, true);
}

template <class R>
OrderedJson write(const R& rec) {
  Writer w;
  members(w, rec);
  return w.w.take();
}

// Nested records must be objects; a reader error becomes the conversion's exception,
// which the outermost ObjectReader turns back into an error value.
template <class R>
void read(const Json& j, R& rec, const char* what) {
  // A nested element that is not an object, such as the 7 in "folders":[7], throws here.
  if (!j.is_object()) throw std::runtime_error(std::string("oczekiwano obiektu ") + what);
  Reader r{ObjectReader(j)};
  members(r, rec);
  // The first recorded reader error becomes the exception text.
  if (!r.r.error().ok()) throw std::runtime_error(r.r.error().text());
}

}  // namespace

// These overloads are what the JSON library calls when it converts vectors of these records.
void to_json(OrderedJson& j, const Folder& f) { j = write(f); }
void from_json(const Json& j, Folder& f) { read(j, f, "Folder"); }
void to_json(OrderedJson& j, const Phone& p) { j = write(p); }
void from_json(const Json& j, Phone& p) { read(j, p, "Phone"); }
void to_json(OrderedJson& j, const History& h) { j = write(h); }
void from_json(const Json& j, History& h) { read(j, h, "History"); }
void to_json(OrderedJson& j, const TrashItem& t) { j = write(t); }
void from_json(const Json& j, TrashItem& t) { read(j, t, "TrashItem"); }
OrderedJson EncodeState(const State& s) { return write(s); }

// Starts from a default State, so members absent from the text keep their defaults, for example
// version = kStateVersion. Parse errors, a non-object top level such as "[]", and member errors
// are all returned as Result errors.
Result<State> DecodeState(std::string_view text) {
  auto parsed = core::ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return Error::New("stan: oczekiwano obiektu JSON");
  State s;
  Reader r{ObjectReader(*parsed)};
  members(r, s);
  if (!r.r.error().ok()) return r.r.error();
  return s;
}

Result<State> loadState(const std::string& dataDir) {
  const std::string path = dataDir + "/" + kStateFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT means "no state yet". Any other open failure, such as a permission error, is
    // reported.
    if (errno == ENOENT) return State{};
    return core::ErrnoError("open " + path, errno);
  }
  std::string text;
  // Reads in 64 KiB chunks until read() returns 0 at end of file.
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as failure.
      if (errno == EINTR) continue;
      // The error is built before close(), because close() may change errno.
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

// MakeDirs creates every missing parent with mode 0700, and the file is written with mode 0600.
// Returns an empty Error on success.
Error save(const State& s, const std::string& dataDir) {
  if (auto err = platform::MakeDirs(dataDir, 0700)) return err;
  return platform::WriteFileDurably(dataDir + "/" + kStateFile, core::DumpJsonIndented(EncodeState(s)), 0600);
}

// The unlink result is ignored, because an absent .tmp file is the normal case.
void dropUnfinishedSave(const std::string& dataDir) {
  (void)::unlink((dataDir + "/" + kStateFile + ".tmp").c_str());
}

}  // namespace qmh::agent
