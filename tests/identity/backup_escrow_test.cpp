// Recovery-code escrow of the vault key over a real file in a temporary home and an in-memory
// credential store.
#include "identity/backup_escrow.h"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

#include "platform/credential_store.h"
#include "platform/paths.h"
#include "secure_store/secure_store.h"
#include "support/test_env.h"
#include "util/aes_gcm.h"
#include "util/crockford.h"
#include "util/hex.h"

namespace zembra {
namespace {

namespace fs = std::filesystem;
using records::BackupEscrow;

// Sixty-four characters, a length ensure_escrow accepts; the same letter repeated 63 times counts
// as no usable key further down.
const std::string kKey(64, 'a');
const std::string kFixedCode = "0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ";

TEST(CrockfordBase32, EncodesMostSignificantBitFirstWithoutPadding) {
  // Each symbol carries five bits. One byte therefore needs two symbols, the second filled up with
  // zero bits on the right, while 20 bytes are 160 bits and give 32 symbols with nothing left
  // over, the size of a recovery code.
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0x66}, "CR"},                                  // 01100 110(00)
      {{0x00, 0x44, 0x32, 0x14, 0xc7}, "01234567"},    // exactly 40 bits
      {std::vector<std::uint8_t>(20, 0xff), std::string(32, 'Z')},
      {std::vector<std::uint8_t>(20, 0x00), std::string(32, '0')},
  };
  for (const auto& c : cases) EXPECT_EQ(util::crockford_base32(c.bytes), c.text);
}

TEST(RecoveryCode, FreshCodesAreEightGroupsOfFourAndDiffer) {
  // The ranges leave out I, L, O and U. Seven groups with a dash and one without make 39
  // characters, and normalising removes the seven dashes, which gives the 32 checked below.
  const std::regex shape("([0-9A-HJKMNP-TV-Z]{4}-){7}[0-9A-HJKMNP-TV-Z]{4}");
  std::string previous;
  for (int i = 0; i < 20; ++i) {
    std::string code = backup_escrow::new_recovery_code();
    EXPECT_TRUE(std::regex_match(code, shape)) << code;
    EXPECT_EQ(backup_escrow::normalize_recovery_code(code).size(), 32u);
    EXPECT_NE(code, previous);
    previous = code;
  }
}

TEST(RecoveryCode, NormalisationFoldsCaseLookalikesAndDropsTheRest) {
  struct Case {
    // In the non-ASCII row the literal is split before B because a hex escape takes in every hex
    // digit that follows it, and B is one.
    std::string in, out;
  } cases[] = {
      {"abcd-efgh", "ABCDEFGH"},
      {"O0 o", "000"},
      {"IiLl1", "11111"},
      {"UuXU", "X"},
      {"12-34 56\t78.9_", "123456789"},
      {"A\xc3\xa9Z\xe2\x80\x94" "B", "AZB"},  // non-ASCII characters are dropped whole
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_escrow::normalize_recovery_code(c.in), c.out) << c.in;
}

class BackupEscrowTest : public ::testing::Test {
 protected:
  // The functions under test are given no store, so this one has to be in place before the first
  // call. TearDown takes it out again so that the next test does not meet these entries.
  void SetUp() override { platform::set_credential_store(store_); }
  void TearDown() override { platform::set_credential_store(nullptr); }

  fs::path file() const { return platform::paths::app_data_dir() / "vault-key.escrow"; }
  // Turns every read error into nullopt, so a missing entry and a failing store look the same
  // here. Tests that need the difference must look at the store's own answer.
  std::optional<std::string> entry(std::string_view name) {
    auto v = store_->get("zembra-ai", name);
    return v ? std::optional(*v) : std::nullopt;
  }
  // A failed ASSERT leaves this helper but not the calling test, which is marked as failed and
  // runs on.
  void put_key(const std::string& key) { ASSERT_TRUE(store_->set("zembra-ai", "vault-key", key)); }
  // An escrow of `key` under the fixed code, written as the program writes it.
  BackupEscrow fixed_escrow(const std::string& key = kKey) {
    auto e = backup_escrow::wrap_vault_key(key, kFixedCode);
    EXPECT_TRUE(e);
    return *e;
  }
  // Goes straight to the file writer, past the pending code and its confirmation, so a test can
  // have an escrow in place without a stored vault key.
  void write(const BackupEscrow& e) { ASSERT_TRUE(backup_escrow::write_escrow_file(file(), e)); }
  // Raw text does not pass through write_escrow_file, so the folder has to be created here first.
  void write_text(const std::string& text) {
    fs::create_directories(file().parent_path());
    test::write_file(file(), text);
  }

  test::TempHome home_;
  std::shared_ptr<platform::InMemoryCredentialStore> store_ = platform::make_in_memory_credential_store();
};

// The part of a code that confirm_escrow asks for. The codes end in a dash and a group of four, so
// the result holds no dash; the fixed code would give "WXYZ".
std::string last_four(const std::string& code) { return code.substr(code.size() - 4); }

TEST_F(BackupEscrowTest, EnsureWritesTheIndentedFileOnlyOnceTheCodeIsConfirmed) {
  put_key(kKey);
  EXPECT_FALSE(*backup_escrow::escrow_status());
  // The answer has two layers: the result says whether the call worked, the optional inside
  // whether there is a code to show. An existing escrow file or an unusable key gives a success
  // with nothing inside.
  auto code = backup_escrow::ensure_escrow();
  ASSERT_TRUE(code && *code);
  // Shown but not yet typed back: nothing is written and recovery is not set up.
  EXPECT_FALSE(*backup_escrow::escrow_status());
  EXPECT_FALSE(fs::exists(file()));
  std::string wrong = last_four(**code);
  // The replacement differs from the original character whatever that was, and both 7 and 8 belong
  // to the alphabet, so the refusal comes from the comparison and not from a dropped character.
  wrong[0] = wrong[0] == '7' ? '8' : '7';
  // The first group is a real part of the code and is still refused, since the end is what counts.
  // A mismatch also leaves the code pending: three wrong tries come before the right one succeeds.
  for (const std::string& typed : {wrong, std::string(""), (**code).substr(0, 4)}) {
    auto r = backup_escrow::confirm_escrow(typed);
    ASSERT_FALSE(r) << typed;
    EXPECT_EQ(r.error().message, "RECOVERY_CONFIRM_MISMATCH: the characters typed are not the end of the new recovery code");
  }
  EXPECT_FALSE(*backup_escrow::escrow_status());
  // Typed as read off paper (lower case) it counts.
  std::string typed = last_four(**code);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which a
  // plain char can hold.
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_TRUE(backup_escrow::confirm_escrow(typed));
  EXPECT_TRUE(*backup_escrow::escrow_status());
  // A successful confirmation uses up the pending code, so the same correct characters are now
  // refused for a different reason.
  auto twice = backup_escrow::confirm_escrow(typed);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "RECOVERY_NOT_PENDING: no new recovery code is waiting to be confirmed");

  const std::string text = test::read_file(file());
  // Two hex digits per byte: 16 bytes of salt, 12 of nonce, and 80 of wrapped key, which are the
  // 64 key characters plus the 16-byte GCM tag. The whole text must match, so a newline after the
  // closing brace would fail.
  const std::regex shape(
      "\\{\n  \"v\": 1,\n  \"salt\": \"[0-9a-f]{32}\",\n  \"nonce\": \"[0-9a-f]{24}\",\n"
      "  \"wrapped_key\": \"[0-9a-f]{160}\"\n\\}");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
  EXPECT_EQ(text.find(kKey), std::string::npos);
  EXPECT_EQ(text.find(backup_escrow::normalize_recovery_code(**code)), std::string::npos);
  // Nothing but the escrow file is left in the folder (no temporary file).
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"vault-key.escrow"});

  // A file already there is kept as it stands, even when it wraps another key.
  put_key(std::string(64, 'b'));
  auto again = backup_escrow::ensure_escrow();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(test::read_file(file()), text);
}

TEST_F(BackupEscrowTest, WithoutAUsableKeyEnsureWritesNothingAndRegenerateRefuses) {
  struct Case {
    std::optional<std::string> stored;
    bool reads_fail;
  } cases[] = {{std::nullopt, false}, {std::string(63, 'a'), false}, {"", false}, {kKey, true}};
  for (const auto& c : cases) {
    store_->fail_reads(std::nullopt);
    // The result is ignored because the first round has nothing to remove.
    store_->remove("zembra-ai", "vault-key");
    if (c.stored) put_key(*c.stored);
    // A good key is stored before reads are made to fail, so in this row the read failure alone
    // accounts for the missing code.
    if (c.reads_fail) store_->fail_reads(platform::no_access_error("locked"));
    auto code = backup_escrow::ensure_escrow();
    // ensure_escrow reports all four states as a success without a code, so its caller has to look
    // inside. regenerate_escrow turns the same four into one error, the unreadable store included.
    ASSERT_TRUE(code);
    EXPECT_FALSE(*code);
    EXPECT_FALSE(fs::exists(file()));
    auto r = backup_escrow::regenerate_escrow();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "VAULT_KEY_ABSENT: database is not encrypted — no recovery code needed");
    EXPECT_FALSE(fs::exists(file()));
  }
  store_->fail_reads(std::nullopt);
}

TEST_F(BackupEscrowTest, TypedVariantsOfTheCodeOpenTheFileAndNearMissesDoNot) {
  write(fixed_escrow());
  struct Case {
    std::string typed;
    bool opens;
  } cases[] = {
      {kFixedCode, true},
      {"0123-4567-89ab-cdef-ghjk-mnpq-rstv-wxyz", true},
      {"0123 4567 89AB CDEF GHJK MNPQ RSTV WXYZ", true},
      {"0123456789ABCDEFGHJKMNPQRSTVWXYZ", true},
      {"O123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ", true},   // O for 0
      {"0I23-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ", true},   // I for 1
      {"0l23-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ", true},   // l for 1
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZU", true},  // a stray U is dropped
      {"0123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXY", false},   // one character short
      {"1123-4567-89AB-CDEF-GHJK-MNPQ-RSTV-WXYZ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // Clearing the entry in each round makes the checks below speak for this code alone; a key
    // restored by an earlier row would hide a failure.
    store_->remove("zembra-ai", "vault-key");
    auto r = backup_escrow::restore_vault_key(c.typed);
    if (c.opens) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << r.error().message;
      EXPECT_EQ(entry("vault-key"), kKey);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, "RECOVERY_CODE_INVALID: wrong recovery code or corrupt escrow");
      EXPECT_FALSE(entry("vault-key"));
    }
  }
  EXPECT_TRUE(fs::exists(file()));  // the escrow stays in place
}

TEST_F(BackupEscrowTest, DamagedOrForeignFilesAreRefusedWithTheirReasonAndTheStoreIsUntouched) {
  const BackupEscrow good = fixed_escrow();
  // Copies the good escrow, applies one change and serialises it, so that each row built this way
  // has a single defect and the error shows which check caught it.
  auto with = [&](auto change) {
    BackupEscrow e = good;
    change(e);
    return records::write_backup_escrow(e);
  };
  auto good_text = records::write_backup_escrow(good);
  std::string flipped = good.wrapped_key;
  // Stays a valid hex digit, so decoding passes and the change is caught when the ciphertext is
  // opened.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  // Seals bytes that are not UTF-8 under the key derived from the right code and the file's own
  // salt and nonce. The tag therefore verifies, and the text check is the one step left to refuse
  // it.
  auto not_utf8 = [&] {
    auto salt = util::from_hex(good.salt);
    auto key = backup_escrow::derive_code_key(kFixedCode, *salt);
    auto nonce = util::from_hex(good.nonce);
    const std::uint8_t plain[] = {0xff, 0xfe, 'x'};
    BackupEscrow e = good;
    e.wrapped_key = util::to_hex(util::aes256gcm_seal(
        *key, std::span<const std::uint8_t, 12>(nonce->data(), 12), plain));
    return records::write_backup_escrow(e);
  };
  // Versions 2 and 0 are read and then refused, while 256 and -1, outside the range of an unsigned
  // byte, already fail as parse errors. The row without a nonce also has a one-byte salt, yet the
  // missing field is reported: the structure is checked before the lengths.
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nothing: no file at all
    std::string error;                // a prefix of the answer
  } cases[] = {
      {"no file", std::nullopt,
       "ESCROW_MISSING: this backup carried no recovery escrow (created before recovery was set up, or already "
       "removed). It can only be restored on the machine that made it."},
      {"version 2", with([](BackupEscrow& e) { e.v = 2; }), "ESCROW_VERSION_UNSUPPORTED: 2"},
      {"version 0", with([](BackupEscrow& e) { e.v = 0; }), "ESCROW_VERSION_UNSUPPORTED: 0"},
      {"version 256", std::regex_replace(good_text, std::regex("\"v\": 1"), "\"v\": 256"), "ESCROW_PARSE: "},
      {"version -1", std::regex_replace(good_text, std::regex("\"v\": 1"), "\"v\": -1"), "ESCROW_PARSE: "},
      {"second value", good_text + "\n{}", "ESCROW_PARSE: "},
      {"array", "[]", "ESCROW_PARSE: "},
      {"missing nonce", R"({"v":1,"salt":"00","wrapped_key":"00"})", "ESCROW_PARSE: missing field `nonce`"},
      {"salt odd", with([](BackupEscrow& e) { e.salt = "abc"; }), "ESCROW_SALT_DECODE: Odd number of digits"},
      {"salt not hex", with([](BackupEscrow& e) { e.salt = "zz"; }), "ESCROW_SALT_DECODE: Invalid character"},
      {"salt 15 bytes", with([](BackupEscrow& e) { e.salt.resize(30); }), "ESCROW_SALT_INVALID: expected 16 bytes"},
      {"salt 17 bytes", with([](BackupEscrow& e) { e.salt += "00"; }), "ESCROW_SALT_INVALID: expected 16 bytes"},
      {"nonce not hex", with([](BackupEscrow& e) { e.nonce = "0g"; }), "ESCROW_NONCE_DECODE: Invalid character"},
      {"nonce 11 bytes", with([](BackupEscrow& e) { e.nonce.resize(22); }), "ESCROW_NONCE_INVALID: "},
      {"nonce 13 bytes", with([](BackupEscrow& e) { e.nonce += "00"; }), "ESCROW_NONCE_INVALID: "},
      {"ciphertext odd", with([](BackupEscrow& e) { e.wrapped_key += "0"; }), "ESCROW_CT_DECODE: Odd number of digits"},
      {"changed byte", with([&](BackupEscrow& e) { e.wrapped_key = flipped; }), "RECOVERY_CODE_INVALID: "},
      {"shorter than tag", with([](BackupEscrow& e) { e.wrapped_key = "00ff"; }), "RECOVERY_CODE_INVALID: "},
      {"other salt", with([](BackupEscrow& e) { e.salt = std::string(32, '0'); }), "RECOVERY_CODE_INVALID: "},
      {"not utf-8", not_utf8(), "ESCROW_UTF8: "},
  };
  const std::string working(64, 'w');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // The error_code overload keeps a missing file from throwing.
    fs::remove(file(), ec);
    if (c.text) write_text(*c.text);
    put_key(working);
    // Taken after put_key, which is a write itself. Comparing the count as well as the value also
    // catches a refused restore that rewrites the same key or touches another entry.
    const auto writes = store_->write_count();
    auto r = backup_escrow::restore_vault_key(kFixedCode);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << r.error().message;
    EXPECT_EQ(entry("vault-key"), working);
    EXPECT_EQ(store_->write_count(), writes);
  }
}

TEST_F(BackupEscrowTest, AcceptedFileFormsStillOpen) {
  const BackupEscrow good = fixed_escrow();
  BackupEscrow upper = good;
  for (auto* s : {&upper.salt, &upper.nonce, &upper.wrapped_key})
    for (char& ch : *s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Whitespace after the object is accepted although a second value there is not, hex digits may
  // be upper case, the order of fields is free, and an unknown field is passed over.
  const std::string texts[] = {
      records::write_backup_escrow(good) + "\n",
      records::write_backup_escrow(upper),
      "{\"wrapped_key\":\"" + good.wrapped_key + "\",\"nonce\":\"" + good.nonce + "\",\"salt\":\"" + good.salt +
          "\",\"v\":1,\"note\":\"ignored\"}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    write_text(text);
    store_->remove("zembra-ai", "vault-key");
    auto r = backup_escrow::restore_vault_key(kFixedCode);
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_EQ(entry("vault-key"), kKey);
  }
}

TEST_F(BackupEscrowTest, RegenerateReplacesTheFileOnceConfirmedAndOnlyTheNewestCodeOpensIt) {
  put_key(kKey);
  auto first = backup_escrow::regenerate_escrow();
  ASSERT_TRUE(first);
  ASSERT_TRUE(backup_escrow::confirm_escrow(last_four(*first)));
  // A new code left unconfirmed leaves the old one in force.
  auto unconfirmed = backup_escrow::regenerate_escrow();
  ASSERT_TRUE(unconfirmed);
  EXPECT_TRUE(backup_escrow::restore_vault_key(*first));
  auto second = backup_escrow::regenerate_escrow();
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  ASSERT_TRUE(backup_escrow::confirm_escrow(last_four(*second)));
  auto r = backup_escrow::restore_vault_key(*first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "RECOVERY_CODE_INVALID: wrong recovery code or corrupt escrow");
  EXPECT_TRUE(backup_escrow::restore_vault_key(*second));
}

// The side entry has room for one key, the last that was really replaced. Restoring kKey over the
// w key puts w there, repeating it changes nothing, and restoring "short" puts kKey there in place
// of w.
TEST_F(BackupEscrowTest, RestoreKeepsTheReplacedKeyInASideEntry) {
  write(fixed_escrow());
  const std::string working(64, 'w');
  put_key(working);
  ASSERT_TRUE(backup_escrow::restore_vault_key(kFixedCode));
  EXPECT_EQ(entry("vault-key"), kKey);
  EXPECT_EQ(entry("vault-key-previous"), working);

  // Restoring the same key again does not overwrite the side entry with it.
  ASSERT_TRUE(backup_escrow::restore_vault_key(kFixedCode));
  EXPECT_EQ(entry("vault-key-previous"), working);

  // A short stored text is still replaced (the escrow text is stored as it stands).
  write(fixed_escrow("short"));
  ASSERT_TRUE(backup_escrow::restore_vault_key(kFixedCode));
  EXPECT_EQ(entry("vault-key"), "short");
  EXPECT_EQ(entry("vault-key-previous"), kKey);
}

TEST_F(BackupEscrowTest, AStoreThatRefusesWritesLeavesTheWorkingKeyInPlace) {
  write(fixed_escrow());
  const std::string working(64, 'w');
  put_key(working);
  store_->fail_writes(platform::platform_failure_error("disk full"));
  auto r = backup_escrow::restore_vault_key(kFixedCode);
  store_->fail_writes(std::nullopt);
  ASSERT_FALSE(r);
  // rfind from position 0 can match only at the start, which makes this a prefix check: the
  // restore step's own code comes first, then the store's text.
  EXPECT_EQ(r.error().message.rfind("KEYRING_WRITE: Platform secure storage failure: disk full", 0), 0u)
      << r.error().message;
  EXPECT_EQ(entry("vault-key"), working);
}

TEST_F(BackupEscrowTest, AFailedWriteKeepsTheOldFileWhole) {
  put_key(kKey);
  auto code = backup_escrow::ensure_escrow();
  ASSERT_TRUE(code && *code);
  ASSERT_TRUE(backup_escrow::confirm_escrow(last_four(**code)));
  const std::string before = test::read_file(file());
  // The temporary file cannot be created: a folder stands in its place.
  fs::path tmp = file();
  // Has to equal the temporary name the escrow writer uses, target name and process id included;
  // otherwise nothing would be blocked and the write would succeed.
  tmp += ".tmp-" + std::to_string(::getpid());
  // The inner folder keeps the obstacle from being empty, so a plain remove or rename cannot clear
  // it away.
  fs::create_directories(tmp / "x");
  // Succeeds in spite of the obstacle because it writes nothing yet; the failure appears at the
  // confirmation.
  auto fresh = backup_escrow::regenerate_escrow();
  ASSERT_TRUE(fresh);
  auto r = backup_escrow::confirm_escrow(last_four(*fresh));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("ESCROW_WRITE: ", 0), 0u) << r.error().message;
  EXPECT_EQ(test::read_file(file()), before);
}

TEST_F(BackupEscrowTest, AParentThatIsAFileGivesTheSystemErrorWithoutPrefix) {
  const fs::path blocker = home_.path() / "blocker";
  test::write_file(blocker, "x");
  // The system message arrives bare here, while confirm_escrow puts ESCROW_WRITE in front of a
  // failed write. The expected text is built from the error code because its wording belongs to
  // the platform.
  auto r = backup_escrow::write_escrow_file(blocker / "sub" / "vault-key.escrow", fixed_escrow());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, std::make_error_code(std::errc::not_a_directory).message());
}

}  // namespace
}  // namespace zembra
