#pragma once
// Folder indexing: one folder of the user's files into the vault. The folder is walked depth first (links
// to files are indexed under the link's path, links to directories are not followed); each file with one of
// the 24 indexable extensions is read once, identified by the BLAKE3 digest of its bytes, skipped when the
// vault holds that content live, revived (same id, new path) when it was soft-deleted, otherwise extracted,
// chunked and stored; each stored document gets one EMBED_DOCUMENT task (the task queue embeds it later).
// `vault-indexing` goes to every window per queued file and once at the end; the stale-document purge runs
// and the spell corrector's rebuild starts before the reply {queued, skipped, error: null}.
//
//   auto report = vault::index_folder(pool, events, spell_slot, "/home/me/Documents");   // blocking
//
// A document's row, its chunks and its task are stored all or none (a savepoint per document; documents
// ready together share one transaction, held at most 100 ms), so a failure never leaves a half-chunked
// document behind; a revival also drops the old chunks' vectors and
// codes. When another run stores the same content first, the file counts as skipped and the run goes on.
// Errors: "PATH_NOT_FOUND: '{}' is not a valid directory." and the database's own text (the run stops).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "platform/events.h"
#include "records/record.h"
#include "util/result.h"

namespace zembra::spell {
struct SpellCorrectorSlot;
}

namespace zembra::vault {

struct VaultIndexReport {
  std::int64_t queued = 0;
  std::int64_t skipped = 0;
  std::optional<std::string> error;
  bool operator==(const VaultIndexReport&) const = default;
};
constexpr auto record_description(std::type_identity<VaultIndexReport>) {
  using namespace records;
  return record<VaultIndexReport>("VaultIndexReport", field("queued", &VaultIndexReport::queued),
                                  field("skipped", &VaultIndexReport::skipped), field("error", &VaultIndexReport::error));
}
std::string serialize_index_report(const VaultIndexReport& report);

struct VaultIndexFailure {
  std::string file;
  std::string reason;
};

// The vault's routine for one document, inside the caller's transaction on `conn`: the documents row (a
// new one, or the soft-deleted row `revive_id` brought back under the new path with its old chunks,
// vectors and codes dropped), its chunks in order and one EMBED_DOCUMENT task. Duplicate when another row
// holds the same content (hash) meanwhile: nothing is written then.
enum class Stored { Queued, Duplicate };
Result<Stored> write_document_rows(db::Connection& conn, std::optional<std::int64_t> revive_id,
                                   const std::string& source_path, const std::string& filename, std::int64_t size,
                                   const std::string& hash, const std::string& node_id,
                                   const std::vector<std::string>& chunks);

// c h md rs ts js py go cs rb sh txt pdf rtf csv yml tsx cpp sql docx json yaml toml java, after full
// Unicode lower-casing.
bool is_indexable_extension(std::string_view extension);

// The BLAKE3 digest of a file's bytes (64 lower-case hex digits), nothing when it cannot be read.
std::optional<std::string> hash_file(const std::filesystem::path& path);

// The text of a document: "Cannot read file: {}", the extractor's text, or "File appears to contain no
// extractable text" when nothing but white space comes out.
Result<std::string> read_document_text(const std::filesystem::path& path);
// The same from bytes already read (extension lower-cased, "" when none).
Result<std::string> document_text(std::string_view extension, std::string_view bytes);

// The entries of one folder in the order the file system lists them, nothing when it cannot be opened.
using ListFolder = std::function<std::optional<std::vector<std::filesystem::path>>(const std::filesystem::path&)>;
std::optional<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& folder);

struct WalkOptions {
  ListFolder list_folder;            // empty: vault::list_folder (tests put a failing one in its place)
  std::uint64_t max_file_bytes = 0;  // 0: the setting (config::max_file_bytes)
  unsigned workers = 0;              // extraction threads; 0: one per processor this process may use
};

// A folder the walk cannot open is left out and the walk goes on. Files are opened without blocking and
// only regular ones read; a file larger than the cap counts as skipped and is named in `failed`.
Result<VaultIndexReport> index_folder(const db::DbPool& pool, platform::EventSink* events,
                                      std::shared_ptr<spell::SpellCorrectorSlot> spell_slot, const std::string& path,
                                      const WalkOptions& options = {});

// The sample documents of one industry ("legal", "engineering" or "healthcare", any case) indexed like a
// folder: <base>/demo_vault/<industry>, base being the development resources folder the build names
// (ZEMBRA_DEV_RESOURCES_DIR), else the resources beside the program; `base` replaces both (tests).
// Differs from index_folder: the node id is read after the folder is registered, a file whose text
// cannot be read only counts as skipped, the final event has no "failed" list, the spell rebuild is the
// demo one. Errors: "INVALID_INDUSTRY: '{}' — must be legal, engineering, or healthcare",
// "DEMO_VAULT_NOT_FOUND: path {} does not exist in resources", the database's own text.
Result<VaultIndexReport> index_demo_vault(platform::EventSink* events, const db::DbPool& pool,
                                          std::shared_ptr<spell::SpellCorrectorSlot> spell_slot,
                                          std::string_view industry,
                                          std::optional<std::filesystem::path> base = std::nullopt);

}  // namespace zembra::vault
