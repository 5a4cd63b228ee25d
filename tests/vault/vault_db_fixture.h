#pragma once
// A real encrypted database for the vault's tests, and the rows they build on.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/db_fixture.h"
#include "vault/node_id.h"

namespace zembra::test {

class VaultDbTest : public DbTest {
 protected:
  void SetUp() override { pool_ = open(); }

  // A live document row indexed by this device (its node id, as the indexer stamps it); its id.
  std::int64_t insert_document(const std::string& path, const std::string& filename, const std::string& hash,
                               std::optional<std::int64_t> size = std::nullopt) {
    return insert_document_by(own_node(), path, filename, hash, size);
  }
  // The same indexed by the device `node` (nothing: a row from before devices were told apart).
  std::int64_t insert_document_by(const std::optional<std::string>& node, const std::string& path,
                                  const std::string& filename, const std::string& hash,
                                  std::optional<std::int64_t> size = std::nullopt) {
    auto r = pool_.execute(
        "INSERT INTO documents (source_path, filename, hash_blake3, size_bytes, indexed_by_node_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        {path, filename, hash, size, node});
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return pool_.query_value("SELECT MAX(id) FROM documents")->value().as_int();
  }
  // `chunks` chunks of `doc` numbered from 0, the first `vectors` of them embedded.
  void add_chunks(std::int64_t doc, int chunks, int vectors = 0) {
    for (int i = 0; i < chunks; ++i) {
      EXPECT_TRUE(pool_.execute("INSERT INTO document_chunks (doc_id, content, chunk_index) VALUES (?1, 'c', ?2)", {doc, i}));
      if (i < vectors) {
        const std::int64_t chunk = pool_.query_value("SELECT MAX(id) FROM document_chunks")->value().as_int();
        EXPECT_TRUE(pool_.execute("INSERT INTO vec_embeddings (document_chunk_id, embedding) VALUES (?1, ?2)",
                                  {chunk, db::Blob(384 * 4, 0)}));
      }
    }
  }
  void add_folder(const std::string& path) {
    ASSERT_TRUE(pool_.execute("INSERT INTO indexed_folders (path) VALUES (?1)", {path}));
  }
  // This device's node id (created on first use).
  std::string own_node() {
    auto node = vault::get_or_create_node_id(pool_);
    EXPECT_TRUE(node) << (node ? "" : node.error().message);
    return node ? *node : std::string();
  }
  bool deleted(std::int64_t id) {
    return pool_.query_value("SELECT is_deleted FROM documents WHERE id = ?1", {id})->value().as_bool();
  }
  // The registered folders, by path.
  std::vector<std::string> folders() {
    std::vector<std::string> out;
    auto rows = pool_.query("SELECT path FROM indexed_folders ORDER BY path");
    EXPECT_TRUE(rows);
    if (rows)
      for (auto& r : *rows) out.push_back(r[0].as_text());
    return out;
  }

  db::DbPool pool_;
  int seq_ = 0;  // for distinct hashes
};

}  // namespace zembra::test
