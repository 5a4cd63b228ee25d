/*
 * Creates, edits, deletes, activates and lists overlays in the overlays table. Arguments are
 * checked before the database is touched, and database errors are passed on unchanged. Creation
 * never makes an overlay active; that is left to overlay_activate, which clears the old flag and
 * sets the new one in one transaction. For the reply, overlay_list reads the rows and
 * overlay_list_reply joins them into JSON.
 */
#include "overlays/commands.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/row_statement.h"
#include "overlays/overlays.h"
#include "records/record.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace zembra::overlays {
namespace {

// The tool gate refuses every tool when the stored list is malformed, so such a list is stopped
// here. "[]" passes, and so does ["a","b"], but ["a",1] does not.
bool is_array_of_strings(const std::string& text) {
  auto v = records::from_json<nlohmann::json>(text);
  if (!v || !v->is_array()) return false;
  for (const auto& e : *v)
    if (!e.is_string()) return false;
  return true;
}

bool is_object(const std::string& text) {
  auto v = records::from_json<nlohmann::json>(text);
  return v && v->is_object();
}

std::string not_found(const std::string& id) { return fmt::format("NOT_FOUND: Overlay '{}' does not exist.", id); }

}  // namespace

Result<std::string> overlay_create(const db::DbPool& pool, const CreateOverlay& args) {
  // An absent list skips the check and is stored as NULL, which the gate reads as every tool
  // allowed; "[]" is stored as text and permits none.
  if (args.allowed_tools && !is_array_of_strings(*args.allowed_tools))
    return fail("allowed_tools must be a JSON array of tool ID strings.");
  if (args.rag_weight_bias && !is_object(*args.rag_weight_bias))
    return fail("rag_weight_bias must be a JSON object mapping extensions to weights.");
  // Trimming serves only this test; name and prompt are stored with their white space.
  if (utf8::trim(args.name).empty() || utf8::trim(args.system_prompt).empty())
    return fail("Name and system prompt are required.");
  std::string id = args.id ? *args.id : util::uuid_v4();
  // A given id that already exists turns the insert into an edit. is_active and created_at are
  // left out of the update list, so an edited overlay stays active if it was and keeps its place
  // in the list.
  auto r = pool.execute(
      "INSERT INTO overlays (id, name, system_prompt, temperature, allowed_tools, rag_weight_bias, is_active)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, FALSE)\n"
      "         ON CONFLICT(id) DO UPDATE SET\n"
      "           name            = excluded.name,\n"
      "           system_prompt   = excluded.system_prompt,\n"
      "           temperature     = excluded.temperature,\n"
      "           allowed_tools   = excluded.allowed_tools,\n"
      "           rag_weight_bias = excluded.rag_weight_bias,\n"
      "           updated_at      = CURRENT_TIMESTAMP",
      {id, args.name, args.system_prompt, args.temperature, args.allowed_tools, args.rag_weight_bias});
  if (!r) return std::unexpected(r.error());
  return id;
}

Result<void> overlay_update(const db::DbPool& pool, const std::string& id, const std::string& system_prompt) {
  auto n = pool.execute("UPDATE overlays SET system_prompt = ?1, updated_at = CURRENT_TIMESTAMP WHERE id = ?2",
                        {system_prompt, id});
  if (!n) return std::unexpected(n.error());
  // An UPDATE that matches no row is not a database error, so the row count is what reveals an
  // unknown id.
  if (*n == 0) return fail(not_found(id));
  return {};
}

Result<void> overlay_delete(const db::DbPool& pool, const std::string& id) {
  // The count is ignored: deleting an id that does not exist succeeds, so a repeated delete is
  // harmless.
  auto n = pool.execute("DELETE FROM overlays WHERE id = ?1", {id});
  if (!n) return std::unexpected(n.error());
  return {};
}

Result<void> overlay_activate(const db::DbPool& pool, const std::string& id) {
  // A transaction belongs to one connection, so both updates must run on this one and not through
  // pool.execute.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  // One write transaction: two activations never interleave their statements.
  auto tx = db::Transaction::begin(**conn, true);
  if (!tx) return std::unexpected(tx.error());
  // Clearing comes first, since it touches every row; in the other order it would also wipe the
  // flag just set.
  if (auto r = (*conn)->execute("UPDATE overlays SET is_active = FALSE"); !r) return std::unexpected(r.error());
  auto n = (*conn)->execute("UPDATE overlays SET is_active = TRUE, updated_at = CURRENT_TIMESTAMP WHERE id = ?1", {id});
  if (!n) return std::unexpected(n.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  if (*n == 0) return fail(not_found(id));
  return {};
}

Result<std::vector<records::Overlay>> overlay_list(const db::DbPool& pool) {
  // Declared before the statement and therefore destroyed after it, so the connection outlives the
  // statement prepared on it.
  auto conn = pool.acquire();
  if (!conn) return std::unexpected(conn.error());
  auto st = db::RowStatement::prepare(
      **conn,
      "SELECT id, name, system_prompt, is_active, temperature, allowed_tools, rag_weight_bias\n"
      "         FROM overlays ORDER BY created_at ASC, rowid ASC");  // same-second rows in creation order
  if (!st) return std::unexpected(st.error());
  return overlays_from_rows(st->get());
}

std::string overlay_list_reply(const std::vector<records::Overlay>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The comma goes before each element but the first, so an empty list gives "[]" and two give
    // "[a,b]".
    if (i) out += ',';
    out += records::to_json(list[i]);
  }
  return out + "]";
}

}  // namespace zembra::overlays
