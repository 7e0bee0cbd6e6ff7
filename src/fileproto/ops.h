// The request handlers behind Serve; package-internal.
#pragma once

#include "core/base64.h"
#include "core/error.h"
#include "fileproto/serve.h"

namespace qmh::fileproto {

// Each returns only an error that must end the request loop.
core::Error serveRead(Transport& t, const filesrv::Server& server, const Request& req, core::Bytes& scratch);
core::Error servePut(Transport& t, const filesrv::Server& server, const Catalog& cat, const Request& req);
core::Error serveList(Transport& t, const filesrv::Server& server, const Request& req);

Response serveRename(const filesrv::Server& server, const Catalog& cat, const Request& req);
Response serveDelete(const filesrv::Server& server, const Catalog& cat, const Request& req);

// The chunk size of a "read": `len` when within 1..kMaxChunk, else kMaxChunk.
std::size_t readChunkSize(int64_t len);

}  // namespace qmh::fileproto
