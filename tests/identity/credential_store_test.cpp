// The credential store backends: the same limits, texts and behaviour on the file and in-memory stores.
#include "platform/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/test_env.h"

namespace zembra {
namespace {

using platform::CredentialErrorKind;
using platform::CredentialStore;

// Pairs a label with a factory, so that one set of tests runs on every backend listed at the
// instantiation. The in-memory factory ignores the folder it is given.
struct Backend {
  const char* name;
  std::function<std::shared_ptr<CredentialStore>(const std::filesystem::path&)> make;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

class CredentialBackendTest : public ::testing::TestWithParam<Backend> {
 protected:
  test::TempDir dir_;
  // Members are initialised in the order they are declared, so dir_ must stay above this line. The
  // fixture does not create the subfolder, which leaves that to the file store.
  std::shared_ptr<CredentialStore> store_ = GetParam().make(dir_.path() / "zembra-ai");
};

TEST_P(CredentialBackendTest, MissingEntryGivesTheNoEntryText) {
  auto v = store_->get("zembra-ai", "access-token");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, CredentialErrorKind::NoEntry);
  EXPECT_EQ(v.error().text, "No matching entry found in secure storage");
  // Removing an absent entry is an error as well, so code that just wants the entry gone has to
  // accept NoEntry.
  auto r = store_->remove("zembra-ai", "access-token");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialErrorKind::NoEntry);
}

TEST_P(CredentialBackendTest, ValuesRoundTripExactlyAndReplaceEarlierOnes) {
  const std::string cases[] = {
      "plain",
      "",                                       // empty value
      "with\nnewline and 'quotes' and \"dq\"",
      "emoji \xF0\x9F\x98\x80 and \xF0\x90\x8D\x88",  // outside the BMP: surrogate pairs in UTF-16
      std::string(1280, 'x'),                   // exactly at the limit
  };
  // All values go under one name, so each round also shows that the former value is replaced. The
  // empty text counts as a stored value: get succeeds and returns it.
  for (const auto& value : cases) {
    ASSERT_TRUE(store_->set("zembra-ai", "refresh-token", value)) << value.size();
    auto back = store_->get("zembra-ai", "refresh-token");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
  }
}

// The file store names a file after the entry name, a dot and the service, as in
// "vault-key.zembra-ai". Dots and slashes inside a name must therefore not lead to another entry's
// file or out of the folder.
TEST_P(CredentialBackendTest, ServicesAndNamesAreSeparateEntries) {
  ASSERT_TRUE(store_->set("zembra-ai", "a.b", "one"));
  ASSERT_TRUE(store_->set("zembra", "a.b", "two"));
  ASSERT_TRUE(store_->set("zembra-ai", "a", "three"));      // "a" + ".zembra-ai" must not meet "a.b"
  ASSERT_TRUE(store_->set("zembra-ai", "../escape", "four"));  // stays inside the store
  EXPECT_EQ(*store_->get("zembra-ai", "a.b"), "one");
  EXPECT_EQ(*store_->get("zembra", "a.b"), "two");
  EXPECT_EQ(*store_->get("zembra-ai", "a"), "three");
  EXPECT_EQ(*store_->get("zembra-ai", "../escape"), "four");
  ASSERT_TRUE(store_->remove("zembra-ai", "a.b"));
  EXPECT_FALSE(store_->get("zembra-ai", "a.b"));
  EXPECT_EQ(*store_->get("zembra", "a.b"), "two");
}

// The 2560 in the message counts bytes of UTF-16, two per unit: 1280 units fit exactly, while 1281
// would take 2562 bytes. Entry names are tried on both sides of their limit too, 513 accepted and
// 514 refused.
TEST_P(CredentialBackendTest, LimitsGiveTheTooLongTextAndKeepTheEarlierValue) {
  ASSERT_TRUE(store_->set("zembra-ai", "access-token", "earlier"));
  struct Case {
    std::string name, value, text;
  } cases[] = {
      {"access-token", std::string(1281, 't'),
       "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
      // 640 characters outside the BMP are 1280 UTF-16 units (fits); 641 are 1282 (too long).
      {"access-token", [] { std::string s; for (int i = 0; i < 641; ++i) s += "\xF0\x9F\x98\x80"; return s; }(),
       "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"},
      {std::string(514, 'n'), "v", "Attribute 'user' is longer than platform limit of 513 chars"},
  };
  for (const auto& c : cases) {
    auto r = store_->set("zembra-ai", c.name, c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CredentialErrorKind::TooLong);
    EXPECT_EQ(r.error().text, c.text);
  }
  EXPECT_EQ(*store_->get("zembra-ai", "access-token"), "earlier");
  std::string fits;
  for (int i = 0; i < 640; ++i) fits += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(store_->set("zembra-ai", "access-token", fits));
  EXPECT_TRUE(store_->set("zembra-ai", std::string(513, 'n'), "v"));
}

TEST_P(CredentialBackendTest, InvalidUtf8IsRefused) {
  // The byte C3 opens a two-byte sequence and needs a continuation byte from 80 to BF; 28 is a
  // plain bracket.
  auto r = store_->set("zembra-ai", "x", "\xC3\x28");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Data is not UTF-8 encoded");
}

// The function at the end gives the instances the suffixes "memory" and "file" instead of an
// index. GoogleTest allows only letters, digits and underscores there, which limits what a Backend
// may be called.
INSTANTIATE_TEST_SUITE_P(
    Backends, CredentialBackendTest,
    ::testing::Values(Backend{"memory", [](const std::filesystem::path&) -> std::shared_ptr<CredentialStore> {
                                return platform::make_in_memory_credential_store();
                              }},
                      Backend{"file", [](const std::filesystem::path& d) { return platform::make_file_credential_store(d); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileCredentialStore, FolderIsPrivateAndFilesAre0600) {
  test::TempDir dir;
  auto folder = dir.path() / "zembra-ai";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0755);  // too open: tightened on use
  auto store = platform::make_file_credential_store(folder);
  ASSERT_TRUE(store->set("zembra-ai", "vault-key", "secret"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask removes the file-type bits from st_mode, so that just the permission bits are
  // compared.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "vault-key.zembra-ai").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::read_file(folder / "vault-key.zembra-ai"), "secret");
  // No temporary files are left behind by writes.
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(folder)) (void)e, ++files;
  EXPECT_EQ(files, 1u);
}

TEST(FileCredentialStore, AStoredFileThatIsNotUtf8ReadsAsBadEncoding) {
  test::TempDir dir;
  auto store = platform::make_file_credential_store(dir.path());
  ASSERT_TRUE(store->set("zembra-ai", "vault-key", "x"));
  // Written past the store, so the next get has to read the disk and check the bytes; a cached "x"
  // would let the damage go unnoticed.
  test::write_file(dir.path() / "vault-key.zembra-ai", "\xFF\xFE");
  auto v = store->get("zembra-ai", "vault-key");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, CredentialErrorKind::BadEncoding);
}

TEST(FileCredentialStore, AFolderThatCannotBeCreatedIsNoAccess) {
  test::TempDir dir;
  test::write_file(dir.path() / "blocker", "a file where the folder should be");
  // Building the store succeeds although its folder cannot exist; the problem shows at the first
  // access. It must be NoAccess and not NoEntry, because a caller could take NoEntry to mean that
  // no key was ever saved.
  auto store = platform::make_file_credential_store(dir.path() / "blocker" / "zembra-ai");
  auto v = store->get("zembra-ai", "vault-key");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, CredentialErrorKind::NoAccess);
  EXPECT_TRUE(v.error().text.starts_with("Couldn't access platform secure storage: ")) << v.error().text;
}

TEST(CredentialStoreChoice, ForcedFileBackendUsesTheConfigFolder) {
  test::TempHome home;
  test::ScopedEnv force("ZEMBRA_CREDENTIAL_STORE", "file");
  // Clearing the process-wide store makes the next credential_store() call choose again from the
  // environment, so this has to follow the ScopedEnv lines.
  platform::set_credential_store(nullptr);
  auto store = platform::credential_store();
  EXPECT_EQ(store->backend_name(), "file");
  ASSERT_TRUE(store->set("zembra-ai", "installation-salt", "00"));
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".config" / "zembra-ai" / "installation-salt.zembra-ai"));
  // The chosen store points into the temporary home, which goes away at the end of the test, so it
  // must not stay installed.
  platform::set_credential_store(nullptr);
}

TEST(CredentialStoreChoice, WithoutASessionBusTheFileStoreIsChosen) {
  test::TempHome home;
  // Takes the override away, since a value set outside the test would decide the choice before the
  // missing bus could.
  test::ScopedEnv force("ZEMBRA_CREDENTIAL_STORE", std::nullopt);
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  platform::set_credential_store(nullptr);
  EXPECT_EQ(platform::credential_store()->backend_name(), "file");
  platform::set_credential_store(nullptr);
}

TEST(CredentialStoreChoice, ForcedSecretServiceWithoutABusFailsVisibly) {
  test::TempHome home;
  test::ScopedEnv force("ZEMBRA_CREDENTIAL_STORE", "secret-service");
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  platform::set_credential_store(nullptr);
  // A forced backend does not fall back to files: the call fails, so secrets do not silently land
  // somewhere other than where the setting asked.
  auto v = platform::credential_store()->get("zembra-ai", "vault-key");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, CredentialErrorKind::NoAccess);
  platform::set_credential_store(nullptr);
}

}  // namespace
}  // namespace zembra
