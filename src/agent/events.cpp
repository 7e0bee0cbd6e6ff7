/*
 * Serializes each event payload into an ordered JSON object for subscribers, one to_json overload
 * per type, picked up by the JSON library through argument lookup. Keys appear in the order
 * written here.
 */
#include "agent/events.h"

namespace qmh::agent {

using core::ObjectWriter;
using core::OrderedJson;

void to_json(OrderedJson& j, const IndexProgress& p) {
  // The true flag leaves folder out when it is empty, so an end report looks like
  // {"running":false,"scanned":50}.
  j = ObjectWriter().field("running", p.running).field("folder", p.folder, true).field("scanned", p.scanned).take();
}

void to_json(OrderedJson& j, const IncomingEvent& e) {
  j = ObjectWriter()
          .field("id", e.id)
          .field("name", e.name)
          .field("ip", e.ip)
          .field("at", e.at)
          .field("lang", e.lang)
          .take();
}

void to_json(OrderedJson& j, const PhoneNameEvent& e) { j = ObjectWriter().field("name", e.name).take(); }

void to_json(OrderedJson& j, const PairLockedEvent& e) {
  j = ObjectWriter().field("name", e.name).field("retry_after", e.retry_after).take();
}

void to_json(OrderedJson& j, const PairedEvent& e) {
  j = ObjectWriter().field("id", e.id).field("name", e.name).take();
}

void to_json(OrderedJson& j, const NeedAccessEvent& e) { j = ObjectWriter().field("path", e.path).take(); }

}  // namespace qmh::agent
