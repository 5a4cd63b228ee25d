#pragma once
// This node's stable id and the organisation id, kept in the config table, and the managed PeerSyncState.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "records/sync_peer.h"
#include "util/result.h"

namespace zembra::peer_sync {

// The stored `node_id` when it is present and not empty; otherwise a new version-4 UUID, stored with
// "... ON CONFLICT(key) DO NOTHING" and then read back, so two first calls at once both return the one
// id that got stored. An existing non-empty value is never overwritten; an empty stored value is
// replaced by the new id. Never fails: when the database cannot be read or written, a fresh id that
// is not stored is returned.
std::string get_or_create_node_id(const db::DbPool& pool);
// The same for `org_id`, except that a new organisation id is util::org_key::generate_org_id's (128 random
// bits). A stored id is returned as it is, even one that breaks util::org_key::check_org_id (set by an
// older build): org_id_problem says so.
std::string get_or_create_org_id(const db::DbPool& pool);

// What is wrong with the organisation id `org_id` that this device holds, in words for the log and the sync
// page, or nothing when it meets the rule.
std::optional<std::string> org_id_problem(std::string_view org_id);

// The same routine for `node_id`, but a failed read or write is reported as the database's own message
// instead of being covered by an id that was never stored.
Result<std::string> read_or_create_node_id(const db::DbPool& pool);

// The installation a database belongs to, as recorded beside its node id (config `node_installation`): a
// digest of the machine's id and the data folder, so neither is stored as it is.
std::string installation_digest(std::string_view machine_id, std::string_view data_folder);

// Run at start, before the node id is read for the run: binds the node id to the installation. The first
// start (and the first one with this rule) records it. A database that finds itself on another
// installation is a copy (a data folder copied to a second computer or beside the first, an archive
// unpacked there) while the original may still run under the same id: it takes a new node id for its new
// work, keeps the documents of the old id as they are, deletes nothing and says so in the log. When the
// program's own restore put the database here (`restored`), this installation carries the id on. Returns
// the node id the run uses.
Result<std::string> bind_node_to_installation(const db::DbPool& pool, const std::string& installation, bool restored);

// A lock-protected value, shared on its own (a task may hold one field alone).
template <class T>
class Guarded {
 public:
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    value_ = std::move(v);
  }
  // Runs `f` on the value under the lock (one nesting is allowed: the lock of `last_sync_at` is taken
  // before that of `status`, never the other way round).
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// The sync status and peers are filled by the sync service; until it runs they keep their initial values
// (disabled, no peers).
struct PeerSyncState {
  std::string node_id;                                      // fixed for the run
  std::shared_ptr<Guarded<std::optional<std::string>>> org_id = std::make_shared<Guarded<std::optional<std::string>>>();
  std::shared_ptr<Guarded<records::PeerSyncStatus>> status = std::make_shared<Guarded<records::PeerSyncStatus>>();
  // node id -> peer
  std::shared_ptr<Guarded<std::map<std::string, records::SyncPeer>>> peers =
      std::make_shared<Guarded<std::map<std::string, records::SyncPeer>>>();
  std::shared_ptr<Guarded<std::optional<std::int64_t>>> last_sync_at =
      std::make_shared<Guarded<std::optional<std::int64_t>>>();
  // True while a sync listener started by the activation runs (a second unlock starts none beside it).
  std::shared_ptr<std::atomic<bool>> listener_running = std::make_shared<std::atomic<bool>>(false);
  // Set when sync starts with an organisation id that breaks the rule (org_id_problem): the sync status
  // carries it as "org_id_problem".
  std::shared_ptr<Guarded<std::optional<std::string>>> org_id_problem =
      std::make_shared<Guarded<std::optional<std::string>>>();
  // Set while the sync listener could not open its port (a sentence the sync status gives as a reason for
  // being alone); cleared once a listener listens.
  std::shared_ptr<Guarded<std::optional<std::string>>> listener_problem =
      std::make_shared<Guarded<std::optional<std::string>>>();
};

}  // namespace zembra::peer_sync
