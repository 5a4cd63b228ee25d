/*
 * Supplies the node and organisation ids kept in the config table, creating a UUID v4 when none is
 * stored. Both public functions share one helper and differ only in their SQL and log text. A
 * non-empty stored value is returned before anything is written.
 */
#include "peer_sync/node_identity.h"

#include "platform/log.h"
#include "util/uuid.h"

namespace zembra::peer_sync {
namespace {

std::string get_or_create(const db::DbPool& pool, const char* select_sql, const char* insert_sql,
                          const char* replace_empty_sql, const char* log_text) {
  bool read_failed = false;
  if (auto v = pool.query_value(select_sql); v) {
    if (*v && !(*v)->is_null()) {
      std::string stored = (*v)->as_text();
      if (!stored.empty()) return stored;
    }
  } else {
    // A failed read does not show that the value is empty, so the replacing update is skipped; the
    // insert still runs, since its DO NOTHING leaves an existing row alone.
    read_failed = true;
  }
  std::string fresh = util::uuid_v4();
  (void)pool.execute(insert_sql, {fresh});
  // A stored empty value would make every start invent another id: replace it (only when it is empty).
  if (!read_failed) (void)pool.execute(replace_empty_sql, {fresh});
  // The format string arrives as a parameter, so fmt::runtime is needed in place of compile-time
  // checking.
  log::info("peer_sync", fmt::runtime(log_text), fresh);
  return fresh;
}

}  // namespace

std::string get_or_create_node_id(const db::DbPool& pool) {
  return get_or_create(pool, "SELECT value FROM config WHERE key = 'node_id' LIMIT 1",
                       "INSERT INTO config (key, value) VALUES ('node_id', ?1)\n         ON CONFLICT(key) DO NOTHING",
                       "UPDATE config SET value = ?1 WHERE key = 'node_id' AND (value IS NULL OR value = '')",
                       "[peer_sync] Generated new stable node_id: {}");
}

std::string get_or_create_org_id(const db::DbPool& pool) {
  return get_or_create(pool, "SELECT value FROM config WHERE key = 'org_id' LIMIT 1",
                       "INSERT INTO config (key, value) VALUES ('org_id', ?1)\n         ON CONFLICT(key) DO NOTHING",
                       "UPDATE config SET value = ?1 WHERE key = 'org_id' AND (value IS NULL OR value = '')",
                       "[peer_sync] Generated new org_id: {}");
}

}  // namespace zembra::peer_sync
