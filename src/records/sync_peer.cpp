/*
 * Turns peers and the sync status into JSON text. The functions that build a whole text each own a
 * string that a JsonWriter appends to, so the order of calls is the order of the output, and every
 * key must be followed by its one value. The org-id problem is instead spliced into a finished
 * status text.
 */
#include "records/sync_peer.h"

#include "records/json_writer.h"

namespace zembra::records {
namespace {

// Joins the call operators of several lambdas into one overload set, from which std::visit picks
// by the alternative's type. A new PeerSyncStatus alternative without a matching lambda fails to
// compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Writes one complete object at the writer's current position, so it serves both as a whole text
// and as an array element. Absent optionals become null, which gives every peer the same seven
// keys.
void write_peer(JsonWriter& w, const SyncPeer& p) {
  w.begin_object();
  w.key("node_id");
  w.string(p.node_id);
  w.key("org_id");
  w.string(p.org_id);
  w.key("display_name");
  if (p.display_name) w.string(*p.display_name); else w.null();
  w.key("host_addr");
  if (p.host_addr) w.string(*p.host_addr); else w.null();
  w.key("port");
  if (p.port) w.integer(*p.port); else w.null();
  w.key("last_seen_at");
  w.integer(p.last_seen_at);
  w.key("is_self");
  w.boolean(p.is_self);
  w.end_object();
}

}  // namespace

std::string status_json(const PeerSyncStatus& status) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("status");
  // The key "status" is already written and awaits its value, so each lambda must write its status
  // text before any key of its own.
  std::visit(Overloaded{
                 [&](const SyncDisabled&) { w.string("disabled"); },
                 [&](const SyncInitialising&) { w.string("initialising"); },
                 [&](const SyncAlone& s) {
                   w.string("alone");
                   w.key("node_id");
                   w.string(s.node_id);
                   if (!s.reason.empty()) {
                     w.key("reason");
                     w.string(s.reason);
                   }
                 },
                 [&](const SyncSynced& s) {
                   w.string("synced");
                   w.key("node_id");
                   w.string(s.node_id);
                   w.key("peer_count");
                   w.unsigned_integer(s.peer_count);
                   w.key("last_sync_at");
                   if (s.last_sync_at) w.integer(*s.last_sync_at); else w.null();
                 },
                 [&](const SyncError& s) {
                   w.string("error");
                   w.key("node_id");
                   w.string(s.node_id);
                   w.key("reason");
                   w.string(s.reason);
                 },
             },
             status);
  w.end_object();
  return out;
}

std::string with_org_id_problem(std::string status_json, const std::optional<std::string>& problem) {
  // The ends_with test also turns away an empty text, so size() - 1 below cannot wrap around.
  if (!problem || !status_json.ends_with('}')) return status_json;
  std::string tail;
  JsonWriter w(tail);
  w.string(*problem);
  // Goes in just before the closing brace: {"status":"disabled"} with problem x becomes
  // {"status":"disabled","org_id_problem":"x"}. The leading comma relies on the object already
  // having a member, as every text from status_json does.
  status_json.insert(status_json.size() - 1, ",\"org_id_problem\":" + tail);
  return status_json;
}

std::string peer_json(const SyncPeer& peer) {
  std::string out;
  JsonWriter w(out);
  write_peer(w, peer);
  return out;
}

std::string peers_json(const std::vector<SyncPeer>& peers) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (const auto& p : peers) write_peer(w, p);
  w.end_array();
  return out;
}

}  // namespace zembra::records
