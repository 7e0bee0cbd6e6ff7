// The phone's file interface: requests answered one after another over a Transport,
// every path resolved and vetted by the file server.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "fileproto/request.h"
#include "fileproto/response.h"
#include "fileproto/transport.h"
#include "filesrv/server.h"

namespace qmh::fileproto {

// The owner's switches for changes from phones, read afresh for every change request.
struct Perms {
  bool Delete = false;
  bool Rename = false;
  bool Upload = false;
};

// "{Delete:false Rename:true Upload:false}", as the log lines write it.
std::string FormatPerms(const Perms& p);

// Hooks into the index and the agent; any of them may be absent.
struct Catalog {
  // `ctx` ends when the phone is gone (its session closed); kBadQuery refuses the query.
  std::function<core::Result<std::vector<filesrv::Entry>>(const core::Context& ctx, const std::string& query)> Search;
  std::function<core::Result<std::map<std::string, int64_t>>()> Counts;
  std::function<core::Result<std::vector<filesrv::Entry>>(const std::string& cat, int64_t offset, int64_t limit)> ByCat;
  std::function<fileproto::Perms()> Perms;
  // After a finished upload, a rename or a delete: the paths whose index rows may change.
  std::function<void(const std::string& folderID, const std::vector<std::string>& rels)> Changed;
  // After a delete: where the item went inside the trash.
  std::function<void(const std::string& folderID, const std::string& rel, const std::string& trashPath)> Trashed;
};

// Errors that end Serve without a response.
extern const core::Error kChunkTooLarge;  // "put" announced more than kMaxChunk bytes
extern const core::Error kBadChunk;       // "put" chunk of another length than announced

// From the Search hook: a query the index refuses (too long); answered "bad_request".
extern const core::Error kBadQuery;

// Largest "read" chunk, and the default when a request's len is out of range; also the
// largest "put" chunk.
inline constexpr int64_t kMaxChunk = 262144;

// Answers requests until the transport's Recv fails or a protocol violation ends the
// loop; returns that error. `catalog` may be null. The caller closes the transport.
core::Error Serve(Transport& t, const filesrv::Server& server, const Catalog* catalog);

// The protocol's code for an error of the file server; "error" for anything else.
std::string ErrCode(const core::Error& err);

enum class Change { Delete, Rename, Upload };
// The owner's switch for `which`; false without a catalog or its Perms hook.
bool Allowed(const Catalog* catalog, Change which);

// Encodes `r` and sends it as one message. A response larger than the transport's limit
// goes out as "too_big" instead, so the phone still gets its one answer.
core::Error Send(Transport& t, const Response& r);

// One "thumb" request; returns only a transport error.
core::Error ServeThumb(Transport& t, const filesrv::Server& server, const Request& req);

}  // namespace qmh::fileproto
