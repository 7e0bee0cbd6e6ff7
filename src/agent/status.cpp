/*
 * Encodes the tray's status snapshot and its parts as OrderedJson objects, with keys in a fixed
 * order.
 */
#include "agent/status.h"

namespace qmh::agent {

using core::ObjectWriter;
using core::OrderedJson;

// Every member is always written, including a zero last_seen for a phone never seen.
void to_json(OrderedJson& j, const PhoneView& v) {
  j = ObjectWriter()
          .field("id", v.id)
          .field("name", v.name)
          .field("online", v.online)
          .field("added_at", v.added_at)
          .field("last_seen", v.last_seen)
          .take();
}

// scanned is always present, while phone_name appears only once it is non-empty.
void to_json(OrderedJson& j, const PairingView& v) {
  j = ObjectWriter()
          .field("qr", v.qr)
          .field("expires_at", v.expires_at)
          .field("scanned", v.scanned)
          .field("phone_name", v.phone_name, true)
          .take();
}

// Empty lists are written as explicit arrays, so folders, phones and history are always arrays for
// the reader.
void to_json(OrderedJson& j, const Status& s) {
  ObjectWriter w;
  w.field("phase", s.phase)
      .field("online", s.online)
      .field("lang", s.lang)
      .field("pending_email", s.pending_email, true)
      .field("email", s.email, true)
      .field("first_name", s.first_name, true)
      .field("last_name", s.last_name, true)
      .field("pc_name", s.pc_name, true)
      .field("owner_sid", s.owner_sid, true)
      .field("folders", s.folders.empty() ? OrderedJson::array() : OrderedJson(s.folders))
      .field("phones", s.phones.empty() ? OrderedJson::array() : OrderedJson(s.phones));
  // With no pairing in progress the key is absent entirely, unlike folder_files, which is written
  // as null.
  if (s.pairing) w.field("pairing", *s.pairing);
  w.field("history", s.history.empty() ? OrderedJson::array() : OrderedJson(s.history))
      .field("index", s.index);
  // Converts the std::map to an object. Its keys come out in the map's sorted order, and an empty
  // map gives {}.
  if (s.folder_files) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [id, n] : *s.folder_files) m[id] = n;
    w.field("folder_files", m);
  } else {
    // Null here is distinct from {}: it means the counts are unknown, not that there are zero
    // folders.
    w.field("folder_files", nullptr);
  }
  w.field("allow_delete", s.allow_delete).field("allow_rename", s.allow_rename).field("allow_upload", s.allow_upload);
  j = w.take();
}

}  // namespace qmh::agent
