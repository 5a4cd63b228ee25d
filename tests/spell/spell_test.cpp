// The spell corrector as a value, and its upkeep on a real encrypted database.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "db/db_fixture.h"
#include "db/pool.h"
#include "platform/log.h"
#include "platform/runtime.h"
#include "spell/corrector.h"
#include "spell/upkeep.h"
#include "vault/node_id.h"
#include "vault/purge.h"
#include "vault/spell_rebuild.h"

namespace zembra::spell {
namespace {

using Words = std::vector<std::string>;

TEST(SpellCorrector, CorrectsOnlyWithExactlyOneCandidate) {
  // Two vocabularies, because "helo" depends on the choice: it is one edit from both help and
  // hello, so the first leaves it alone, while the second has only hello and corrects it.
  const SpellCorrector five = build_corrector({"receive", "hello", "help", "test", "word"}, {});
  const SpellCorrector hello = build_corrector({"hello"}, {});
  struct Case {
    const SpellCorrector* sc;
    std::string query;
    std::string text;
    Words unresolved;
  };
  // A correction is put in as a lower-case word between the original punctuation, so "(Helo)"
  // becomes "(hello)". Unresolved words are lower-cased too, and a repeated word is listed each
  // time. Words with an apostrophe, hyphen, digit or non-ASCII letter inside are passed over:
  // neither changed nor reported. Runs of white space shrink to one space, and those at the ends
  // vanish.
  const Case cases[] = {
      {&five, "Helo,", "Helo,", {"helo"}},  // help by substitution, hello by insertion
      {&hello, "Say helo!", "Say hello!", {}},
      {&hello, "(Helo)", "(hello)", {}},
      {&five, "recieve", "recieve", {"recieve"}},  // two substitutions
      {&five, "tset", "tset", {"tset"}},           // swapped letters
      {&five, "wordd", "word", {}},                // one deletion
      {&five, "wrd", "wrd", {}},                   // shorter than 4 letters: not even reported
      {&five, "don't e-mail abc1def na\xC3\xAFve", "don't e-mail abc1def na\xC3\xAFve", {}},
      {&five, "2024 ...", "2024 ...", {}},
      {&five, "NASA", "NASA", {"nasa"}},
      {&five, "  hello   zzzz\tof\nhelp \n", "hello zzzz of help", {"zzzz"}},
      {&five, "tset tset", "tset tset", {"tset", "tset"}},
      {&five, "\"Tesst!\"", "\"test!\"", {}},
      {&five, "Tets", "Tets", {"tets"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Correction r = correct_query(*c.sc, c.query);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.unresolved, c.unresolved);
  }
}

TEST(SpellCorrector, EmptyVocabularyReturnsTheQueryByteForByte) {
  // None of these words qualifies: they are too short or contain something other than ASCII
  // letters. A whitelist entry does not make the vocabulary non-empty.
  const SpellCorrector empty = build_corrector({"it", "The", "na\xC3\xAFve", "co-op", "2024"}, {"zorblax"});
  EXPECT_TRUE(empty.vocabulary.empty());
  // With a vocabulary the spaces would be collapsed and the unknown words reported; without one
  // the query is not touched at all.
  const std::string query = "  Helo\t wrld \n";
  const Correction r = correct_query(empty, query);
  EXPECT_EQ(r.text, query);
  EXPECT_TRUE(r.unresolved.empty());
}

TEST(SpellCorrector, VocabularyAndWhitelistRules) {
  // "zorblox" is one letter away from both zorblax and zorblix. If whitelisted words were
  // candidates there would be two, and the correction further down would not happen.
  const SpellCorrector sc = build_corrector({"Vault", "VAULT", "vault", "The", "it", "co-op", "zorblax"}, {"Zorblix"});
  // The three spellings of vault fold into one entry, and "The", "it" and "co-op" are left out.
  EXPECT_EQ(sc.vocabulary, (std::unordered_set<std::string>{"vault", "zorblax"}));
  // Buckets are keyed by word length, and a duplicate must not enter one twice: a second "vault"
  // would look like a second candidate.
  EXPECT_EQ(sc.buckets.at(5), Words{"vault"});
  EXPECT_EQ(sc.whitelist, std::unordered_set<std::string>{"zorblix"});
  // A whitelisted word is kept and not reported, though a vocabulary word is one edit away.
  EXPECT_EQ(correct_query(sc, "ZORBLIX").text, "ZORBLIX");
  EXPECT_TRUE(correct_query(sc, "ZORBLIX").unresolved.empty());
  // It is no candidate for others either.
  EXPECT_EQ(correct_query(sc, "zorblox").text, "zorblax");
  EXPECT_EQ(collect_trailing_non_letters("word?!)"), "?!)");
  EXPECT_EQ(collect_trailing_non_letters("word"), "");
}

// ---------------------------------------------------------------- upkeep on a real database

template <class T>
T run(asio::awaitable<T> task) {
  // Runs the task on the shared runtime and blocks the calling thread for its result; get()
  // rethrows what the task threw. Call it from the test thread, since a blocked runtime thread
  // could not help to finish the task.
  return asio::co_spawn(platform::shared_runtime().executor(), std::move(task), asio::use_future).get();
}

class SpellUpkeep : public test::DbTest {
 protected:
  void SetUp() override { pool_ = open(); }
  std::shared_ptr<SpellCorrectorSlot> slot() {
    return std::make_shared<SpellCorrectorSlot>(platform::shared_runtime().executor());
  }
  // The slot's corrector, read under its lock.
  std::shared_ptr<const SpellCorrector> current(SpellCorrectorSlot& s) {
    // The copied pointer keeps this corrector alive after the guard is released, even if a rebuild
    // swaps in another one.
    auto guard = run(s.mutex.lock());
    return s.corrector;
  }
  // Adds a new document with one chunk. Without a path the document points to vault.txt in the
  // test's home, which exists only if the test writes it. seq_ gives each document a different
  // hash.
  void add_chunk(const std::string& content, const std::string& path = "") {
    std::string source = path.empty() ? (home_.path() / "vault.txt").string() : path;
    // Indexed by this device, as the indexer stamps it.
    ASSERT_TRUE(pool_.execute("INSERT INTO documents (source_path, filename, hash_blake3, indexed_by_node_id) VALUES (?1, 'f', ?2, ?3)",
                              {source, std::to_string(++seq_), vault::get_or_create_node_id(pool_).value_or("")}));
    // MAX(id) picks the document just inserted, and the count of its chunks gives the next index,
    // here 0.
    ASSERT_TRUE(pool_.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES ((SELECT MAX(id) FROM documents), (SELECT COUNT(*) FROM document_chunks WHERE doc_id = (SELECT MAX(id) FROM documents)), ?1)", {content}));
  }
  // "session_count whitelisted last_session_id" of a word's row.
  std::string dictionary(const std::string& word) {
    auto r = pool_.query_row("SELECT session_count, whitelisted, last_session_id FROM user_dictionary WHERE word = ?1", {word});
    if (!r || !*r) return "<none>";
    const db::Row& row = **r;
    return std::to_string(row[0].as_int()) + " " + std::to_string(row[1].as_int()) + " " + row[2].as_text();
  }

  db::DbPool pool_;
  int seq_ = 0;
};

TEST_F(SpellUpkeep, StartUpWithAnEmptyVaultLeavesAnEmptyCorrector) {
  auto s = slot();
  // A new slot holds no corrector at all. After start-up it must hold one even when there are no
  // words, which is why the two states are checked separately.
  EXPECT_EQ(current(*s), nullptr);
  log::Capture capture("info");
  run(init_from_vault(pool_, s, vault::purge_stale));
  auto sc = current(*s);
  ASSERT_NE(sc, nullptr);
  EXPECT_TRUE(sc->vocabulary.empty());
  EXPECT_EQ(correct_query(*sc, " unchanged  ").text, " unchanged  ");
  // A purge that removes nothing leaves no such line in the log.
  EXPECT_FALSE(capture.contains("[startup] purge_stale"));
  bool initialised = false;
  // The records are searched by hand because the target matters here as well as the message.
  for (const auto& r : capture.records())
    if (r.message == "[spell] corrector initialised from vault vocab") initialised = r.target == "zembra_desktop";
  EXPECT_TRUE(initialised);
}

TEST_F(SpellUpkeep, StartUpPurgesFirstThenBuildsFromTheChunks) {
  // Only vault.txt is created. gone.txt never exists, so its document is the one the purge counts
  // as missing.
  test::write_file(home_.path() / "vault.txt", "x");
  add_chunk("The quarterly Revenue report, 2024: revenue-growth and naive plans.");
  add_chunk("vanished words", (home_.path() / "gone.txt").string());
  auto s = slot();
  log::Capture capture("info");
  run(init_from_vault(pool_, s, vault::purge_stale));
  EXPECT_TRUE(capture.contains("[startup] purge_stale removed 1 missing-file documents"));
  auto sc = current(*s);
  // "The", "and" and "2024" are absent, while "revenue-growth" is split and supplies growth.
  // "revenu" below then needs one insertion to become revenue.
  ASSERT_NE(sc, nullptr);
  // The sample reads chunks whatever their document's state: the purge keeps chunks in place.
  EXPECT_EQ(sc->vocabulary, (std::unordered_set<std::string>{"quarterly", "revenue", "report", "growth", "naive",
                                                             "plans", "vanished", "words"}));
  EXPECT_EQ(correct_query(*sc, "revenu").text, "revenue");
}

TEST_F(SpellUpkeep, OnlyTheFirst5000ChunksAreSampled) {
  // BEGIN, the inserts and COMMIT must go through the same connection to form one transaction; it
  // also spares a commit for each of the 5001 chunks.
  auto conn = pool_.acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->exec("BEGIN"));
  ASSERT_TRUE((*conn)->execute("INSERT INTO documents (source_path, filename, hash_blake3) VALUES ('/x', 'x', 'h')"));
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE((*conn)->execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = 1), 'common words')"));
  // Chunk 5001 is the only one with this word, so its absence from the sample shows where reading
  // stops.
  ASSERT_TRUE((*conn)->execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (1, (SELECT COUNT(*) FROM document_chunks WHERE doc_id = 1), 'hiddenword')"));
  ASSERT_TRUE((*conn)->exec("COMMIT"));
  const Words sample = load_chunk_sample(pool_);
  // Compared as sets, since repeats and order in the sample do not matter here.
  EXPECT_EQ(std::unordered_set<std::string>(sample.begin(), sample.end()), (std::unordered_set<std::string>{"common", "words"}));
}

TEST_F(SpellUpkeep, AWordSeenInThreeSessionsIsWhitelistedAndSurvivesARebuild) {
  add_chunk("zorblat appears in the vault");
  auto s = slot();
  run(vault::rebuild_spell_after_index(pool_, s));
  EXPECT_EQ(correct_query(*current(*s), "zorblax").text, "zorblat");  // one edit from a vault word

  // The count rises when the session differs from the last one stored: A gives 1, A again leaves
  // 1, B gives 2 and C gives 3, at which the word is whitelisted.
  run(record_query_words(pool_, {"zorblax"}, "A"));
  EXPECT_EQ(dictionary("zorblax"), "1 0 A");
  run(record_query_words(pool_, {"zorblax", "zorblax"}, "A"));  // same session: nothing changes
  EXPECT_EQ(dictionary("zorblax"), "1 0 A");
  run(record_query_words(pool_, {"zorblax"}, "B"));
  EXPECT_EQ(dictionary("zorblax"), "2 0 B");
  run(record_query_words(pool_, {"zorblax"}, "C"));
  EXPECT_EQ(dictionary("zorblax"), "3 1 C");
  // Only the last session is remembered, so going back to A counts once more.
  run(record_query_words(pool_, {"zorblax"}, "A"));
  EXPECT_EQ(dictionary("zorblax"), "4 1 A");  // stays whitelisted

  // Recording does not touch the running corrector; the next rebuild does.
  EXPECT_EQ(correct_query(*current(*s), "zorblax").text, "zorblat");
  log::Capture capture("info");
  // The rebuild reads the whitelist from the dictionary. zorblat is still in the vault, so the
  // word stays as typed because of the whitelist, not for want of a candidate.
  run(vault::rebuild_spell_after_demo(pool_, s));
  const Correction c = correct_query(*current(*s), "zorblax");
  EXPECT_EQ(c.text, "zorblax");
  EXPECT_TRUE(c.unresolved.empty());
  EXPECT_TRUE(capture.contains("[spell] corrector rebuilt after demo vault index"));
}

TEST_F(SpellUpkeep, SessionChangesCountAsTheyCome) {
  // Two different sessions are enough: A, B, A are three changes, so the count reaches 3 and the
  // word is whitelisted.
  for (const char* session : {"A", "B", "A"}) run(record_query_words(pool_, {"quux"}, session));
  EXPECT_EQ(dictionary("quux"), "3 1 A");
}

TEST_F(SpellUpkeep, ARebuildDoesNotHoldTheLockWhileItLoads) {
  add_chunk("alpha bravo charlie");
  auto s = slot();
  {
    // Every connection lent out: the rebuild's load waits for one. Meanwhile the slot stays free, so a
    // reader is never kept from the corrector by a load.
    std::vector<db::PooledConnection> all;
    // Takes as many connections as the default pool options allow, so that the next request has to
    // wait.
    for (std::size_t i = 0; i < db::PoolOptions{}.max_connections; ++i) {
      auto c = pool_.acquire();
      ASSERT_TRUE(c) << c.error().message;
      all.push_back(std::move(*c));
    }
    auto done = asio::co_spawn(platform::shared_runtime().executor(), vault::rebuild_spell_after_index(pool_, s),
                               asio::use_future);
    // Waits up to 500 times 10 ms, about five seconds, for the rebuild to queue for a connection.
    // Testing the lock earlier would prove nothing, as the rebuild might not have started.
    for (int i = 0; i < 500 && pool_.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(pool_.waiting(), 0u) << "the rebuild never asked for a connection";
    // The guard from try_lock is a temporary that ends with this statement; if it were kept, the
    // rebuild could not swap later.
    EXPECT_TRUE(s->mutex.try_lock().has_value()) << "the slot is locked while the rebuild loads";
    // The connections must go back before done.get(), or the rebuild and this thread would wait
    // for each other.
    all.clear();
    done.get();
  }
  EXPECT_NE(current(*s), nullptr);

  // With the slot locked by a reader, a rebuild still loads and builds; it waits only to swap.
  auto guard = run(s->mutex.lock());
  auto done = asio::co_spawn(platform::shared_runtime().executor(), vault::rebuild_spell_after_index(pool_, s), asio::use_future);
  // Still unfinished after 300 ms, because the swap needs the lock held here.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Read directly, as this test holds the lock; current() would wait for it forever. Keeping the
  // old corrector alive also means the new one cannot reuse its address, so comparing pointers is
  // enough.
  const auto before = s->corrector;
  // Unlock before done.get(), since the rebuild cannot finish without the lock.
  guard.unlock();
  done.get();
  EXPECT_NE(current(*s), before);
}

}  // namespace
}  // namespace zembra::spell
