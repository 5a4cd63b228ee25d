#pragma once
// Keeping the shared corrector in step with the vault: the managed slot, the start-up build (after the
// stale-document purge), the rebuilds after indexing, and the user dictionary of unresolved words.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.h"
#include "platform/runtime.h"
#include "spell/corrector.h"

namespace zembra::spell {

// The managed state "SpellCorrector": empty from setup until the start-up task's first build, then always
// one corrector, replaced whole by each rebuild. Hold `mutex` only around one correct_query call or the
// swap of a rebuilt corrector:
//   auto guard = co_await slot.mutex.lock();
//   if (slot.corrector) { auto c = spell::correct_query(*slot.corrector, text); ... }
struct SpellCorrectorSlot {
  explicit SpellCorrectorSlot(asio::any_io_executor executor) : mutex(std::move(executor)) {}
  platform::AsyncMutex mutex;
  std::shared_ptr<const SpellCorrector> corrector;  // guarded by `mutex`
};

// Distinct lower-cased runs of at least 4 ASCII letters from the content of at most 5000 chunks (whichever
// the database returns first). A failed query gives an empty list. Blocking.
std::vector<std::string> load_chunk_sample(const db::DbPool& pool);
// The whitelisted words of the user dictionary. A failed query gives an empty list. Blocking.
std::vector<std::string> load_whitelisted_words(const db::DbPool& pool);

// Loads both lists and builds on the blocking pool, then takes the slot's lock only to put the new
// corrector in.
asio::awaitable<void> rebuild(db::DbPool pool, std::shared_ptr<SpellCorrectorSlot> slot);

// The vault's stale-document purge (vault::purge_stale), which the start-up task runs first: blocking, it
// returns how many documents it soft-deleted.
using PurgeStale = std::function<std::uint64_t(const db::DbPool&)>;

// The start-up task: `purge_stale` ("[startup] purge_stale removed {} missing-file documents" when it
// removed any), a rebuild, then "[spell] corrector initialised from vault vocab".
asio::awaitable<void> init_from_vault(db::DbPool pool, std::shared_ptr<SpellCorrectorSlot> slot, PurgeStale purge_stale);

// Records the unresolved words of one chat question in the user dictionary: a word counts once per change
// of session and is whitelisted on its third count. A failed upsert is skipped.
asio::awaitable<void> record_query_words(db::DbPool pool, std::vector<std::string> words, std::string session_id);

}  // namespace zembra::spell
