/*
 * Implements the phone's file client on a message transport: each request is a JSON object with an
 * "op" field, sent by Call and parsed with the Reply* helpers. Binary data goes as separate
 * messages: bytes for reads and thumbnails follow the JSON reply and are fetched by Payload, and
 * upload bytes follow the request. Break stores the first transport error or out-of-protocol reply
 * in broken_, after which Call returns it without sending anything. Refusals that carry a protocol
 * code are returned as plain errors and leave the conversation open. Get and Put build whole
 * transfers on the chunked Read and PutChunk, using POSIX calls on the local file to resume and to
 * check sizes.
 */
#include "files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/uuid.h"
#include "platform/unix_socket.h"

namespace qmh::phone {

// Get wraps this sentinel when the bytes received or the local size differ from the size stat
// reported, so callers can test for it with Is.
const core::Error kChangedRemotely = core::Error::New("plik zmienił się na komputerze w trakcie pobierania");

namespace {

// The text holds the path, the failed step and strerror of err. The LocalFile detail lets callers
// tell local failures from remote ones with As<LocalFile>().
core::Error LocalError(const std::string& path, std::string_view what, int err) {
  return core::Error::WithDetail(fmt::format("plik {}: {}: {}", path, what, std::strerror(err)), LocalFile{path, err});
}

// pwrite leaves the descriptor's file position untouched, so writes depend only on offset. A short
// write advances both the span and the offset, and EINTR retries. An empty span returns success
// without any syscall.
core::Error WriteAt(int fd, std::span<const uint8_t> data, int64_t offset, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return LocalError(path, "zapis", errno);
    }
    data = data.subspan(static_cast<std::size_t>(n));
    offset += n;
  }
  return {};
}

// Exactly `buf.size()` bytes, unless the file ends first (fewer then).
core::Result<std::size_t> ReadFull(int fd, std::span<uint8_t> buf, const std::string& path) {
  std::size_t got = 0;
  // read may return fewer bytes than asked, so it loops until the buffer is full or the file ends.
  while (got < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LocalError(path, "odczyt", errno);
    }
    // A zero return is end of file. The short count is returned instead of an error, and the
    // caller compares it with what it wanted.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Only A–Z are lowered. Other bytes, including UTF-8 sequences such as the ę in „Zdjęcia”, stay as
// they are, so non-ASCII letters still compare case-sensitively.
std::string AsciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

core::Json Request(const char* op) { return core::Json{{"op", op}}; }
// At adds the folder id and the path relative to that folder to the op.
core::Json At(const char* op, const std::string& folder, const std::string& rel) {
  core::Json j = Request(op);
  j["folder"] = folder;
  j["rel"] = rel;
  return j;
}

}  // namespace

// Only the first fatal error is kept. Later calls return their own error but leave broken_
// unchanged, so broken() reports what ended the conversation.
core::Error Files::Break(core::Error err) {
  if (broken_.ok()) broken_ = err;
  return err;
}

core::Result<core::Json> Files::Call(const core::Json& request, std::span<const uint8_t> payload) {
  // Once the client is broken, nothing more is sent and the stored error is returned.
  if (!broken_.ok()) return broken_;
  const std::string text = core::DumpJson(request);
  // The request goes as JSON text in one message, and a payload, if any, as the very next one.
  if (auto err = t_.Send({reinterpret_cast<const uint8_t*>(text.data()), text.size()})) {
    return Break(err);
  }
  if (!payload.empty()) {
    if (auto err = t_.Send(payload)) return Break(err);
  }
  auto msg = t_.Recv();
  if (!msg.ok()) return Break(msg.error());
  auto reply = DecodeReply(*msg);
  // A decode failure with a refusal code is a normal answer and is returned without breaking. Any
  // other decode failure means the stream is out of protocol.
  if (!reply.ok() && RefusalCode(reply.error()).empty()) return Break(reply.error());
  return reply;
}

core::Result<core::Bytes> Files::Payload(int64_t n) {
  auto msg = t_.Recv();
  if (!msg.ok()) return Break(msg.error());
  // The size must match exactly. For example, n=5 with a 4-byte message breaks the connection with
  // kBadReply, since later messages could no longer be matched to their requests.
  if (msg->size() != static_cast<uint64_t>(n)) {
    return Break(core::Error::Wrap(
        fmt::format("odpowiedź komputera: zapowiedziano {} bajtów, przyszło {}", n, msg->size()), kBadReply));
  }
  return std::move(*msg);
}

core::Result<std::vector<filesrv::FolderInfo>> Files::Folders() {
  auto r = Call(Request("folders"));
  if (!r.ok()) return r.error();
  auto folders = ReplyFolders(*r);
  // An ok reply without a parsable folder list is out of protocol. Stat, Entries, Counts, Rename
  // and PutChunk treat an unparsable ok reply the same way.
  if (!folders.ok()) return Break(folders.error());
  return folders;
}

core::Result<std::string> Files::ResolveFolder(const std::string& idOrName) {
  // A string that parses as a UUID is returned unchecked, without any request. Only other strings
  // cost a folders round trip.
  if (core::UUID::Parse(idOrName).ok()) return idOrName;
  auto folders = Folders();
  if (!folders.ok()) return folders.error();
  std::vector<filesrv::FolderInfo> exact, folded;
  const std::string lower = AsciiLower(idOrName);
  for (const auto& f : *folders) {
    // A match on the id wins at once, even over name matches already collected.
    if (f.ID == idOrName) return f.ID;
    if (f.Name == idOrName) exact.push_back(f);
    if (AsciiLower(f.Name) == lower) folded.push_back(f);
  }
  // Case-insensitive matches count only when no name matches exactly. With folders Dom, Dom and
  // dom: "dom" has one exact match and resolves; "Dom" has two and is ambiguous; "DOM" has no
  // exact match but three folded ones, so it is ambiguous too.
  const auto& found = !exact.empty() ? exact : folded;
  if (found.size() == 1) return found[0].ID;
  if (found.empty()) {
    // With no match at all, the detail lists every folder as a candidate with ambiguous false.
    // With several matches, it lists only those, with ambiguous true.
    return core::Error::WithDetail(fmt::format("nie ma udostępnionego folderu „{}”", idOrName),
                                   FolderChoice{idOrName, *folders, false});
  }
  return core::Error::WithDetail(fmt::format("kilka udostępnionych folderów nazywa się „{}”", idOrName),
                                 FolderChoice{idOrName, found, true});
}

core::Result<std::vector<filesrv::Entry>> Files::Entries(const core::Json& request) {
  auto r = Call(request);
  if (!r.ok()) return r.error();
  auto entries = ReplyEntries(*r);
  if (!entries.ok()) return Break(entries.error());
  return entries;
}

core::Result<std::vector<filesrv::Entry>> Files::List(const std::string& folder, const std::string& rel) {
  std::vector<filesrv::Entry> all;
  for (;;) {
    core::Json req = At("list", folder, rel);
    // The first request omits offset. Each later page asks from the number of entries gathered so
    // far.
    if (!all.empty()) req["offset"] = all.size();
    auto r = Call(req);
    if (!r.ok()) return r.error();
    auto page = ReplyEntries(*r);
    if (!page.ok()) return Break(page.error());
    // A reply lacking the "more" flag is out of protocol.
    auto more = ReplyFlag(*r, "more");
    if (!more.ok()) return Break(more.error());
    // The computer sends "more" with nothing when the next entry alone exceeds a message.
    if (*more && page->empty()) return RefusalError("too_big");
    all.insert(all.end(), std::make_move_iterator(page->begin()), std::make_move_iterator(page->end()));
    // A page that has entries and still says "more" leads to another request at the new offset.
    if (!*more) return all;
  }
}

core::Result<filesrv::Entry> Files::Stat(const std::string& folder, const std::string& rel) {
  auto r = Call(At("stat", folder, rel));
  if (!r.ok()) return r.error();
  auto e = ReplyEntry(*r);
  if (!e.ok()) return Break(e.error());
  return e;
}

core::Result<Files::Chunk> Files::Read(const std::string& folder, const std::string& rel, int64_t offset, int64_t len) {
  core::Json req = At("read", folder, rel);
  req["offset"] = offset;
  req["len"] = len;
  auto r = Call(req);
  if (!r.ok()) return r.error();
  auto n = ReplyCount(*r, "n");
  if (!n.ok()) return Break(n.error());
  auto eof = ReplyFlag(*r, "eof");
  if (!eof.ok()) return Break(eof.error());
  // This is the largest n accepted: len itself when it lies in 1..kChunk, otherwise kChunk. For
  // example, len 10 allows at most 10 bytes, while len 0 or 1,000,000 allows 262144.
  const int64_t limit = len >= 1 && len <= kChunk ? len : kChunk;
  if (*n > limit) return Break(core::Error::Wrap("odpowiedź komputera: kawałek dłuższy niż żądany", kBadReply));
  Chunk c;
  c.eof = *eof;
  // A zero n has no payload message after it, so none is read. This is how an empty chunk at end
  // of file arrives.
  if (*n == 0) return c;
  auto data = Payload(*n);
  if (!data.ok()) return data.error();
  c.data = std::move(*data);
  return c;
}

core::Result<core::Bytes> Files::Thumb(const std::string& folder, const std::string& rel, int64_t side) {
  core::Json req = At("thumb", folder, rel);
  // A side of zero or less omits len from the request.
  if (side > 0) req["len"] = side;
  auto r = Call(req);
  if (!r.ok()) return r.error();
  auto n = ReplyCount(*r, "n");
  if (!n.ok()) return Break(n.error());
  // A thumbnail reply must announce some bytes, so zero is out of protocol.
  if (*n == 0) return Break(core::Error::Wrap("odpowiedź komputera: pusta miniatura", kBadReply));
  return Payload(*n);
}

core::Result<std::vector<filesrv::Entry>> Files::Search(const std::string& query) {
  core::Json req = Request("search");
  req["query"] = query;
  return Entries(req);
}

core::Result<std::map<std::string, int64_t>> Files::Counts() {
  auto r = Call(Request("counts"));
  if (!r.ok()) return r.error();
  auto counts = ReplyCounts(*r);
  if (!counts.ok()) return Break(counts.error());
  return counts;
}

core::Result<std::vector<filesrv::Entry>> Files::Category(const std::string& cat, int64_t offset, int64_t limit) {
  core::Json req = Request("cat");
  req["cat"] = cat;
  // Offset and limit are sent only when positive, so 0 leaves them out of the request.
  if (offset > 0) req["offset"] = offset;
  if (limit > 0) req["len"] = limit;
  return Entries(req);
}

core::Result<filesrv::Entry> Files::Rename(const std::string& folder, const std::string& rel,
                                           const std::string& newName) {
  core::Json req = At("rename", folder, rel);
  req["name"] = newName;
  auto r = Call(req);
  if (!r.ok()) return r.error();
  auto e = ReplyEntry(*r);
  if (!e.ok()) return Break(e.error());
  return e;
}

core::Error Files::Delete(const std::string& folder, const std::string& rel) {
  auto r = Call(At("delete", folder, rel));
  // The reply's content is not needed; only its success or error is passed on.
  return r.ok() ? core::Error() : r.error();
}

core::Result<filesrv::Entry> Files::PutChunk(const std::string& folder, const std::string& dir, const std::string& name,
                                             int64_t offset, bool final, std::span<const uint8_t> data) {
  // The size is checked before anything is sent, so an oversize chunk fails locally and does not
  // break the connection.
  if (data.size() > static_cast<std::size_t>(kChunk)) return core::Error::New("pliki: kawałek ponad 256 KiB");
  core::Json req = At("put", folder, dir);
  req["name"] = name;
  req["offset"] = offset;
  // len tells the computer how many bytes the payload message after this request holds.
  req["len"] = data.size();
  req["final"] = final;
  auto r = Call(req, data);
  if (!r.ok()) return r.error();
  // Replies to non-final chunks are not parsed, and an empty Entry signals success.
  if (!final) return filesrv::Entry{};
  auto e = ReplyEntry(*r);
  if (!e.ok()) return Break(e.error());
  return e;
}

core::Result<Files::Got> Files::Get(const std::string& folder, const std::string& rel, const std::string& local,
                                    const Progress& progress) {
  // The remote size comes from stat before any bytes are read, and the download must end at
  // exactly that size.
  auto entry = Stat(folder, rel);
  if (!entry.ok()) return entry.error();
  if (entry->IsDir) return RefusalError("is_dir");
  const int64_t size = entry->Size;

  // There is no O_TRUNC, so an existing local file keeps its bytes for resuming. Mode 0644 applies
  // only when the file is created.
  platform::Fd fd(::open(local.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
  if (fd.get() < 0) return LocalError(local, "otwarcie", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return LocalError(local, "stat", errno);
  // Anything but a regular file is refused as a LocalFile error.
  if (!S_ISREG(st.st_mode)) return LocalError(local, "otwarcie", EINVAL);
  // The local size is the resume point. A 262149-byte local file for a 524305-byte remote one
  // continues at 262149 and needs two reads: 262144 bytes, then 12 with eof.
  Got got{*entry, static_cast<int64_t>(st.st_size)};
  // A local file longer than the remote one is emptied and downloaded from zero. One of equal size
  // resumes at its end, where a single read only confirms eof.
  if (got.resumedFrom > size) {
    if (::ftruncate(fd.get(), 0) != 0) return LocalError(local, "skracanie", errno);
    got.resumedFrom = 0;
  }

  int64_t offset = got.resumedFrom;
  if (progress) progress(offset, size);
  // Read to the computer's end of file, not to the size stat gave: a file that grew in
  // between must not pass as whole.
  for (;;) {
    auto c = Read(folder, rel, offset, kChunk);
    if (!c.ok()) return c.error();
    // WriteAt with no data writes nothing, so the final eof chunk may be empty.
    if (auto err = WriteAt(fd.get(), c->data, offset, local)) return err;
    offset += static_cast<int64_t>(c->data.size());
    if (progress && !c->data.empty()) progress(offset, size);
    if (c->eof) break;
    // A chunk with no bytes and no eof would make the loop ask for the same offset forever, so it
    // is treated as out of protocol.
    if (c->data.empty()) return Break(core::Error::Wrap("odpowiedź komputera: pusty kawałek przed końcem", kBadReply));
  }
  // The size is taken again after writing, so the check covers the whole local file, including
  // kept resumed bytes.
  if (::fstat(fd.get(), &st) != 0) return LocalError(local, "stat", errno);
  // The descriptor is closed here so that a failing close becomes an error of the download.
  if (::close(fd.release()) != 0) return LocalError(local, "zamknięcie", errno);
  // Both the offset reached and the local size must equal the stat size. For example, a 1000-byte
  // file that grows by 4 meanwhile ends at offset 1004 and fails.
  if (offset != size || st.st_size != size) {
    return core::Error::Wrap(fmt::format("{}: {} bajtów zamiast {}", rel, st.st_size, size), kChangedRemotely);
  }
  return got;
}

core::Result<filesrv::Entry> Files::Put(const std::string& folder, const std::string& dir, const std::string& local,
                                        const Progress& progress) {
  // The remote name is the last component of local. A path ending in a separator gives an empty
  // filename and is refused below.
  const std::string name = std::filesystem::path(local).filename().string();
  if (name.empty() || name == "." || name == "..") return LocalError(local, "nazwa", EINVAL);
  platform::Fd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return LocalError(local, "otwarcie", errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return LocalError(local, "stat", errno);
  // Directories are reported as EISDIR and other non-regular files as EINVAL.
  if (!S_ISREG(st.st_mode)) return LocalError(local, "otwarcie", S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  const int64_t size = st.st_size;

  // The buffer holds one chunk at most and is smaller for small files; an empty file gets a
  // zero-size buffer.
  core::Bytes buf(static_cast<std::size_t>(std::min(size, kChunk)));
  int64_t offset = 0;
  if (progress) progress(0, size);
  for (;;) {
    // Each chunk is the rest of the file capped at kChunk. For an empty file, want is 0 and one
    // empty final chunk is still sent, so the remote file gets created.
    const auto want = static_cast<std::size_t>(std::min(size - offset, kChunk));
    auto n = ReadFull(fd.get(), {buf.data(), want}, local);
    if (!n.ok()) return n.error();
    // Fewer bytes than stat reported means the file shrank during the upload.
    if (*n != want) return LocalError(local, "odczyt (plik się skrócił)", EIO);
    // Final is decided from the stat size. With 2*kChunk bytes, the second chunk ends exactly at
    // size and is final, so two requests suffice and no empty trailing chunk is sent.
    const bool final = offset + static_cast<int64_t>(want) >= size;
    auto e = PutChunk(folder, dir, name, offset, final, {buf.data(), want});
    if (!e.ok()) return e.error();
    offset += static_cast<int64_t>(want);
    if (progress && want > 0) progress(offset, size);
    // Only the final chunk's reply holds the entry returned to the caller.
    if (final) return e;
  }
}

}  // namespace qmh::phone
