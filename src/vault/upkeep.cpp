/*
 * Queues documents whose vectors are incomplete for embedding, and moves connector documents
 * between devices. Rows of vault_documents leave as RemoteDocument records through sync_export and
 * are written by upsert_vault_document. Their times are text in the database but milliseconds in
 * the records, with datetime_millis and document_time_text converting in opposite directions.
 * merge_connector_documents_as_one merely registers a rule, which runs later, when replication has
 * two versions of a row to compare.
 */
#include "vault/upkeep.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "crsql/extension.h"
#include "sync/conflict.h"
#include "vault/node_id.h"

namespace zembra::vault {
namespace {

// The documents that need embedding: live, and with no chunk at all or some chunk without a vector (a run
// that ended before its last chunk).
constexpr const char* kNeedsEmbedding =
    "SELECT CAST(d.id AS TEXT) FROM documents d\n"
    "         WHERE d.is_deleted = FALSE\n"
    "           AND (NOT EXISTS (SELECT 1 FROM document_chunks c WHERE c.doc_id = d.id)\n"
    "             OR EXISTS (\n"
    "               SELECT 1 FROM document_chunks c\n"
    "               WHERE c.doc_id = d.id\n"
    "                 AND NOT EXISTS (SELECT 1 FROM vec_embeddings v WHERE v.document_chunk_id = c.id)\n"
    "             ))";

// `count` decimal digits at text[pos...]; nothing when they are not all digits.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Tested before any character is read, so callers may ask for positions past the end of a short
  // text.
  if (pos + count > text.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// A size as SQLite stores it (sizes beyond the signed range are clamped).
std::optional<std::int64_t> stored_size(const std::optional<std::uint64_t>& size) {
  // An unknown size stays NULL rather than becoming 0, which would claim an empty document.
  if (!size) return std::nullopt;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*size, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// Gives UTC text of fixed width, so sorting the texts also sorts the times. For 90061001 ms the
// day count is 1 and 3661001 ms remain, which gives "1970-01-02 01:01:01.001".
std::string document_time_text(std::uint64_t updated_at_ms) {
  // The last millisecond of year 9999: the text keeps its four-digit year.
  constexpr std::uint64_t kLatest = 253402300799999;
  const std::uint64_t ms = std::min(updated_at_ms, kLatest);
  // Calendar arithmetic in days: a nanosecond clock would overflow after year 2262.
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{static_cast<std::int64_t>(ms / 86'400'000)}}};
  const std::uint64_t in_day = ms % 86'400'000;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), in_day / 3'600'000,
                     in_day / 60'000 % 60, in_day / 1000 % 60, in_day % 1000);
}

// Revives finished or failed tasks first, then adds tasks for documents that have none waiting or
// running. The order matters: the revived tasks are PENDING by the time of the insert, so its NOT
// EXISTS skips their documents. The other way round, a document could get a new task and have its
// old one revived as well. The result counts tasks from both steps.
Result<std::uint64_t> reset_embeddings(const db::DbPool& pool) {
  auto revived = pool.execute(
      std::string("UPDATE task_queue\n"
                  "         SET status = 'PENDING', retry_count = 0, error_msg = NULL,\n"
                  "             dead_letter_reason = NULL, started_at = NULL\n"
                  "         WHERE task_type = 'EMBED_DOCUMENT'\n"
                  "           AND status IN ('DEAD_LETTER', 'FAILED', 'COMPLETED')\n"
                  "           AND payload IN (") +
      kNeedsEmbedding + ")");
  if (!revived) return std::unexpected(revived.error());
  // The payload holds the document's id as text, so ids are cast before they are compared with it.
  // The new task's own id is 16 random bytes written as 32 hex digits.
  auto added = pool.execute(
      "INSERT INTO task_queue (id, task_type, payload, status)\n"
      "         SELECT lower(hex(randomblob(16))), 'EMBED_DOCUMENT', CAST(d.id AS TEXT), 'PENDING'\n"
      "         FROM documents d\n"
      "         WHERE CAST(d.id AS TEXT) IN (" + std::string(kNeedsEmbedding) + ")\n"
      "           AND NOT EXISTS (\n"
      "             SELECT 1 FROM task_queue t\n"
      "             WHERE t.task_type = 'EMBED_DOCUMENT'\n"
      "               AND t.payload = CAST(d.id AS TEXT)\n"
      "               AND t.status IN ('PENDING', 'RUNNING')\n"
      "           )");
  if (!added) return std::unexpected(added.error());
  return static_cast<std::uint64_t>(*revived) + static_cast<std::uint64_t>(*added);
}

std::string serialize_remote_documents(const std::vector<RemoteDocument>& docs) { return records::to_json(docs); }

// Milliseconds since 1970 in UTC, or nothing when the text does not match the pattern exactly,
// trailing characters included. Times before 1970 come out negative; the callers here turn those,
// and unreadable ones, into 0.
std::optional<std::int64_t> datetime_millis(std::string_view t) {
  // YYYY-MM-DD[T ]hh:mm:ss[.fraction][Z|±hh:mm]
  auto year = digits(t, 0, 4), month = digits(t, 5, 2), day = digits(t, 8, 2);
  auto hour = digits(t, 11, 2), minute = digits(t, 14, 2), second = digits(t, 17, 2);
  // Must come before the separator checks: once all the fields are read, the text has at least 19
  // characters and the fixed indexes below exist.
  if (!year || !month || !day || !hour || !minute || !second || t.size() < 19) return std::nullopt;
  if (t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                           std::chrono::day(static_cast<unsigned>(*day))};
  // The calendar check refuses dates such as 30 February. Second 60 is let through for leap
  // seconds and counts as the first second of the next minute.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The weight runs 100, 10, 1 and then 0, so digits after the third add nothing: ".5" is 500 ms
    // and ".123456" is 123 ms. A dot with no digit after it is refused.
    int scale = 100;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') {
      millis += (t[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset_minutes = 0;
  if (pos == t.size()) {
    // No offset: the database's own datetimes, which are UTC.
  } else if ((t[pos] == 'Z' || t[pos] == 'z') && pos + 1 == t.size()) {
  } else if ((t[pos] == '+' || t[pos] == '-') && pos + 6 == t.size() && t[pos + 3] == ':') {
    auto oh = digits(t, pos + 1, 2), om = digits(t, pos + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    // "-05:30" becomes -330 minutes.
    offset_minutes = (*oh * 60 + *om) * (t[pos] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  const auto days = sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00, and
  // "1970-01-01T01:00:00+01:00" gives 0.
  const std::int64_t seconds =
      static_cast<std::int64_t>(days) * 86400 + *hour * 3600 + *minute * 60 + *second - offset_minutes * 60;
  return seconds * 1000 + millis;
}

// The check comes first, so a refused call reads no documents and does not create a node id. The
// export holds the whole table in memory, with full contents, latest update first.
Result<std::vector<RemoteDocument>> sync_export(const governor::Governor& governor, const db::DbPool& pool) {
  if (auto allowed = governor::check_tool_access(governor, "vault_sync"); !allowed) return std::unexpected(allowed.error());
  auto node_id = get_or_create_node_id(pool);
  if (!node_id) return std::unexpected(node_id.error());
  auto rows = pool.query(
      "SELECT source, external_id, title, content, size_bytes, hash_blake3, updated_at FROM vault_documents "
      "ORDER BY updated_at DESC");
  if (!rows) return std::unexpected(rows.error());
  std::vector<RemoteDocument> out;
  out.reserve(rows->size());
  for (const db::Row& r : *rows) {
    RemoteDocument d;
    // Each record names this device as its node; the row's indexed_by_node_id is not read.
    d.node_id = *node_id;
    d.source = r[0].as_text();
    d.external_id = r[1].as_text();
    // Source and external_id together identify a row, so the joined text names the same document
    // on both devices, for example "mail:42".
    d.entity_id = d.source + ":" + d.external_id;
    d.title = r[2].as_text();
    d.content = r[3].as_text();
    if (auto size = r[4].as_optional_int()) d.size_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(*size, 0));
    d.hash_blake3 = r[5].as_optional_text();
    d.updated_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(datetime_millis(r[6].as_text()).value_or(0), 0));
    out.push_back(std::move(d));
  }
  return out;
}

// Overwrites without comparing versions, so the caller must have decided that `doc` wins. On an
// existing row indexed_at keeps the time of the first insert, while updated_at takes the
// document's own time rather than the current one, so later merges compare when the versions
// changed, not when they arrived. The conflict clause relies on source and external_id being
// unique together.
Result<void> upsert_vault_document(const db::DbPool& pool, const RemoteDocument& doc) {
  auto r = pool.execute(
      "INSERT INTO vault_documents (source, external_id, title, content, size_bytes, hash_blake3, indexed_by_node_id, "
      "indexed_at, updated_at)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now'), ?8)\n"
      "ON CONFLICT(source, external_id) DO UPDATE SET title = excluded.title, content = excluded.content, "
      "size_bytes = excluded.size_bytes, hash_blake3 = excluded.hash_blake3, "
      "indexed_by_node_id = excluded.indexed_by_node_id, updated_at = excluded.updated_at",
      {doc.source, doc.external_id, doc.title, doc.content, stored_size(doc.size_bytes), doc.hash_blake3, doc.node_id,
       document_time_text(doc.updated_at_ms)});
  if (!r) return std::unexpected(r.error());
  return {};
}

void merge_connector_documents_as_one() {
  // In this order: title, content, size_bytes, hash_blake3, indexed_at, updated_at, indexed_by_node_id.
  auto entity = [](const std::vector<crsql::Cell>& v) {
    sync::SyncEntity e;
    // The cell's kind is tested before it is read: alternative 1 is the integer, 3 the text. A
    // cell of another kind, such as NULL, leaves the field at its default instead of making
    // std::get throw.
    if (v[2].v.index() == 1) e.size_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(std::get<1>(v[2].v), 0));
    if (v[3].v.index() == 3) e.hash_blake3 = std::get<3>(v[3].v);
    if (v[5].v.index() == 3)
      e.updated_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(datetime_millis(std::get<3>(v[5].v)).value_or(0), 0));
    if (v[6].v.index() == 3) e.node_id = std::get<3>(v[6].v);
    return e;
  };
  // The column list and the indexes in `entity` must change together, since cells arrive in the
  // order of this list. Judging the row as a whole keeps a title from one device from being paired
  // with content from another.
  crsql::set_row_rule(
      "vault_documents", {"title", "content", "size_bytes", "hash_blake3", "indexed_at", "updated_at", "indexed_by_node_id"},
      [entity](const std::vector<crsql::Cell>& local, const std::vector<crsql::Cell>& remote) {
        const auto outcome = sync::resolve_conflict(entity(local), entity(remote), sync::SyncDataType::KnowledgeVault);
        // 1 takes the remote row and -1 keeps the local one. Whatever is neither, an escalation
        // included, returns 0 like identical content does.
        if (std::holds_alternative<sync::TakeRemote>(outcome)) return 1;
        // The same content both sides (the duplicate rule): the tie-break of the replication decides.
        if (const auto* keep = std::get_if<sync::KeepLocal>(&outcome))
          return keep->rule.find("identical") != std::string::npos ? 0 : -1;
        return 0;
      });
}

}  // namespace zembra::vault
