// Parameter records of the local socket's methods, and their decoder.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/uuid.h"

namespace qmh::agent {

extern const core::Error kBadParams;  // "bad params"

struct RegisterParams {
  std::string first, last, email, password, password2;
  void read(core::ObjectReader& r) {
    r.field("first", first).field("last", last).field("email", email).field("password", password).field("password2", password2);
  }
};
struct VerifyParams {
  std::string code, password;
  void read(core::ObjectReader& r) { r.field("code", code).field("password", password); }
};
struct LoginParams {
  std::string email, password;
  void read(core::ObjectReader& r) { r.field("email", email).field("password", password); }
};
struct ResetRequestParams {
  std::string email;
  void read(core::ObjectReader& r) { r.field("email", email); }
};
struct ResetConfirmParams {
  std::string email, code, password, password2;
  void read(core::ObjectReader& r) {
    r.field("email", email).field("code", code).field("password", password).field("password2", password2);
  }
};
struct SetupComputerParams {
  std::string name, password;
  void read(core::ObjectReader& r) { r.field("name", name).field("password", password); }
};
struct RenameParams {
  std::string name;
  void read(core::ObjectReader& r) { r.field("name", name); }
};
struct SetLanguageParams {
  std::string lang;
  void read(core::ObjectReader& r) { r.field("lang", lang); }
};
struct FolderSpec {
  std::string path;
  bool read_only = false;
};
// Reads one entry of a folder list for SetFoldersParams::folders; unlike the read methods it
// reports failure by throwing.
void from_json(const core::Json& j, FolderSpec& f);
struct SetFoldersParams {
  std::vector<FolderSpec> folders;
  void read(core::ObjectReader& r) { r.field("folders", folders); }
};
struct SetPermissionsParams {
  // The JSON member "delete" lands in del because delete is a C++ keyword.
  bool del = false, rename = false, upload = false;
  void read(core::ObjectReader& r) { r.field("delete", del).field("rename", rename).field("upload", upload); }
};
struct RemovePhoneParams {
  core::UUID id;
  bool blocked = false;
  void read(core::ObjectReader& r) { r.field("id", id).field("blocked", blocked); }
};
struct SearchParams {
  std::string q;
  // Stays 0 when the params are absent or null, as the zero record of params() gives.
  int64_t limit = 0;
  void read(core::ObjectReader& r) { r.field("q", q).field("limit", limit); }
};
struct ListParams {
  std::string cat, folder;
  // Both stay 0 for absent or null params, since params() starts from a value-initialised record.
  int64_t offset = 0, limit = 0;
  void read(core::ObjectReader& r) { r.field("cat", cat).field("folder", folder).field("offset", offset).field("limit", limit); }
};
struct TrashDoneParams {
  std::string path;
  void read(core::ObjectReader& r) { r.field("path", path); }
};

// Absent params (or null) give the zero record; anything that is not an object of the
// right member types is kBadParams.
template <class P>
core::Result<P> params(const core::RawJSON& raw) {
  // Value-initialised, so every member not named by the JSON keeps its default, and absent params
  // return exactly this record.
  P p{};
  // No params member at all gives the zero record rather than an error.
  if (raw.empty()) return p;
  auto j = core::ParseJson(raw.text);
  if (!j.ok()) return kBadParams;
  // An explicit JSON null is treated like absent params.
  if (j->is_null()) return p;
  if (!j->is_object()) return kBadParams;
  core::ObjectReader r(*j);
  // Each read method chains field calls, and a failing member leaves its error in r.
  p.read(r);
  // Any member error becomes kBadParams; the reader's own text is not passed on.
  if (!r.error().ok()) return kBadParams;
  return p;
}

}  // namespace qmh::agent
