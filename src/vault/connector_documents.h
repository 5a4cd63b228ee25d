#pragma once
// Documents pulled by the connectors, in the vault's own index: each is stored like a file of an indexed
// folder (documents row, chunks, one EMBED_DOCUMENT task) under the source_path
// "connector:{connector id}/{external id}", so search finds and cites it. Set-up hands these to the
// connectors as their connectors::VaultIndex.
//
//   auto index = vault::connector_vault_index();
//   connectors::upsert_connector_document(pool, index, doc);   // the upsert and these rows in one transaction
#include <string_view>

#include "connectors/documents.h"
#include "db/connection.h"
#include "util/result.h"

namespace zembra::vault {

// The source_path of a pulled document.
std::string connector_source_path(std::string_view connector_id, std::string_view external_id);

// Inside the caller's transaction. The BLAKE3 of the source_path and the content identifies it: the same
// content as the live row of this source_path adds nothing; other content soft-deletes that row first; then
// this place's soft-deleted row with the same content is revived, else a new row. The same text live under
// another path is another document with its own row. Blank content stores no row (nothing to search).
Result<void> index_connector_document(db::Connection& conn, const connectors::PulledDocument& doc);

// Soft-deletes every live document of one connector (inside the caller's transaction).
Result<void> remove_connector_documents(db::Connection& conn, std::string_view connector_id);

connectors::VaultIndex connector_vault_index();

}  // namespace zembra::vault
