/*
 * Keeps the node id and the organisation id as rows of the config table, creating each on first
 * use, and ties the node id to the installation the database sits on. Both ids share one read,
 * create and read-back routine, driven by a small record of SQL texts and a generator. The checked
 * variant reports database errors, while the plain getters fall back to an unsaved id. Binding
 * compares a stored digest with the current one and either keeps the node id or replaces it, so it
 * has to run before other code takes the node id for the run.
 */
#include "node/node_identity.h"

#include <fmt/format.h>

#include "platform/log.h"
#include "util/blake3.h"
#include "util/org_key.h"
#include "util/uuid.h"

namespace zembra::peer_sync {
namespace {

// What differs between the two ids, so that one routine serves both. `log_text` is a runtime
// format string that is given the new id as its argument; a text without a placeholder leaves the
// id out of the log.
struct Key {
  const char* select_sql;
  const char* insert_sql;
  const char* replace_empty_sql;
  const char* log_text;
  std::string (*generate)();
};

const Key kNodeId{"SELECT value FROM config WHERE key = 'node_id' LIMIT 1",
                  "INSERT INTO config (key, value) VALUES ('node_id', ?1)\n         ON CONFLICT(key) DO NOTHING",
                  "UPDATE config SET value = ?1 WHERE key = 'node_id' AND (value IS NULL OR value = '')",
                  "[peer_sync] Generated new stable node_id: {}", util::uuid_v4};
const Key kOrgId{"SELECT value FROM config WHERE key = 'org_id' LIMIT 1",
                 "INSERT INTO config (key, value) VALUES ('org_id', ?1)\n         ON CONFLICT(key) DO NOTHING",
                 "UPDATE config SET value = ?1 WHERE key = 'org_id' AND (value IS NULL OR value = '')",
                 "[peer_sync] Generated a new org_id",  // the organisation's secret: never logged
                 util::org_key::generate_org_id};

// The stored value, or the empty text when there is none (or it is NULL).
Result<std::string> read_stored(const db::DbPool& pool, const Key& key) {
  auto v = pool.query_value(key.select_sql);
  if (!v) return std::unexpected(v.error());
  if (!*v || (*v)->is_null()) return std::string();
  return (*v)->as_text();
}

// Read, else create and store, then read back what is stored: when two callers create at once, the
// insert of the second does nothing and both return the value of the first.
Result<std::string> get_or_create_checked(const db::DbPool& pool, const Key& key) {
  auto stored = read_stored(pool, key);
  if (!stored) return stored;
  // The usual path: an id that exists is returned without any write.
  if (!stored->empty()) return stored;
  // One candidate goes into both statements and at most one of them stores it. With no row the
  // insert does and the update then finds nothing empty; with a row holding '' the insert does
  // nothing and the update fills it.
  const std::string fresh = key.generate();
  if (auto r = pool.execute(key.insert_sql, {fresh}); !r) return std::unexpected(r.error());
  // A stored empty value would make every start invent another id: replace it (only when it is empty).
  if (auto r = pool.execute(key.replace_empty_sql, {fresh}); !r) return std::unexpected(r.error());
  auto back = read_stored(pool, key);
  if (!back) return back;
  if (back->empty()) return fail("the id could not be stored");
  // Only the caller whose candidate was stored logs it; one that lost the race returns the other's
  // id silently.
  if (*back == fresh) log::info("peer_sync", fmt::runtime(key.log_text), fresh);
  return back;
}

// Covers any failure with a fresh id, so two calls during a database outage can return different
// ids. Callers that need a lasting id use the checked routine.
std::string get_or_create(const db::DbPool& pool, const Key& key) {
  if (auto id = get_or_create_checked(pool, key)) return *id;
  // The database cannot be read or written: an id for this call, stored only if the insert still works.
  std::string fresh = key.generate();
  (void)pool.execute(key.insert_sql, {fresh});
  log::info("peer_sync", fmt::runtime(key.log_text), fresh);
  return fresh;
}

}  // namespace

// The line breaks keep the parts apart: without them "ab" with "c" and "a" with "bc" would give
// the same digest. Changing any part of this text changes every digest, and existing databases
// would then look as if they had moved.
std::string installation_digest(std::string_view machine_id, std::string_view data_folder) {
  return util::blake3_hex(std::string("zembra installation v1\n") + std::string(machine_id) + "\n" + std::string(data_folder));
}

Result<std::string> bind_node_to_installation(const db::DbPool& pool, const std::string& installation, bool restored) {
  // Kept apart from `node` because the later decision needs to know whether an id existed before
  // this call.
  auto had = read_stored(pool, kNodeId);
  if (!had) return had;
  auto node = had->empty() ? get_or_create_checked(pool, kNodeId) : had;
  if (!node) return node;
  auto bound = pool.query_value("SELECT value FROM config WHERE key = 'node_installation'");
  if (!bound) return std::unexpected(bound.error());
  const std::string recorded = *bound && !(*bound)->is_null() ? (*bound)->as_text() : std::string();
  // Overwrites an earlier digest, unlike the id insert, which leaves an existing row alone.
  auto record = [&]() -> Result<void> {
    auto r = pool.execute(
        "INSERT INTO config (key, value) VALUES ('node_installation', ?1) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
        {installation});
    if (!r) return std::unexpected(r.error());
    return {};
  };
  if (recorded == installation) return node;
  // The id stays when no digest was recorded yet, when the id was only created just now, or when a
  // restore put the database here. For example, recorded "A", current "B" and `restored` false
  // with an existing id falls through to a new id; with `restored` true, "B" is recorded and the
  // id is kept.
  if (recorded.empty() || had->empty() || restored) {
    if (auto r = record(); !r) return std::unexpected(r.error());
    if (!recorded.empty())
      log::info("peer_sync", "[peer_sync] Restored on another installation: node id {} carries on here", *node);
    return node;
  }
  const std::string fresh = util::uuid_v4();
  // The id changes before the digest is recorded. If the second write fails, the next start still
  // sees a mismatch and takes another id; in the reverse order a failure would leave the copy
  // bound here under the original's id.
  if (auto r = pool.execute("UPDATE config SET value = ?1 WHERE key = 'node_id'", {fresh}); !r)
    return std::unexpected(r.error());
  if (auto r = record(); !r) return std::unexpected(r.error());
  log::warn("peer_sync",
            "[peer_sync] This database was made on another installation (its data folder was copied here): new work "
            "here goes under the new node id {}; the documents of node id {} stay as they are and nothing is deleted",
            fresh, *node);
  return fresh;
}

std::string get_or_create_node_id(const db::DbPool& pool) { return get_or_create(pool, kNodeId); }

std::string get_or_create_org_id(const db::DbPool& pool) { return get_or_create(pool, kOrgId); }

// The returned text quotes the rule and not the id, so the secret does not reach the log or the
// sync page through it.
std::optional<std::string> org_id_problem(std::string_view org_id) {
  auto ok = util::org_key::check_org_id(org_id);
  if (ok) return std::nullopt;
  return fmt::format(
      "The organisation id of this device is weak: {}. Anyone on the network can guess it and then read and change "
      "what the devices of the organisation exchange. Set a new one with config_set org_id (the same on every "
      "device of the organisation).",
      util::org_key::kOrgIdRule);
}

Result<std::string> read_or_create_node_id(const db::DbPool& pool) { return get_or_create_checked(pool, kNodeId); }

}  // namespace zembra::peer_sync
