// Knowledge patches: the canonical text, the Ed25519 check (RFC 8032 vectors through OpenSSL), every
// refusal of an envelope, and the cache in a real database, with the service as a loopback stand-in
// signing with a key pair made by the test.
#include "cloud/patches.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "cloud_fixture.h"
#include "support/program_database.h"
#include "util/hex.h"

namespace zembra::cloud {
namespace {

using test::StubReply;

// Follows a knowledge patch from the service's reply to the local cache. The test's key signs the
// SHA-256 digest of the canonical text, the fixture wraps signature and patches in an envelope,
// and its sync helper serves that and runs the real sync against a fresh database. The cached row
// and the public listing are then read separately, so a test sees both what was stored and what is
// handed out. Canonical text and signature check are also tested alone. The hex helper here
// dereferences its result unchecked, so it must be given valid hex.
std::vector<std::uint8_t> bytes(std::string_view hex) { return *util::from_hex(hex); }

// An Ed25519 key pair of the test's own: the service's stand-in signs with it.
class TestKey {
 public:
  // Key generation must be initialised on the context before the key is generated. The finished
  // key does not depend on the context, which can be freed at once.
  TestKey() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key_);
    EVP_PKEY_CTX_free(c);
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  std::string public_hex() const {
    // A raw Ed25519 public key is 32 bytes, so the text has 64 digits. The length goes in as the
    // buffer's capacity and comes back as the number of bytes written.
    std::uint8_t b[32];
    std::size_t n = sizeof b;
    EVP_PKEY_get_raw_public_key(key_, b, &n);
    return util::to_hex(std::span<const std::uint8_t>(b, n));
  }
  // The signature over the SHA-256 digest of `text`, as 128 hex digits.
  std::string sign(std::string_view text) const {
    // The message given to Ed25519 is this 32-byte digest, not the text itself. A signature made
    // here therefore verifies only where the checking side hashes the canonical text first.
    std::uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing inside, so OpenSSL requires the digest type to be null and the
    // signing to be done in one call, without separate updates.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    std::uint8_t sig[64];
    std::size_t n = sizeof sig;
    EVP_DigestSign(ctx, sig, &n, digest, sizeof digest);
    EVP_MD_CTX_free(ctx);
    return util::to_hex(std::span<const std::uint8_t>(sig, n));
  }

 private:
  // Must start null: EVP_PKEY_keygen allocates a new key when the pointer it is given is null. The
  // destructor frees it.
  EVP_PKEY* key_ = nullptr;
};

TEST(PatchCanonicalText, WrittenAgainFromTheParsedReply) {
  struct Case {
    std::string reply, want;
  } cases[] = {
      {R"({"b":1,"a":{"d":[1,{"z":0,"y":null}],"c":true}})", R"({"a":{"c":true,"d":[1,{"y":null,"z":0}]},"b":1})"},
      {R"({"B":1,"a":2,"_":3,"":4})", R"({"":4,"B":1,"_":3,"a":2})"},
      {R"({"k":1,"k":{"x":2}})", R"({"k":{"x":2}})"},
      {"[ 1 ,\n\t2 ]", "[1,2]"},
      {R"("\b\t\n\f\r\u0001\u001F\u007f")", "\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\""},
      {R"("\"\\\/ é \u00e9 😀 \ud83d\ude00")", "\"\\\"\\\\/ é é 😀 😀\""},
      {"[9223372036854775807,-9223372036854775808,18446744073709551615]",
       "[9223372036854775807,-9223372036854775808,18446744073709551615]"},
      // Beyond the 64-bit ranges: floats, in the writer's shortest form (here plain digits, shorter than
      // 1.8446744073709552e+19), ".0" marking them as floats.
      {"[18446744073709551616,-9223372036854775809]", "[18446744073709551616.0,-9223372036854775808.0]"},
      {"[1.0,1e300,0.1,-0,-0.0,1E2,2.50]", "[1.0,1e+300,0.1,0,-0.0,100.0,2.5]"},
      {"[true,false,null,[],{}]", "[true,false,null,[],{}]"},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.reply);
    ASSERT_TRUE(v) << c.reply << ": " << v.error().message;
    auto t = canonical_text(*v);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.want) << c.reply;
  }
}

// The vectors sign the message bytes directly, so the check itself must not hash them with SHA-256
// first; that step belongs to its caller.
TEST(PatchSignature, Rfc8032Vectors) {
  struct Case {
    std::string key, message, signature;
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto m = bytes(c.message);
    std::string msg(m.begin(), m.end());
    EXPECT_EQ(ed25519_verify(bytes(c.key), bytes(c.signature), msg), true) << c.key;
    auto flipped = bytes(c.signature);
    // Byte 10 lies in the first half of the signature, which encodes a curve point, so this
    // damages the point and leaves the scalar in bytes 32 to 63 as it was.
    flipped[10] ^= 1;
    EXPECT_EQ(ed25519_verify(bytes(c.key), flipped, msg), false);
    EXPECT_EQ(ed25519_verify(bytes(c.key), bytes(c.signature), msg + "x"), false);
    // The same signature with the order L added to its scalar half: not below L, so refused.
    auto high = bytes(c.signature);
    // Written with the lowest byte first, as the scalar is, so the addition runs upwards from
    // index 0. A sum such as 0xff + 0xed = 0x1ec stores 0xec and carries 1 into the next byte.
    const auto order = bytes("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      unsigned sum = high[32 + i] + order[i] + carry;
      high[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    // A valid scalar is below L, and L is slightly above 2^252, so the sum fits in 32 bytes. A
    // lost carry would leave a different scalar, and the refusal below would no longer prove the
    // range check.
    ASSERT_EQ(carry, 0u);
    EXPECT_EQ(ed25519_verify(bytes(c.key), high, msg), false);
  }
}

class Patches : public test::CloudService {
 protected:
  // Declared before the environment setting, whose initialiser reads the public half of this key;
  // members are built in the order of declaration.
  TestKey key;
  test::ScopedEnv pubkey{"ZEMBRA_PATCH_PUBKEY", key.public_hex()};
  test::TempDir home;
  std::optional<test::ProgramDatabase> program;
  db::DbPool pool;
  // The same two patches as the canonical text below, with the keys in another order: "title"
  // comes first here and "content" there. A signature over one matches the other only after the
  // reply has been rewritten.
  const std::string entries = R"([{"title":"T","keywords":["a"],"content":"C"},{"content":"D","title":"U"}])";
  const std::string canonical = R"([{"content":"C","keywords":["a"],"title":"T"},{"content":"D","title":"U"}])";

  void SetUp() override {
    program.emplace(home.path());
    pool = program->open();
    CloudService::SetUp();  // the in-memory store replaces the program's file store
    sign_in_for_a_day();
  }
  // Closes the pool while the database and its directory still exist, since the members are
  // destroyed only after this.
  void TearDown() override {
    pool.close();
    CloudService::TearDown();
  }
  // Both arguments are pasted in as they are. The patches must already be JSON text, and their key
  // order reaches the service's reply unchanged.
  std::string envelope(const std::string& patches, const std::string& sig) {
    return R"({"sig":")" + sig + R"(","patches":)" + patches + R"(,"version":3})";
  }
  std::string sync(const std::string& body) {
    service.on("GET", "/api/knowledge/patches", {.body = body});
    auto r = sync_knowledge_patches(pool);
    return r ? std::to_string(*r) : "ERR:" + r.error().message;
  }
  std::string cached() {
    auto v = pool.query_value("SELECT value FROM config WHERE key = 'knowledge_patches_cache'");
    return v && *v ? (*v)->as_text() : "<none>";
  }
  std::string list() {
    auto r = knowledge_patch_list(pool);
    return r ? r->dump() : "ERR:" + r.error().message;
  }
};

TEST_F(Patches, AVerifiedArrayIsCachedInItsCanonicalForm) {
  test::CapturedLog log;
  // With no row cached yet, the list is an empty array, not an error.
  EXPECT_EQ(list(), "[]");
  // A signed empty array is a valid reply: it counts 0 patches and still writes its row.
  EXPECT_EQ(sync(envelope("[]", key.sign("[]"))), "0");
  EXPECT_EQ(cached(), "[]");
  // Another order and blanks in the reply: the signature covers the canonical text.
  std::string sig = key.sign(canonical);
  EXPECT_EQ(sync(envelope(entries, sig)), "2");
  EXPECT_EQ(cached(), canonical);
  EXPECT_EQ(list(), canonical);
  // Upper-case digits verify too; the row is replaced, not added.
  std::string upper = sig;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(sync(envelope(entries, upper)), "2");
  auto rows = pool.query_value("SELECT COUNT(*) FROM config WHERE key = 'knowledge_patches_cache'");
  EXPECT_EQ((*rows)->as_int(), 1);
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO [cloud] Knowledge patch signature verified — 0 patches accepted"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INFO [cloud] Knowledge patch signature verified — 2 patches accepted"), lines.end());
}

// The cases fix the order of the checks. The array is looked for before the signature, so an
// object under "patches" is a parse error even with a bad signature beside it. Hex is decoded
// before its length is judged: 126 digits make 63 bytes, a wrong length, while 127 digits cannot
// be paired and are invalid hex. A missing signature, or one that is no string, counts as a failed
// verification.
TEST_F(Patches, RefusalsLeaveTheCacheAsItWas) {
  const std::string rejected = "ERR:PATCH_VERIFY_ERROR: Ed25519 signature verification failed — patches rejected";
  const std::string sig = key.sign(canonical);
  // Fills the cache first, so that a refusal which cleared or overwrote it would show in the
  // comparisons below.
  ASSERT_EQ(sync(envelope(entries, sig)), "2");
  // Differs from the signed text in one letter, "E" for "D", so the signature is well formed but
  // belongs to other content.
  const std::string other = R"([{"content":"C","keywords":["a"],"title":"T"},{"content":"E","title":"U"}])";
  struct Case {
    std::string body, want;
  } cases[] = {
      {envelope(other, sig), rejected},
      {entries, rejected},
      {R"({"patches":[]})", rejected},
      {R"({"patches":[],"sig":7})", rejected},
      {R"({"patches":{},"sig":"00"})", "ERR:PARSE_ERROR: Expected 'patches' array in knowledge patch response"},
      {R"({"sig":"00"})", "ERR:PARSE_ERROR: Expected 'patches' array in knowledge patch response"},
      {"\"patches\"", "ERR:PARSE_ERROR: Expected 'patches' array in knowledge patch response"},
      {envelope(entries, sig.substr(0, 126)), "ERR:PATCH_VERIFY_ERROR: signature wrong length"},
      {envelope(entries, sig + "00"), "ERR:PATCH_VERIFY_ERROR: signature wrong length"},
      {envelope(entries, ""), "ERR:PATCH_VERIFY_ERROR: signature wrong length"},
      {envelope(entries, sig.substr(0, 127)), "ERR:PATCH_VERIFY_ERROR: invalid signature hex"},
      {envelope(entries, "g" + sig.substr(1)), "ERR:PATCH_VERIFY_ERROR: invalid signature hex"},
      {"not json", "ERR:Unexpected response from server."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync(c.body), c.want) << c.body;
    EXPECT_EQ(cached(), canonical);
  }
  // The key goes through the same order of checks: one digit less leaves 63, which is invalid hex,
  // and two less leave 31 bytes, a wrong length.
  struct KeyCase {
    std::string key, want;
  } keys[] = {
      {"zz" + key.public_hex().substr(2), "ERR:PATCH_VERIFY_ERROR: invalid public key hex"},
      {key.public_hex().substr(1), "ERR:PATCH_VERIFY_ERROR: invalid public key hex"},
      {key.public_hex().substr(2), "ERR:PATCH_VERIFY_ERROR: public key wrong length"},
      {"", "ERR:PATCH_VERIFY_ERROR: public key wrong length"},
      {TestKey().public_hex(), rejected},  // a key the service did not sign with
  };
  for (const auto& k : keys) {
    // The key is looked up at each sync, so changing the variable here takes effect without
    // building the fixture again.
    test::ScopedEnv env("ZEMBRA_PATCH_PUBKEY", k.key);
    EXPECT_EQ(sync(envelope(entries, sig)), k.want) << k.key;
  }
  EXPECT_EQ(cached(), canonical);
}

// The envelope is correctly signed, but with the test's own key. Its refusal shows that the
// built-in key is the one really used for the check once the variable is unset.
TEST_F(Patches, TheBuiltInKeyIsTheDefault) {
  test::ScopedEnv unset("ZEMBRA_PATCH_PUBKEY", std::nullopt);
  EXPECT_EQ(patch_public_key_hex(), kBuiltInPatchPublicKey);
  EXPECT_EQ(util::from_hex(kBuiltInPatchPublicKey)->size(), 32u);
  EXPECT_EQ(sync(envelope(entries, key.sign(canonical))), "ERR:PATCH_VERIFY_ERROR: Ed25519 signature verification failed — patches rejected");
}

// The third value is valid JSON, yet it is a string that merely contains brackets, so it is no
// array either.
TEST_F(Patches, ListReadsOnlyAnArray) {
  for (const std::string v : {"{\"a\":1}", "garbage", "\"[]\"", ""}) {
    // Written straight to the table, because a sync would refuse such values. The conflict clause
    // lets later passes replace the row that the first one added.
    ASSERT_TRUE(pool.execute("INSERT INTO config (key, value) VALUES ('knowledge_patches_cache', ?1) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value", {v}));
    EXPECT_EQ(list(), "[]") << v;
  }
  // The elements are not examined and no signature is asked for on reading: the number 1 passes
  // through. Verification happens before the row is written, so other code that writes this row
  // bypasses it.
  ASSERT_TRUE(pool.execute("UPDATE config SET value = '[1,{\"b\":2}]' WHERE key = 'knowledge_patches_cache'"));
  EXPECT_EQ(list(), "[1,{\"b\":2}]");
}

// A sync that cannot run for lack of a sign-in is noted at debug level and sends nothing; one that
// succeeds is reported at info level.
TEST_F(Patches, StartUpTask) {
  {
    // The block ends this log before the second one starts, so the count of records below covers
    // the second run alone.
    test::CapturedLog log;
    // Set-up has already signed in, so the token has to go before the signed-out case can be seen.
    store->remove("zembra-ai", "access-token");
    sync_patches_at_startup(pool);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"DEBUG [cloud] Knowledge patch sync skipped at startup: AUTH_REQUIRED"});
    EXPECT_TRUE(service.requests().empty());
  }
  test::CapturedLog log;
  sign_in_for_a_day();
  service.on("GET", "/api/knowledge/patches", {.body = envelope(entries, key.sign(canonical))});
  sync_patches_at_startup(pool);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "INFO [cloud] Knowledge patches synced on startup: 2 patches");
}

}  // namespace
}  // namespace zembra::cloud
