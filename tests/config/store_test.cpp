// The configuration store on a real encrypted database: reads, UI writes with sealing, the full listing.
#include <gtest/gtest.h>

#include <thread>

#include "config/sealing.h"
#include "config/store.h"
#include "db/db_fixture.h"
#include "embed/onnx_embed.h"
#include "llm/settings.h"
#include "util/org_key.h"

namespace zembra {
namespace {

// Exercises the configuration store on a real database and looks at each value from two sides:
// through the store's functions, which seal and open, and as the raw row. raw_value and put_raw go
// past the store by SQL, to see what is at rest and to plant rows that the store would refuse or
// seal. Removing the vault key from the base fixture's credential store locks the sealed rows. The
// readers then part ways: config_get returns an error, read_config_value reports the value as
// absent and config_get_all lists it as null.
class ConfigStoreTest : public test::DbTest {
 protected:
  void SetUp() override { pool_ = open(); }
  void TearDown() override { pool_.close(); }

  // Gives nullopt for a missing row. A failed query gives nullopt too but also fails the test, so
  // the two are not mixed up.
  std::optional<std::string> raw_value(const std::string& key) {
    auto v = pool_.query_value("SELECT value FROM config WHERE key = ?1", {key});
    EXPECT_TRUE(v);
    if (!v || !*v) return std::nullopt;
    return (*v)->as_text();
  }
  // Goes past sealing, the protected keys and the organisation id rule, and replaces a row that is
  // already there.
  void put_raw(const std::string& key, const std::string& value) {
    ASSERT_TRUE(pool_.execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", {key, value}));
  }
  void remove_vault_key() { ASSERT_TRUE(store_->remove("zembra-ai", "vault-key")); }

  db::DbPool pool_;
};

TEST_F(ConfigStoreTest, AbsentEmptyAndPlainValues) {
  // Absence is a successful result holding nullopt, not an error, and it differs from a stored
  // empty string, which comes back as "".
  EXPECT_EQ(config::config_get(pool_, "never_written").value(), std::nullopt);
  EXPECT_EQ(config::read_config_value(pool_, "never_written").value(), std::nullopt);
  ASSERT_TRUE(config::config_set(pool_, "chat_provider", ""));
  EXPECT_EQ(config::config_get(pool_, "chat_provider").value(), std::optional<std::string>(""));
  EXPECT_EQ(config::read_config_value(pool_, "chat_provider").value(), std::optional<std::string>(""));
  ASSERT_TRUE(config::config_set(pool_, "chat_provider", "anthropic"));
  EXPECT_EQ(raw_value("chat_provider"), "anthropic");
  EXPECT_EQ(config::read_config_value(pool_, "chat_provider").value(), "anthropic");
  // Keys compare byte for byte.
  EXPECT_EQ(config::config_get(pool_, "Chat_Provider").value(), std::nullopt);
}

TEST_F(ConfigStoreTest, SensitiveKeysAreSealedAtRestAndOpenedForEveryReader) {
  // The org_id case needs a value that satisfies the id rule, or config_set would refuse it before
  // the row could be looked at.
  struct Case {
    const char* key;
    bool sealed;
    std::string value;
  } cases[] = {{"chat_api_key", true, "value of chat_api_key"}, {"My_Token", true, "value of My_Token"},
               {"brave_api_key", true, "value of brave_api_key"}, {"cloud_session_token", true, "value of a token"},
               {"api_keys", false, "value of api_keys"},         {"org_id", false, "7c1e9a4b-2d6f-4e8a-b3c5-9f0d1a2e6b74"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(config::config_set(pool_, c.key, c.value)) << c.key;
    auto raw = raw_value(c.key);
    ASSERT_TRUE(raw) << c.key;  // the row keeps the key's own spelling
    EXPECT_EQ(config::is_sealed(*raw), c.sealed) << c.key;
    if (c.sealed) {
      // The prefix alone would not show that the text is hidden, so the row is also searched for
      // the clear value.
      EXPECT_EQ(raw->find(c.value), std::string::npos) << c.key;
    }
    EXPECT_EQ(config::config_get(pool_, c.key).value(), c.value);
    EXPECT_EQ(config::read_config_value(pool_, c.key).value(), c.value);
  }
  // The listing opens sealed values as well; here the vault key is present.
  auto all = config::config_get_all(pool_);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["chat_api_key"], "value of chat_api_key");
  EXPECT_EQ((*all)["My_Token"], "value of My_Token");
}

TEST_F(ConfigStoreTest, ValueAlreadyInSealedFormIsSealedAgainOnlyUnderSensitiveKeys) {
  // A genuinely sealed text, so that opening it once too often would succeed and give "inner".
  const std::string looks_sealed = config::encrypt_value("inner").value();
  ASSERT_TRUE(config::config_set(pool_, "plain_setting", looks_sealed));
  EXPECT_EQ(raw_value("plain_setting"), looks_sealed);
  ASSERT_TRUE(config::config_set(pool_, "x_secret", looks_sealed));
  // If the prefix were taken as proof of sealing, this text would be stored as it is and read back
  // as "inner". Sealed again, it comes back as it was written.
  EXPECT_NE(raw_value("x_secret"), looks_sealed);
  EXPECT_EQ(config::config_get(pool_, "x_secret").value(), looks_sealed);  // opened once: the whole text
}

TEST_F(ConfigStoreTest, WithoutVaultKeySensitiveWritesFailAndChangeNothing) {
  ASSERT_TRUE(config::config_set(pool_, "chat_api_key", "old"));
  // The raw text is kept for comparison: sealing draws a new nonce, so even writing the same value
  // again would show as a change.
  const auto before = raw_value("chat_api_key");
  remove_vault_key();
  auto r = config::config_set(pool_, "chat_api_key", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, config::kVaultLockedSeal);
  EXPECT_EQ(raw_value("chat_api_key"), before);
  r = config::config_set(pool_, "fresh_token", "x");
  ASSERT_FALSE(r);
  // The refusal comes before the insert, so a new key gets no row at all, not an empty or a clear
  // one.
  EXPECT_EQ(raw_value("fresh_token"), std::nullopt);
  // A key that is not sensitive needs no vault key, so ordinary settings can still be written
  // while the vault is locked.
  EXPECT_TRUE(config::config_set(pool_, "chat_provider", "local"));

  // The sealed row: an error for config_get, absent for readers, null in the listing; never altered.
  EXPECT_EQ(config::config_get(pool_, "chat_api_key").error().message, config::kVaultLockedOpen);
  EXPECT_EQ(config::read_config_value(pool_, "chat_api_key").value(), std::nullopt);
  EXPECT_TRUE(config::config_get_all(pool_).value()["chat_api_key"].is_null());
  EXPECT_EQ(raw_value("chat_api_key"), before);
}

TEST_F(ConfigStoreTest, DamagedSealedValueFailsGetButReadsAsAbsentElsewhere) {
  // Planted by SQL, since config_set would seal the text under a key ending in "_key" and so
  // produce a well-formed value.
  put_raw("broken_key", "ENC:zz");
  put_raw("plain", "text");
  auto g = config::config_get(pool_, "broken_key");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "DECRYPT_ERR: hex decode failed: Invalid character 'z' at position 0");
  EXPECT_EQ(config::read_config_value(pool_, "broken_key").value(), std::nullopt);
  auto all = config::config_get_all(pool_).value();
  // Asked before the line below, because operator[] on a JSON object adds a null for a missing key
  // and would hide that the key was not listed.
  EXPECT_TRUE(all.contains("broken_key"));
  EXPECT_TRUE(all["broken_key"].is_null());
  // One damaged row does not spoil the listing; the other values still come through.
  EXPECT_EQ(all["plain"], "text");
  EXPECT_EQ(raw_value("broken_key"), "ENC:zz");
}

TEST_F(ConfigStoreTest, GetAllListsKeysInByteOrder) {
  for (const char* k : {"zeta", "Alpha", "alpha", "telemetry:crash_reporting_enabled", "_x", "beta_key"})
    ASSERT_TRUE(config::config_set(pool_, k, k));
  auto all = config::config_get_all(pool_);
  ASSERT_TRUE(all);
  // Byte order puts "A" (0x41) before "_" (0x5F) and that before "a" (0x61). beta_key is sealed at
  // rest and appears opened here.
  EXPECT_EQ(all->dump(),
            R"({"Alpha":"Alpha","_x":"_x","alpha":"alpha","beta_key":"beta_key",)"
            R"("telemetry:crash_reporting_enabled":"telemetry:crash_reporting_enabled","zeta":"zeta"})");
}

TEST_F(ConfigStoreTest, SecondWriteReplacesValueAndRefreshesTime) {
  ASSERT_TRUE(config::config_set(pool_, "k", "one"));
  // The time is set back by SQL because the stored text counts whole seconds: two writes within
  // one second could carry the same time.
  ASSERT_TRUE(pool_.execute("UPDATE config SET updated_at = '2000-01-01 00:00:00' WHERE key = 'k'"));
  ASSERT_TRUE(config::config_set(pool_, "k", "two"));
  auto rows = pool_.query("SELECT value, updated_at FROM config WHERE key = 'k'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0][0].as_text(), "two");
  EXPECT_NE((*rows)[0][1].as_text(), "2000-01-01 00:00:00");
  // Nineteen characters is the length of "2000-01-01 00:00:00", so the new time keeps the form of
  // the old one.
  EXPECT_EQ((*rows)[0][1].as_text().size(), 19u);
}

TEST_F(ConfigStoreTest, UiCannotReplaceTheMasterPinButMayJoinAnOrganisation) {
  // Planted by SQL, as config_set refuses this key.
  put_raw("master_pin_hash", "$argon2id$original");
  for (const char* k : {"master_pin_hash", "master_pin_length"}) {
    auto r = config::config_set(pool_, k, "1234");
    ASSERT_FALSE(r) << k;
    EXPECT_EQ(r.error().message,
              std::string("PROTECTED_KEY: ") + k + " can only be changed through the Master PIN commands");
  }
  EXPECT_EQ(raw_value("master_pin_hash"), "$argon2id$original");
  // This key had no row before, so the refusal covers creating one as well as replacing one.
  EXPECT_EQ(raw_value("master_pin_length"), std::nullopt);
  // Only the exact keys are protected.
  EXPECT_TRUE(config::config_set(pool_, "Master_Pin_Hash", "x"));
  ASSERT_TRUE(config::config_set(pool_, "org_id", "4e8a1c6f-2b9d-4f3e-a7c5-0d6b2e9f1a83"));
  EXPECT_EQ(config::read_config_value(pool_, "org_id").value(), "4e8a1c6f-2b9d-4f3e-a7c5-0d6b2e9f1a83");
}

// Every path that sets the organisation id refuses a guessable one, and nothing is written.
TEST_F(ConfigStoreTest, AWeakOrganisationIdIsRefusedOnEveryPath) {
  // Both functions have the same signature, which lets one list hold pointers to them. The rule
  // thus holds for the UI's writes and for those of the subsystems.
  for (auto set : {&config::config_set, &config::write_config_value}) {
    auto r = set(pool_, "org_id", "acme");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "WEAK_ORG_ID: " + std::string(util::org_key::kOrgIdRule));
    EXPECT_EQ(raw_value("org_id"), std::nullopt);
  }
}

TEST_F(ConfigStoreTest, DatabaseErrorsAreReturnedNotDefaulted) {
  // Renaming the table makes the statements fail while the database itself stays open.
  ASSERT_TRUE(pool_.execute("ALTER TABLE config RENAME TO config_gone"));
  // read_config_value hides a value it cannot open, but not a failing query: a caller must be able
  // to tell a broken database from a setting that was never written.
  for (auto r : {config::read_config_value(pool_, "k"), config::config_get(pool_, "k")}) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("no such table: config"), std::string::npos) << r.error().message;
  }
  EXPECT_NE(config::config_set(pool_, "k", "v").error().message.find("no such table: config"), std::string::npos);
  EXPECT_NE(config::config_get_all(pool_).error().message.find("no such table: config"), std::string::npos);
}

TEST_F(ConfigStoreTest, SettingsReaderFitsTheModulesThatTakeOne) {
  ASSERT_TRUE(config::config_set(pool_, "chat_api_key", "sk-test"));
  // One reader is converted to the type each module declares for itself; a signature that no
  // longer fits shows here as a compile error.
  llm::SettingsReader for_llm = config::settings_reader(pool_);
  onnx_embed::SettingsReader for_embed = config::settings_reader(pool_);
  EXPECT_EQ(llm::read_setting(for_llm, "chat_api_key"), "sk-test");
  EXPECT_EQ(for_embed("chat_api_key").value(), "sk-test");
  EXPECT_EQ(for_embed("missing").value(), std::nullopt);
}

TEST_F(ConfigStoreTest, SubsystemWritesSealWhenTheyCanAndUnlockSealsTheRest) {
  // A web-search key written by its own command is sealed while a vault key exists and still reads back.
  ASSERT_TRUE(config::write_config_value(pool_, "brave_api_key", "BSA-1"));
  EXPECT_TRUE(config::is_sealed(*raw_value("brave_api_key")));
  EXPECT_EQ(config::read_config_value(pool_, "brave_api_key").value(), "BSA-1");
  ASSERT_TRUE(config::write_config_value(pool_, "last_retention_sweep_day", "2026-01-02"));
  EXPECT_EQ(raw_value("last_retention_sweep_day"), "2026-01-02");

  // Without a key the value is kept in clear rather than lost; the unlock seals it later.
  const std::string key_hex = store_->get("zembra-ai", "vault-key").value();
  remove_vault_key();
  ASSERT_TRUE(config::write_config_value(pool_, "brave_api_key", "BSA-2"));
  EXPECT_EQ(raw_value("brave_api_key"), "BSA-2");
  put_raw("legacy_secret", "s3");
  put_raw("plain", "p");
  // Carries the prefix but could not be opened. Resealing goes by the prefix alone and passes over
  // it.
  put_raw("already_token", "ENC:00");
  EXPECT_EQ(config::reseal_plain_values(pool_).value(), 0u);  // still no key: everything stays
  EXPECT_EQ(raw_value("legacy_secret"), "s3");

  ASSERT_TRUE(store_->set("zembra-ai", "vault-key", key_hex));
  // Two rows are counted: brave_api_key and legacy_secret. The key "plain" is not sensitive and
  // already_token has the prefix.
  EXPECT_EQ(config::reseal_plain_values(pool_).value(), 2u);
  EXPECT_TRUE(config::is_sealed(*raw_value("brave_api_key")));
  EXPECT_TRUE(config::is_sealed(*raw_value("legacy_secret")));
  EXPECT_EQ(raw_value("plain"), "p");
  EXPECT_EQ(raw_value("already_token"), "ENC:00");  // never sealed twice
  EXPECT_EQ(config::read_config_value(pool_, "brave_api_key").value(), "BSA-2");
  EXPECT_EQ(config::read_config_value(pool_, "legacy_secret").value(), "s3");
}

TEST_F(ConfigStoreTest, ConcurrentWritersOfOneKeyLeaveOneRow) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(config::config_set(pool_, "race_token", std::to_string(i))); });
  // All the writers must have finished before the row is counted, and the threads use the test's
  // pool by reference.
  for (auto& t : threads) t.join();
  auto n = pool_.query_value("SELECT COUNT(*) FROM config WHERE key = 'race_token'");
  EXPECT_EQ((*n)->as_int(), 1);
  auto v = config::config_get(pool_, "race_token").value();
  ASSERT_TRUE(v);
  // The writers store "0" to "7", so whichever came last, one opened value of one character must
  // be left.
  EXPECT_EQ(v->size(), 1u);
}

}  // namespace
}  // namespace zembra
