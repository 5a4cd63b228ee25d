// The Secret Service backend against a real service: a private session bus with gnome-keyring-daemon,
// started by the test itself. Skipped (with the reason) where those programs are not installed.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include "db/pending_erase.h"
#include "platform/credential_store.h"
#include "platform/paths.h"
#include "secure_store/secure_store.h"
#include "system_commands/erase.h"
#include "support/test_env.h"
#include "util/result.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tests the Secret Service credential store in two layers. The outer tests probe a missing bus,
// then start this same program again inside a private session bus with its own keyring, marked by
// an environment variable. The inner tests run only there: they store and remove entries, check
// that this backend is the default, and run a full erase with the keyring unlocked and locked.
// They share one keyring during a run, so what one leaves behind is visible to the next. This
// helper looks a program up in PATH, which decides whether the inner run is possible.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string p = path;
  // Walks the entries between colons: for /a:/b, start goes 0, 3, 6 and stops past the length of
  // 5. Empty entries are skipped, so the current directory is not searched.
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    if (end > start && ::access((p.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Only the presence of the variable counts, not its value.
bool inside_private_bus() { return std::getenv("ZEMBRA_SECRET_SERVICE_INNER") != nullptr; }

TEST(SecretService, ProbeGivesUpWhenNoServiceAnswers) {
  if (inside_private_bus()) GTEST_SKIP() << "outer-only test";
  {
    // The block ends this override before the next one is set, so the two cases do not overlap.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_EQ(platform::make_secret_service_credential_store(), nullptr);
  }
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zembra-test-bus");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::make_secret_service_credential_store(300ms), nullptr);
  // The probe is given 300 ms; the wide margin allows for a slow machine while still catching a
  // probe that ignores its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Runs the Inner tests below in this same program inside a private session bus with a keyring.
TEST(SecretService, RealServiceOnAPrivateSessionBus) {
  // Stops the inner process from starting another copy of itself.
  if (inside_private_bus()) GTEST_SKIP() << "outer-only test";
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon"))
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed: Secret Service test skipped";
  test::TempHome home;  // the keyring files go here
  std::string self = platform::paths::exe_path().string();
  // timeout ends a run that hangs. dbus-run-session supplies the bus and removes it afterwards;
  // printf feeds the keyring its password, pw, which the locked-keyring test uses again. Exit code
  // 90 marks a daemon that did not start, and exec replaces the shell so that the test program's
  // own exit code comes back.
  std::string cmd =
      "timeout 120 dbus-run-session -- sh -c '"
      "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90; "
      "ZEMBRA_SECRET_SERVICE_INNER=1 exec \"" + self + "\" --gtest_filter=SecretServiceInner.*' > \"" +
      (home.path() / "inner.log").string() + "\" 2>&1";
  int rc = std::system(cmd.c_str());
  std::string log = test::read_file(home.path() / "inner.log");
  // system() returns a wait status, not an exit code, so it has to be unpacked. The log is
  // attached because the inner output goes only to that file.
  ASSERT_TRUE(WIFEXITED(rc)) << log;
  if (WEXITSTATUS(rc) == 90) GTEST_SKIP() << "gnome-keyring-daemon could not start here: " << log;
  EXPECT_EQ(WEXITSTATUS(rc), 0) << log;
  EXPECT_NE(log.find("[  PASSED  ]"), std::string::npos) << log;
  // A gtest run whose tests were skipped still exits with 0, so the exit code alone would not show
  // that the inner tests really ran.
  EXPECT_EQ(log.find("[  SKIPPED ]"), std::string::npos) << log;
}

// Skipping in SetUp keeps the test body from running. Without it, a plain run of this program
// would write to and erase from the user's own keyring.
class SecretServiceInner : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!inside_private_bus()) GTEST_SKIP() << "runs only inside the private session bus";
  }
};

TEST_F(SecretServiceInner, EntriesRoundTripAndFollowTheStoreRules) {
  auto store = platform::make_secret_service_credential_store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->backend_name(), "secret-service");
  auto missing = store->get("zembra-ai", "access-token");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "No matching entry found in secure storage");

  const std::string value = "token \xF0\x9F\x98\x80 with 'quotes'";
  ASSERT_TRUE(store->set("zembra-ai", "access-token", value));
  // The same name under another service is a separate entry; overwriting or reading one must not
  // touch the other.
  ASSERT_TRUE(store->set("zembra", "access-token", "other service"));
  EXPECT_EQ(*store->get("zembra-ai", "access-token"), value);
  EXPECT_EQ(*store->get("zembra", "access-token"), "other service");
  ASSERT_TRUE(store->set("zembra-ai", "access-token", "replaced"));
  EXPECT_EQ(*store->get("zembra-ai", "access-token"), "replaced");

  // Each x takes 2 bytes in UTF-16, so 1281 of them make 2562, just over the limit of 2560. The
  // refusal must leave the old value, which the second store reads below.
  auto too_long = store->set("zembra-ai", "access-token", std::string(1281, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");

  // A second store (a later run) finds what the first wrote.
  auto again = platform::make_secret_service_credential_store();
  EXPECT_EQ(*again->get("zembra-ai", "access-token"), "replaced");
  ASSERT_TRUE(again->remove("zembra-ai", "access-token"));
  EXPECT_FALSE(store->get("zembra-ai", "access-token"));
  EXPECT_EQ(store->remove("zembra-ai", "access-token").error().kind, platform::CredentialErrorKind::NoEntry);
}

TEST_F(SecretServiceInner, ChosenByDefaultAndHoldsTheVaultKey) {
  test::ScopedEnv force("ZEMBRA_CREDENTIAL_STORE", std::nullopt);
  // With no store set and the override variable gone, the next credential_store() call has to
  // choose one itself.
  platform::set_credential_store(nullptr);
  EXPECT_EQ(platform::credential_store()->backend_name(), "secret-service");
  test::TempDir dir;
  // Created requires that no earlier inner test left a vault-key entry in the shared keyring. The
  // second call must report Present and leave the key unchanged, since a new key could not open
  // data sealed with the old one.
  EXPECT_EQ(secure_store::get_or_create_vault_key(dir.path() / "zembra.db"), secure_store::VaultKeyOutcome::Created);
  auto key = secure_store::get_entry("vault-key");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 64u);
  EXPECT_EQ(secure_store::get_or_create_vault_key(dir.path() / "zembra.db"), secure_store::VaultKeyOutcome::Present);
  EXPECT_EQ(*secure_store::get_entry("vault-key"), *key);
  platform::set_credential_store(nullptr);
}

// The credential store is chosen at each start, so an erase clears both: every entry the program writes in
// the Secret Service, and the file store's folder, whichever of the two this run chose.
TEST_F(SecretServiceInner, AnEraseClearsBothStoresWhicheverIsChosen) {
  for (bool file_chosen : {true, false}) {
    SCOPED_TRACE(file_chosen ? "file store chosen" : "Secret Service chosen");
    // A new home for each pass, made before the file store's default folder is looked up, so the
    // second pass does not see files from the first.
    test::TempHome home;
    auto service = platform::make_secret_service_credential_store();
    ASSERT_NE(service, nullptr);
    auto files = platform::make_file_credential_store(platform::default_file_credential_dir());
    for (const auto& store : {service, files}) {
      // Both stores are filled whichever is chosen; otherwise the unchosen one would be empty and
      // would pass the checks below without being erased.
      for (const auto& e : secure_store::kAllEntries) ASSERT_TRUE(store->set(e.service, e.name, "v"));
    }
    // Stands for another program's data in the same keyring, which the erase must leave alone.
    ASSERT_TRUE(service->set("another-program", "its-entry", "kept"));
    platform::set_credential_store(file_chosen ? files : service);
    db::AppFolders folders;
    folders.app_data_dir = home.path() / "data";
    folders.local_app_data_dir = folders.app_data_dir;
    // The pending erase is requested by this marker file.
    test::write_file(folders.app_data_dir / db::kEraseMarker, "");
    db::EraseScope scope = system_commands::full_erase_scope(folders);
    scope.report = [](log::Level, std::string) {};
    EXPECT_TRUE(db::apply_pending_erase(scope).complete);
    for (const auto& e : secure_store::kAllEntries) EXPECT_FALSE(service->get(e.service, e.name)) << e.name;
    EXPECT_FALSE(fs::exists(platform::default_file_credential_dir()));
    EXPECT_TRUE(service->get("another-program", "its-entry"));
    ASSERT_TRUE(service->remove("another-program", "its-entry"));
    // Drops the chosen store before this pass's home goes out of scope.
    platform::set_credential_store(nullptr);
  }
}

// The store's answer to whether an entry is there; nothing when it cannot tell.
std::optional<bool> stored(platform::CredentialStore& store, std::string_view service, std::string_view name) {
  auto r = store.exists(service, name);
  // A failed check stays apart from false, so an entry that could not be looked up does not pass
  // as deleted.
  return r ? std::optional<bool>(*r) : std::nullopt;
}

// The default collection locked, as a desktop keeps the keyring until its user unlocks it.
void lock_default_collection() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_NE(service, nullptr) << (err ? err->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(collection, nullptr) << (err ? err->message : "");
  GList* objects = g_list_append(nullptr, collection);
  // The return value is the number of objects locked, here the one collection.
  EXPECT_EQ(secret_service_lock_sync(service, objects, nullptr, nullptr, &err), 1) << (err ? err->message : "");
  // Frees only the list cells; the collection still has its own reference, released next.
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
}

// Unlocks it with its password the way the keyring's own unlock step does, without a prompt.
void unlock_default_collection(const std::string& password) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_NE(bus, nullptr) << (err ? err->message : "");
  // The plain algorithm sends secrets unencrypted over the bus and needs no key exchange, so its
  // input is an empty string. The call waits at most 5000 ms.
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
      g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  ASSERT_NE(opened, nullptr) << (err ? err->message : "");
  const gchar* session = nullptr;
  GVariant* ignored = nullptr;
  // The & makes session point into opened, so opened must stay alive until the secret has been
  // built. The v yields a new reference, which is why ignored is released separately.
  g_variant_get(opened, "(v&o)", &ignored, &session);
  // A secret is the session path, its parameters (empty for plain), the password bytes and a
  // content type. The new variant is floating and is taken over by the message below.
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  GVariant* done = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/aliases/default", secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  // EXPECT rather than ASSERT, so that the releases below still run after a failure.
  EXPECT_NE(done, nullptr) << (err ? err->message : "");
  if (done) g_variant_unref(done);
  g_variant_unref(ignored);
  g_variant_unref(opened);
  g_object_unref(bus);
}

// With the keyring locked and its unlock prompt not answered, the erase cannot delete the entries: it says
// which, keeps its marker and never calls itself complete; the next start, the keyring unlocked, finishes.
TEST_F(SecretServiceInner, AnEraseWithTheKeyringLockedSaysWhatIsLeftAndFinishesLater) {
  test::TempHome home;
  auto service = platform::make_secret_service_credential_store();
  ASSERT_NE(service, nullptr);
  // The entries are written before locking, while the keyring still accepts them without a prompt.
  for (const auto& e : secure_store::kAllEntries) ASSERT_TRUE(service->set(e.service, e.name, "v"));
  lock_default_collection();
  // Locked, the entries are still there (the check asks without unlocking anything).
  EXPECT_EQ(stored(*service, "zembra-ai", "vault-key"), std::optional<bool>(true));
  platform::set_credential_store(service);

  db::AppFolders folders;
  folders.app_data_dir = home.path() / "data";
  folders.local_app_data_dir = folders.app_data_dir;
  test::write_file(folders.app_data_dir / db::kEraseMarker, "");
  std::vector<std::string> lines;
  // Builds a new scope on each call, as a separate program start would, and clears the lines so
  // that the checks see only the latest run.
  auto erase = [&] {
    lines.clear();
    db::EraseScope scope = system_commands::full_erase_scope(folders);
    scope.report = [&](log::Level, std::string m) { lines.push_back(std::move(m)); };
    return db::apply_pending_erase(scope);
  };
  const auto start = std::chrono::steady_clock::now();
  auto first = erase();
  // Nobody answers the unlock prompt here, so the erase has to give up by itself instead of
  // waiting for ever.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_TRUE(first.marker_found);
  EXPECT_FALSE(first.complete);
  EXPECT_TRUE(fs::exists(folders.app_data_dir / db::kEraseMarker));
  // Two entries are sampled. Each must appear in the returned list under its exact text and in a
  // log line that goes on to name the backend before the reason.
  for (const char* name : {"vault-key", "backend-jwt-secret"}) {
    const std::string shown = std::string("the credential entry zembra-ai/") + name;
    EXPECT_NE(std::find(first.left.begin(), first.left.end(), shown), first.left.end()) << name;
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with("[ERASE] Could not delete " + shown + ": secret-service store: "); }),
              lines.end())
        << name;
  }
  for (const auto& l : lines) EXPECT_EQ(l.find("Factory reset complete"), std::string::npos) << l;
  // Ends the test here if nothing was reported, because back() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("[ERASE] Factory reset incomplete — not deleted: ")) << lines.back();

  // The same password the private keyring was started with.
  unlock_default_collection("pw");
  EXPECT_EQ(*service->get("zembra-ai", "vault-key"), "v");  // nothing was lost or half-deleted
  // Nothing recreates the marker between the runs; the second erase works from the one the first
  // kept.
  auto second = erase();
  EXPECT_TRUE(second.complete);
  EXPECT_TRUE(second.left.empty());
  // Requires a definite false, so a keyring that is still locked or unreachable fails here instead
  // of looking empty.
  for (const auto& e : secure_store::kAllEntries)
    EXPECT_EQ(stored(*service, e.service, e.name), std::optional<bool>(false)) << e.name;
  EXPECT_FALSE(fs::exists(folders.app_data_dir / db::kEraseMarker));
  platform::set_credential_store(nullptr);
}

}  // namespace
}  // namespace zembra
