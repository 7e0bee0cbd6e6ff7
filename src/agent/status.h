// The snapshot the tray asks for: setup phase, account, folders, phones, history and
// index progress.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/events.h"
#include "agent/state.h"

namespace qmh::agent {

struct PhoneView {
  UUID id;
  std::string name;
  bool online = false;
  Time added_at;
  Time last_seen;
};

struct PairingView {
  std::string qr;
  Time expires_at;
  bool scanned = false;
  std::string phone_name;  // left out when empty
};

struct Status {
  std::string phase;
  bool online = false;
  std::string lang;
  std::string pending_email;
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string pc_name;
  std::string owner_sid;
  std::vector<Folder> folders;
  std::vector<PhoneView> phones;
  std::optional<PairingView> pairing;
  std::vector<History> history;
  IndexProgress index;
  // Files per shared folder; none when the index could not be asked (written as null).
  std::optional<std::map<std::string, int64_t>> folder_files;
  bool allow_delete = false;
  bool allow_rename = false;
  bool allow_upload = false;
};

void to_json(core::OrderedJson& j, const PhoneView& v);
void to_json(core::OrderedJson& j, const PairingView& v);
void to_json(core::OrderedJson& j, const Status& s);

}  // namespace qmh::agent
