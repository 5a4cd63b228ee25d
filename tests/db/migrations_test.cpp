// The migration set and its runner, on real SQLCipher files.
#include "db/migrations.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "db/db_fixture.h"

namespace zembra {
namespace {

using test::DbTest;

// Checks the migration set in two ways: against pinned values, and by opening databases through it
// and reading back schema and rows. The upgrade tests share one path: open with first(n), insert
// rows in the old shape, close, then open again with default options so that the remaining
// migrations run over that data. The refusal and failure tests compare the error text and then
// look at what is left in the file. The newest version is taken from the last entry, so the set
// has to be in ascending order; the failure test numbers its extra migrations from there.
const std::int64_t kLatest = db::migrations().back().version;

// Writes each byte as two lower-case digits, high half first, so 48 bytes give 96 characters. For
// example 0x9a splits into 9 and 10 and becomes "9a". The pins are lower case as well, and the
// comparison is by exact text.
std::string hex(const std::array<std::uint8_t, 48>& a) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto b : a) s += {d[b >> 4], d[b & 15]};
  return s;
}

// Gives a view of the first n entries without copying them. The argument counts entries, not
// versions; the two agree because the pinned versions run from 1 without gaps, so first(15) ends
// at version 15. It must not exceed the size of the set, since the span does no clamping.
std::span<const db::Migration> first(std::size_t n) { return std::span(db::migrations()).first(n); }

// A shipped migration never changes: these are the SHA-384 sums recorded in every database that applied it.
TEST(MigrationSet, VersionsDescriptionsAndChecksumsArePinned) {
  // Rows stand in the order of the set, because the loop below compares by position. A new
  // migration needs a new row at the end, or the size check stops the test.
  struct Pin {
    std::int64_t version;
    const char* description;
    const char* sha384;
  } pins[] = {
      {1, "init", "9ab0c5a4ff44437bfb86ff755768fe5d81fc000b5b2d92724bbf4c8db3e1f81c1357c421183f0faaecde08db2f8b31f4"},
      {2, "observability", "f023a8b4c62f3662cd94fc89dc5603c07cac2ccac133d615390e5c01b2b42f866380c646b57091d87125e672d6c695f5"},
      {3, "overlay temperature", "69d61089841e5673fa2580d43654c1a10a72ed79d8a71260dc7d5faa1b9b8c45e5a4e752c20f0751a98fb3e5eac060f4"},
      {4, "episodic memory", "225431637e408dac3b71ca58df261411ec31469c826348d648f566b48fefa5a7cecbb550a1b07d7903ea44bd512702e7"},
      {5, "overlay tool gating", "8cd1fe80bdde7abbed8ef06abb3fb47218565e97e9b87359acbff2d0146de52c868fc2973d33937bfb7b0d8018465f32"},
      {6, "semantic cache", "0507ead15bb9d26c576fa49f3c0c62de9a53bc82102d5d6f345c67e9674208e417fada5d34deca2cf913afd1a2b6976d"},
      {7, "episodic embedding", "9fea4d31ca6ea1318df8443c2ac2328fb55dc1657db461444ac108e739b9ac54027d8ee5f73e45249f961ea57823b257"},
      {8, "sync conflict log", "fbc98ae1787a4e9d7252f5b60e25c7aa7989600dde858b5996c2c48fd828b9da158150dfddd1f10db5277dd7870a876f"},
      {9, "offline queue", "a870b126c97463044d6fa438bbcd410ca13268f06355501a281fc955169b18fa24f74487ee71ebcb75473cab2d0a1685"},
      {10, "connectors", "7bb65e2e634c56d79a4dbc10a114bc6f97fab64d4c12cbadfa705a371536411b080bf435ed8bf0b212074f7f2c53a338"},
      {11, "vault documents", "423699728079eb64f8510206a22facea2b71587902f4c563f49bec2a65c7e0ed776004da0d7662906dc4b90ff284f7c0"},
      {12, "chat session meta", "7c3187ed8d5ebb5483e1f56bc4407c0d3567635d6568abc6078590ce88bd7c9caf92d2533717bbd2c865a8637247e45d"},
      {13, "session type", "03154f72d4b8fe1910c812553f2ddfe16fa7e731fe01cdf2f534a9d674ee70a57483ed5977cac1f515eba0cbcfff895c"},
      {14, "indexed folders", "aecd98692912e762276f2028d458ad5062e0fc079df65e930d735590d24ba59dc0c6e5454b60124bac1a81354a2d9052"},
      {15, "user dictionary", "efdaaf9cb77de49bc24857e76ade713a860daa5e195c4b0b5ea10e2ac16c614c12c770a446a8c0cfced05406c7614f04"},
      {16, "fts5 chunks", "c2bd45a1d90884bf0596d62e49f2e636332ff9874fedc831ce60778ef5627824f2153bc7d387ce8bdd21a19791c313ac"},
      {17, "sync peers", "1ee0c50f693f0db0750031a8327a4e7e2a5468d0b2b21b547740f7b6646de411d04e0ff4e329662a7091e3353c404fab"},
      {18, "crdt tables", "9ed0b77958f4f9b00a58a7865bd08d20fc1940879025eb2a0c4c05591ed664da6812e48f3a984f9b6f9235bd933f4bff"},
      {19, "vault node origin", "216979f13ffabd4adc4085e318cfcc3e3629fcdcec62402b52d3b4e8ffd005f1151f19352c12c456d9411b81dc058151"},
      {20, "agent facts", "b8c79c9258c91712be377b45ec75054a96d5e0494c3c5c08aab8fa5818954e4bc04fc11f3f16c2965c295fee7c1cbce2"},
      {21, "intent memory", "0dfe28337363186655d7e4961554e3fbdf90ff18c44bfa88ed18f0c0f151d1723c448df304a356ea7ab607cd04ec5ed6"},
      {22, "ivf cells", "b69915fcbbd8e2593179d136d843954c250f689bdbb131e42221aa27b23aabd3ab352fd176b506cf7003352b2a3b3e08"},
      {23, "learning metrics", "5ff6b8868f7d55b0d520058aa456f2644e70f9f9e697f6a2113e8c21b7f8074c7607231266a2de2fe639e83301650836"},
      {24, "intent memory purge llm labels", "7b698ae59709d4459845b1c71f6046afe80febbf37655e1a84386ea46468aef49e081f2c897d67ed4602bb10bdd3545e"},
      {25, "chat message citations", "237e5755e40b78aafdcaae370f73ba1b8d09919a0625c8ba9929baf0e1306f48cd9f762d4ff385386223205bbbd10c3c"},
      {26, "task progress", "7f7021124878d9922680afeccd231e71da8af243399b0f599f11ac38cd8f308c4f2ab0d660329e5f53dba3b294d64044"},
      {27, "document chunks unique index", "351eac05a7d59209b7ce9c7c19ac8b95aa8a9c60ab8a14488c21b9da4bdcc4da8e6c73f60b9fd74ff6b32c5f054ff835"},
      {28, "connector failed files", "e0a8d87200e6d44c7fa01e8ffb81ac35f2bea2513697451aa7bd40d1fd4be54302631c2ca00d0687a7710df840663117"},
      {29, "documents per device", "f204848c2aab5154a43afda657f258c1b36529ca0f6dfe1f1efd984758a45e3df9217684c6c2d8e5883a69520f014442"},
      {30, "documents pulse indexes", "613150ea35b40533493b57ad4b41bd8b1e048e75bca5aaf1bc46b24ed77e500f9d1064b8814585ac1d0537f66a9b7901"},
      {31, "sync passed over", "8c9c05f330390515d4084bad3fe5533b7e098e9751860b76c9c0a457451430e15a8aa5bdd546bdfccd832ea909f944bf"},
  };
  const auto& set = db::migrations();
  // This has to be a fatal check: the loop indexes both lists with the same i and would read past
  // the end of pins if the set were longer.
  ASSERT_EQ(set.size(), std::size(pins));
  for (std::size_t i = 0; i < set.size(); ++i) {
    EXPECT_EQ(set[i].version, pins[i].version);
    EXPECT_EQ(set[i].description, pins[i].description);
    // Comparing hex text instead of raw bytes makes a failure print both sums in a readable form,
    // ready to set against the table.
    EXPECT_EQ(hex(set[i].checksum), pins[i].sha384) << "migration " << set[i].version << " changed";
  }
}

// Every table with its columns in order (added columns after the created ones, in migration order).
TEST_F(DbTest, FreshDatabaseHasTheWholeSchema) {
  db::DbPool pool = open();
  // Each value is the column list as the loop below builds it: names joined by commas without
  // spaces, in table order. A migration that adds a column has to extend the matching string at
  // its end, and a new table is covered once it has an entry here.
  const std::map<std::string, std::string> tables = {
      {"documents", "id,source_path,filename,size_bytes,hash_blake3,embedding_model_version,is_deleted,access_count,"
                    "created_at,updated_at,indexed_by_node_id"},
      {"document_chunks", "id,doc_id,content,chunk_index,embedding_model_version,reindex_required"},
      {"pq_codes", "chunk_id,codes,cell_id"},
      {"indexed_folders", "path,created_at"},
      {"user_dictionary", "word,session_count,whitelisted,last_session_id,first_seen,last_seen"},
      {"vault_documents", "id,source,external_id,title,content,size_bytes,hash_blake3,indexed_at,updated_at,"
                          "indexed_by_node_id"},
      {"config", "key,value,updated_at"},
      {"chat_messages", "id,session_id,role,content,model_used,is_archived,created_at,updated_at,citations_json"},
      {"chat_session_meta", "session_id,name,is_pinned,is_archived,updated_at,session_type"},
      {"chat_summaries", "id,session_id,summary,turn_count,model_used,created_at,embedding"},
      {"semantic_cache", "id,query_hash,query_embedding,query_text,response,model_used,hit_count,created_at,last_hit_at"},
      {"web_search_cache", "query_hash,query_text,results_json,created_at,expires_at"},
      {"agent_facts", "id,category,key,value,confidence,source_session_id,created_at,updated_at"},
      {"intent_memory", "id,query_text,embedding,intent,source,confidence,hit_count,last_used_at,created_at"},
      {"learning_events", "id,kind,occurred_at"},
      {"task_queue", "id,task_type,payload,status,priority,step_index,max_steps,retry_count,dead_letter_reason,"
                     "scheduled_at,started_at,completed_at,error_msg,failure_log,cron_expr,created_at,progress"},
      {"overlays", "id,name,system_prompt,is_active,created_at,updated_at,temperature,allowed_tools,rag_weight_bias"},
      {"sync_journal", "id,table_name,row_id,operation,payload,synced,created_at"},
      {"sync_conflict_log", "id,data_type,entity_id,kept_node_id,discarded_node_id,kept_updated_at_ms,"
                            "disc_updated_at_ms,resolution_stage,resolution_rule,discarded_payload,reviewed,created_at"},
      {"offline_queue", "id,operation,op_type,created_at,retry_count"},
      {"sync_peers", "node_id,org_id,display_name,host_addr,port,last_seen_at,is_self"},
      {"sync_vector_clock", "table_name,node_id,seq,updated_at"},
      {"crdt_activation_log", "table_name,activated_at"},
      {"connectors", "id,connector_type,display_name,credentials_json,root_path,sync_status,last_full_sync_at,"
                     "last_sync_error,retry_count,next_retry_at,created_at,updated_at"},
      {"traces", "trace_id,session_id,intent,model_id,status,started_at,completed_at,total_ms,input_tokens,output_tokens"},
      {"trace_hops", "hop_id,trace_id,hop_seq,hop_type,payload,elapsed_ms,created_at"},
      {"prompt_audit", "audit_id,trace_id,role,content_hash,token_count,rag_chunk_ids,tool_calls,created_at"},
      {"observability_config", "key,value"},
      {"_schema_migrations", "version,description,installed_on,success,checksum,execution_time"},
  };
  for (const auto& [table, columns] : tables) {
    auto rows = pool.query("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table});
    ASSERT_TRUE(rows) << table;
    std::string got;
    // The comma goes before every name but the first: "" becomes "key", then "key,value".
    for (const auto& r : *rows) got += (got.empty() ? "" : ",") + r[0].as_text();
    EXPECT_EQ(got, columns) << table;
  }
  // These are looked up by name alone. The tables and columns they cover are not compared here, so
  // a changed definition under the same name has to be caught by the checksum pins.
  const char* indexes[] = {"idx_summaries_created", "idx_semantic_cache_created", "idx_conflict_log_unreviewed",
                           "idx_offline_queue_fifo", "idx_connectors_retry", "idx_connectors_syncing",
                           "idx_vault_documents_source", "idx_session_meta_type", "idx_user_dictionary_whitelisted",
                           "idx_sync_peers_org", "idx_agent_facts_category", "idx_intent_memory_confidence",
                           "idx_intent_memory_source", "idx_intent_memory_created", "idx_pq_codes_cell",
                           "idx_learning_events_time", "idx_document_chunks_doc_chunk",
                           "idx_documents_node_live_path", "idx_documents_size_live"};
  for (const char* name : indexes) {
    auto n = pool.query_value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?1", {name});
    EXPECT_EQ((*n)->as_int(), 1) << name;
  }
  // Only the presence of the triggers is tested here; their effect is tested by
  // KeywordIndexFollowsChunkInsertUpdateAndDelete.
  for (const char* name : {"fts_chunks_ai", "fts_chunks_ad", "fts_chunks_au"}) {
    auto n = pool.query_value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name = ?1", {name});
    EXPECT_EQ((*n)->as_int(), 1) << name;
  }
  // A result has two layers: the outer one tells whether the statement ran, the inner one whether
  // there was a row. Both are checked before the text is read. The tokenizer appears in the CREATE
  // statement that sqlite_master keeps, so it is searched for there.
  auto fts = pool.query_value("SELECT sql FROM sqlite_master WHERE name = 'fts_chunks'");
  ASSERT_TRUE(fts && *fts);
  EXPECT_NE((*fts)->as_text().find("tokenize='porter unicode61'"), std::string::npos);

  // The test inserts nothing into this table, so both rows must come from the migrations. Sorting
  // by key fixes which row is which, and the values are text, "30" included.
  auto seeds = pool.query("SELECT key, value FROM observability_config ORDER BY key");
  ASSERT_EQ(seeds->size(), 2u);
  EXPECT_EQ((*seeds)[0][0].as_text(), "audit_enabled");
  EXPECT_EQ((*seeds)[0][1].as_text(), "true");
  EXPECT_EQ((*seeds)[1][0].as_text(), "trace_retention_days");
  EXPECT_EQ((*seeds)[1][1].as_text(), "30");

  // Bookkeeping: one successful row per version with the text's checksum and a filled-in time.
  auto book = pool.query("SELECT version, description, success, checksum, execution_time FROM _schema_migrations "
                         "ORDER BY version");
  // Fatal, because the loop uses the same index for the recorded rows and for the set.
  ASSERT_EQ(book->size(), db::migrations().size());
  for (std::size_t i = 0; i < book->size(); ++i) {
    const auto& m = db::migrations()[i];
    const auto& r = (*book)[i];
    EXPECT_EQ(r[0].as_int(), m.version);
    EXPECT_EQ(r[1].as_text(), m.description);
    EXPECT_EQ(r[2].as_int(), 1);
    // The sum is recorded as its raw bytes, not as the hex text used in the pins.
    EXPECT_EQ(r[3].as_blob(), db::Blob(m.checksum.begin(), m.checksum.end()));
    // The time differs from run to run, so only a lower bound can be tested; zero is accepted for
    // a migration too quick to measure.
    EXPECT_GE(r[4].as_int(), 0);
  }
  pool.close();
}

// Writes go to document_chunks only, never to fts_chunks, so every change in the match count has
// to come through the triggers. The tables start empty, which is why the literal id 1 can be used
// for both the document and its chunk.
TEST_F(DbTest, KeywordIndexFollowsChunkInsertUpdateAndDelete) {
  db::DbPool pool = open();
  ASSERT_TRUE(pool.execute("INSERT INTO documents (source_path, filename) VALUES ('/a', 'a')"));
  // The subquery counts the chunks the document already has and so gives the next index: 0 for the
  // first, 1 for the second.
  ASSERT_TRUE(pool.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = 1), 'running quickly home')"));
  // Joins on rowid because an index entry carries the id of its chunk. The count therefore covers
  // only matches that lead to an existing chunk.
  auto hits = [&](const char* q) {
    return (*pool.query_value("SELECT COUNT(*) FROM fts_chunks f JOIN document_chunks c ON f.rowid = c.id "
                              "WHERE fts_chunks MATCH ?1",
                              {q}))
        ->as_int();
  };
  EXPECT_EQ(hits("run"), 1);  // porter stemming
  ASSERT_TRUE(pool.execute("UPDATE document_chunks SET content = 'walking slowly' WHERE id = 1"));
  // An update has to take the old words out as well as put the new ones in. "running" was found as
  // "run" and must be gone, while "walking" must now be found as "walk".
  EXPECT_EQ(hits("run"), 0);
  EXPECT_EQ(hits("walk"), 1);
  ASSERT_TRUE(pool.execute("DELETE FROM document_chunks WHERE id = 1"));
  EXPECT_EQ(hits("walk"), 0);
  pool.close();
}

TEST_F(DbTest, ConstraintsAndCascades) {
  db::DbPool pool = open();
  struct Refused {
    const char* sql;
  } refused[] = {
      {"INSERT INTO offline_queue (operation, op_type) VALUES ('{}', 'delete_all')"},
      {"INSERT INTO connectors (id, connector_type, display_name, root_path) VALUES ('c', 'ftp', 'x', '/')"},
      {"INSERT INTO connectors (id, connector_type, display_name, root_path, sync_status) "
       "VALUES ('c', 'gdrive', 'x', '/', 'DONE')"},
      {"INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (999, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = 999), 'orphan')"},  // foreign keys are on
  };
  for (const auto& r : refused) {
    auto res = pool.execute(r.sql);
    ASSERT_FALSE(res) << r.sql;
    // SQLite words both CHECK and foreign key refusals with "constraint failed". Looking for that
    // phrase keeps a statement that fails for another reason, such as a misspelt column, from
    // passing as refused.
    EXPECT_NE(res.error().message.find("constraint failed"), std::string::npos) << res.error().message;
  }
  // The trace goes in first, since its hop and audit rows refer to it and foreign keys are
  // enforced.
  ASSERT_TRUE(pool.execute("INSERT INTO traces (trace_id, session_id, intent, model_id) VALUES ('t', 's', 'Chat', 'm')"));
  ASSERT_TRUE(pool.execute("INSERT INTO trace_hops (trace_id, hop_seq, hop_type, payload) VALUES ('t', 0, 'X', '{}')"));
  ASSERT_TRUE(pool.execute("INSERT INTO prompt_audit (trace_id, role, content_hash) VALUES ('t', 'user', 'h')"));
  // Only the parent is deleted. Both counts can reach 0 only if the delete cascades, which in
  // SQLite also needs foreign keys switched on for the connection that runs it.
  ASSERT_TRUE(pool.execute("DELETE FROM traces WHERE trace_id = 't'"));
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM trace_hops"))->as_int(), 0);
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM prompt_audit"))->as_int(), 0);
  pool.close();
}

// The chunks are stored at version 15, before the keyword index and its triggers exist. The
// upgrade therefore has to fill the index from the rows already present, as no trigger saw them go
// in.
TEST_F(DbTest, Version15DatabaseWithChunksGainsTheKeywordIndex) {
  {
    db::DbPool pool = open({.migrations = first(15)});
    ASSERT_EQ((*pool.query_value("SELECT MAX(version) FROM _schema_migrations"))->as_int(), 15);
    ASSERT_TRUE(pool.execute("INSERT INTO documents (source_path, filename) VALUES ('/a', 'a')"));
    ASSERT_TRUE(pool.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = 1), 'invoices from march')"));
    ASSERT_TRUE(pool.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = 1), 'quarterly budget')"));
    ASSERT_TRUE(pool.execute("INSERT INTO chat_session_meta (session_id) VALUES ('s1')"));
    pool.close();
  }
  db::DbPool pool = open();
  EXPECT_EQ((*pool.query_value("SELECT MAX(version) FROM _schema_migrations"))->as_int(), kLatest);
  // The rowids must equal the chunk ids, 1 and 2 in insertion order, for searches to lead back to
  // the right chunk. "invoice" finds "invoices" through stemming.
  EXPECT_EQ((*pool.query_value("SELECT rowid FROM fts_chunks WHERE fts_chunks MATCH 'invoice'"))->as_int(), 1);
  EXPECT_EQ((*pool.query_value("SELECT rowid FROM fts_chunks WHERE fts_chunks MATCH 'budget'"))->as_int(), 2);
  // The row was inserted with its session_id alone, so "chat" has to be supplied by the schema.
  EXPECT_EQ((*pool.query_value("SELECT session_type FROM chat_session_meta"))->as_text(), "chat");
  pool.close();
}

// The documents table is rebuilt so that each device's copy of a content is a row of its own: every row
// keeps its id, values and chunks (replicated or not), ids go on counting from where they were, and the
// same content may then be kept by two devices, but twice by one never.
TEST_F(DbTest, Version28DocumentsKeepEveryRowAndChunkAndBecomeCopiesPerDevice) {
  for (const bool replicated : {false, true}) {
    SCOPED_TRACE(replicated ? "replicated" : "local");
    // db_path() and open() both work from folders_, so changing it gives each round a database
    // file of its own. Without this the second round would find the first one's upgraded file.
    folders_.app_data_dir = home_.path() / (replicated ? "replicated" : "local") / "com.zembra.desktop";
    folders_.local_app_data_dir = folders_.app_data_dir;
    // Folds documents and chunks into one string, so a single comparison covers ids, values and
    // order. The first entry reads "1/h1/node-a/0//a/one.txt/0/one.txt first". The coalesce is
    // needed because joining NULL to text gives NULL, and group_concat skips NULLs: document 2,
    // which has no node, would drop out unnoticed.
    const char* kRows =
        "SELECT group_concat(x, ';') FROM (SELECT d.id || '/' || d.hash_blake3 || '/' || coalesce(d.indexed_by_node_id, '-') "
        "|| '/' || d.is_deleted || '/' || d.source_path || '/' || c.chunk_index || '/' || c.content AS x "
        "FROM documents d JOIN document_chunks c ON c.doc_id = d.id ORDER BY d.id, c.chunk_index)";
    std::string before;
    {
      // Stops just before migration 29, the one that rebuilds documents.
      db::DbPool pool = open({.migrations = first(28)});
      if (replicated)
        for (const char* t : {"documents", "document_chunks"})
          ASSERT_TRUE(pool.execute(std::string("SELECT crsql_as_crr('") + t + "')"));
      // The ids come out as 1 to 4. The rows differ in what a rebuild could lose: a node, no node,
      // a soft-deleted row, and one that is really deleted below.
      ASSERT_TRUE(pool.execute(
          "INSERT INTO documents (source_path, filename, hash_blake3, indexed_by_node_id, is_deleted) VALUES "
          "('/a/one.txt', 'one.txt', 'h1', 'node-a', FALSE), ('/a/two.txt', 'two.txt', 'h2', NULL, FALSE), "
          "('/b/three.txt', 'three.txt', 'h3', 'node-b', TRUE), ('/a/gone.txt', 'gone.txt', 'h4', 'node-a', FALSE)"));
      ASSERT_TRUE(pool.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) SELECT id, 0, filename || ' first' "
                               "FROM documents"));
      // Four chunks exist by now, one for each document, so this one gets id 5. The index lookup
      // after the upgrade relies on that number.
      ASSERT_TRUE(pool.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (1, 1, 'one second')"));
      // Removes the row with the highest id on purpose. Going by the remaining rows alone, the
      // next id would be 4 again; only a counter carried over the rebuild leads to 5.
      ASSERT_TRUE(pool.execute("DELETE FROM documents WHERE hash_blake3 = 'h4'"));
      // Taken after the delete, so it holds documents 1 to 3 with four chunks between them.
      before = (*pool.query_value(kRows))->as_text();
      pool.close();
    }
    db::DbPool pool = open();
    EXPECT_EQ((*pool.query_value(kRows))->as_text(), before);
    EXPECT_EQ((*pool.query_value("SELECT rowid FROM fts_chunks WHERE fts_chunks MATCH 'second'"))->as_int(), 5);
    // Dropping a parent table in SQLite while foreign keys are enforced deletes its rows first,
    // which can cascade to the children. Whatever a rebuild does about that setting, enforcement
    // has to be on again for the connections handed out afterwards.
    EXPECT_EQ((*pool.query_value("PRAGMA foreign_keys"))->as_int(), 1);
    // The same content on another device is a row of its own; twice on one device it is refused.
    auto other = pool.query_value(
        "INSERT INTO documents (source_path, filename, hash_blake3, indexed_by_node_id) VALUES "
        "('/b/one.txt', 'one.txt', 'h1', 'node-b') RETURNING id");
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_EQ((*other)->as_int(), 5);  // not 4: the deleted row's id is not given again
    // Row 1 already holds h1 for node-a. The path and filename differ here, which shows that they
    // play no part in the refusal.
    auto twice = pool.execute(
        "INSERT INTO documents (source_path, filename, hash_blake3, indexed_by_node_id) VALUES ('/c', 'c', 'h1', 'node-a')");
    ASSERT_FALSE(twice);
    // SQLite lists the columns of the violated constraint in order, so this matches one that
    // begins with hash_blake3, whatever columns follow.
    EXPECT_NE(twice.error().message.find("UNIQUE constraint failed: documents.hash_blake3"), std::string::npos);
    pool.close();
  }
}

// Both rows carry a service_name, which must disappear while everything else stays. The first
// fills every column, the second only three, so values and NULLs are both carried through the
// rebuild.
TEST_F(DbTest, Version17PeersSurviveTheRebuildWithoutServiceName) {
  {
    db::DbPool pool = open({.migrations = first(17)});
    ASSERT_TRUE(pool.execute("INSERT INTO sync_peers (node_id, org_id, display_name, service_name, host_addr, port, "
                             "last_seen_at, is_self) VALUES ('n1', 'o', 'Desk', 'svc1', '10.0.0.2', 4100, 1700000000, TRUE)"));
    ASSERT_TRUE(pool.execute("INSERT INTO sync_peers (node_id, org_id, service_name) VALUES ('n2', 'o', 'svc2')"));
    pool.close();
  }
  db::DbPool pool = open();
  auto rows = pool.query("SELECT node_id, org_id, display_name, host_addr, port, last_seen_at, is_self FROM sync_peers "
                         "ORDER BY node_id");
  ASSERT_EQ(rows->size(), 2u);
  const auto& a = (*rows)[0];
  EXPECT_EQ(a[0].as_text(), "n1");
  EXPECT_EQ(a[2].as_text(), "Desk");
  EXPECT_EQ(a[3].as_text(), "10.0.0.2");
  EXPECT_EQ(a[4].as_int(), 4100);
  EXPECT_EQ(a[5].as_int(), 1700000000);
  EXPECT_EQ(a[6].as_int(), 1);
  // The second peer was stored without a display name; it must still be NULL, not an empty string.
  EXPECT_TRUE((*rows)[1][2].is_null());
  auto svc = pool.query_value("SELECT COUNT(*) FROM pragma_table_info('sync_peers') WHERE name = 'service_name'");
  EXPECT_EQ((*svc)->as_int(), 0);
  // SQLite drops a table's indexes along with the table, so a rebuild has to create this one
  // again.
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_sync_peers_org'"))->as_int(), 1);
  pool.close();
}

// The rows cross intents with sources. The first two must go for their source and the next two for
// their intent, whatever the other column says; only the fifth and sixth satisfy neither condition
// and stay, in id order.
TEST_F(DbTest, Migration24PurgesExactlyLlmAndActionRows) {
  {
    db::DbPool pool = open({.migrations = first(23)});
    struct Row {
      const char* intent;
      const char* source;
    } rows[] = {{"Search", "llm"}, {"Chat", "llm"}, {"Action", "seed"}, {"Action", "thumbs_up"},
                {"Search", "seed"}, {"Chat", "thumbs_up"}};
    for (const auto& r : rows)
      ASSERT_TRUE(pool.execute("INSERT INTO intent_memory (query_text, embedding, intent, source) VALUES ('q', x'00', ?1, ?2)",
                               {r.intent, r.source}));
    // Leaves the source to the column's default. Search alone is no reason to go, as Search/seed
    // survives, so this row must be purged for its default source.
    ASSERT_TRUE(pool.execute("INSERT INTO intent_memory (query_text, embedding, intent) VALUES ('q', x'00', 'Search')"));
    pool.close();
  }
  db::DbPool pool = open();
  auto left = pool.query("SELECT intent, source FROM intent_memory ORDER BY id");
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0][0].as_text() + "/" + (*left)[0][1].as_text(), "Search/seed");
  EXPECT_EQ((*left)[1][0].as_text() + "/" + (*left)[1][1].as_text(), "Chat/thumbs_up");
  pool.close();
}

TEST_F(DbTest, Version25TasksUpgradeIntactWithAnEmptyProgress) {
  // Names the 16 columns of version 25 and leaves out progress, so the same query can run before
  // and after the upgrade. A SELECT * would differ by the added column even with all data intact.
  const char* columns =
      "id, task_type, payload, status, priority, step_index, max_steps, retry_count, dead_letter_reason, "
      "scheduled_at, started_at, completed_at, error_msg, failure_log, cron_expr, created_at";
  // In JSON the number 5 and the text "5" stay distinct, so a changed storage type shows too. The
  // check inside is an EXPECT because the lambda returns a value, and googletest's fatal
  // assertions work only in functions returning void; a failed query is reported and gives an
  // empty list.
  auto rows = [&](db::DbPool& pool) {
    std::vector<std::string> out;  // each row as a JSON array: types and NULLs show
    auto got = pool.query(fmt::format("SELECT json_array({}) FROM task_queue ORDER BY id", columns));
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    if (got)
      for (const auto& r : *got) out.push_back(r[0].as_text());
    return out;
  };
  std::vector<std::string> before;
  {
    db::DbPool pool = open({.migrations = first(25)});
    ASSERT_TRUE(pool.execute("INSERT INTO task_queue (id, task_type, payload) VALUES ('a', 'EMBED_DOCUMENT', '7')"));
    // Without a column list the values go in by position, which works only while the table has
    // exactly 16 columns, as at version 25. The explicit NULL for created_at must not turn into a
    // default on the way.
    ASSERT_TRUE(pool.execute(
        "INSERT INTO task_queue VALUES ('b', 'PLANNING', 'goal', 'DEAD_LETTER', 5, 3, 12, 3, 'gave up', "
        "'2026-01-01 00:00:00', '2026-01-02 00:00:00', NULL, 'boom', 'log', '* * *', NULL)"));
    before = rows(pool);
    // Keeps the later comparison from passing on two empty lists.
    ASSERT_EQ(before.size(), 2u);
    pool.close();
  }
  db::DbPool pool = open();
  EXPECT_EQ(rows(pool), before);
  EXPECT_EQ((*pool.query_value("SELECT COUNT(*) FROM task_queue WHERE progress IS NULL"))->as_int(), 2);
  pool.close();
}

// A recorded version the program does not know, or a changed text, is refused before anything runs.
TEST_F(DbTest, RefusedRecordedMigrations) {
  // Each tamper statement spoils the bookkeeping of a database at version 20 in one way. In the
  // last case versions 4 and 9 are both marked as failed, and the error must name the lower one.
  struct Case {
    const char* tamper;
    const char* error;
  } cases[] = {
      {"INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (1000, 'future', TRUE, x'00', 1)",
       "migration 1000 was previously applied but is missing in the resolved migrations"},
      {"UPDATE _schema_migrations SET checksum = x'00' WHERE version = 3",
       "migration 3 was previously applied but has been modified"},
      {"UPDATE _schema_migrations SET success = FALSE WHERE version IN (4, 9)",
       "migration 4 is partially applied; fix and remove row from `_schema_migrations` table"},
  };
  for (const auto& c : cases) {
    // Every case starts from a new file; otherwise the damage done by one case would still be
    // there for the next.
    std::filesystem::remove_all(folders_.app_data_dir);
    { open({.migrations = first(20)}).close(); }
    {
      // The inner block closes this connection before init_db opens the file.
      db::Connection conn = raw();
      ASSERT_TRUE(conn.exec(c.tamper));
    }
    // Calls init_db directly, because the fixture's open() would itself report the expected
    // refusal as a test failure.
    auto p = db::init_db(folders_);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, std::string("encountered unexpected or invalid data: ") + c.error);
    db::Connection conn = raw();
    // Nothing applied: still at 20 (21..25 absent).
    EXPECT_EQ((*conn.query_value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'intent_memory'"))->as_int(), 0);
  }
}

TEST_F(DbTest, FailingMigrationLeavesNothingOfItsOwnAndEarlierOnesStay) {
  // Copies the shipped set, since it is const and must stay as it is for the other tests, and two
  // more entries have to go behind it.
  std::vector<db::Migration> set(db::migrations().begin(), db::migrations().end());
  // The first two statements are valid, so by the time the third fails there is a table and a row
  // to undo.
  set.push_back(db::make_migration(kLatest + 1, "broken",
                                   "CREATE TABLE IF NOT EXISTS half_done (x);\n"
                                   "INSERT INTO half_done VALUES (1);\n"
                                   "INSERT INTO no_such_table VALUES (1);\n"));
  // Valid by itself. If its table is missing afterwards, the runner stopped at the failure instead
  // of going on.
  set.push_back(db::make_migration(kLatest + 2, "after", "CREATE TABLE IF NOT EXISTS after_broken (x);"));
  // Brings the file up to date first, so that only the two added migrations are pending in the
  // next call.
  db::DbPool pool = open();  // at the latest version
  pool.close();
  auto p = db::init_db(folders_, {.migrations = std::span<const db::Migration>(set)});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message,
            fmt::format("encountered unexpected or invalid data: while executing migration {}: no such table: "
                        "no_such_table", kLatest + 1));

  // The runner itself, without the restore: the broken one rolled back, the next never ran, the shipped ones stay.
  auto direct = db::DbPool::open({.path = db_path().string(), .key = db::read_vault_key()});
  ASSERT_TRUE(direct);
  // Runs the same set again on the file. It has to fail once more, because the broken migration
  // must not have been recorded as applied the first time.
  auto r = db::run_migrations(*direct, set);
  ASSERT_FALSE(r);
  // One count covers both tables: half_done must have been rolled back and after_broken never
  // created.
  EXPECT_EQ((*direct->query_value("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('half_done', 'after_broken')"))
                ->as_int(),
            0);
  // The highest recorded version is still the shipped one, so the rollback also covers the
  // bookkeeping, not just the tables.
  EXPECT_EQ((*direct->query_value("SELECT MAX(version) FROM _schema_migrations"))->as_int(), kLatest);
  direct->close();
}

}  // namespace
}  // namespace zembra
