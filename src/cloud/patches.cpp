/*
 * Fetches a signed array of knowledge entries, checks its signature and keeps the accepted text in
 * the config table. verify_patch_envelope rebuilds the signed text from the parsed array through
 * canonical_text, hashes it and hands the digest to ed25519_verify. sync_knowledge_patches writes
 * to the database only after that succeeds, so a failed fetch or check leaves the earlier cache as
 * it was. knowledge_patch_list reads that row without contacting the service.
 */
#include "cloud/patches.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <memory>

#include "platform/log.h"
#include "records/json_writer.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace zembra::cloud {

namespace {

constexpr std::string_view kRejected = "PATCH_VERIFY_ERROR: Ed25519 signature verification failed — patches rejected";

std::string openssl_message() {
  // ERR_get_error takes the oldest queued entry; the rest are cleared so they can't show up in a
  // later message. An empty queue gives 0, hence the fixed text.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "invalid Ed25519 public key";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string patch_public_key_hex() {
  if (const char* v = std::getenv("ZEMBRA_PATCH_PUBKEY"); v != nullptr && utf8::is_valid(v)) return v;
  return std::string(kBuiltInPatchPublicKey);
}

// The signature check runs on the hash of these exact bytes, so a change to the writer's spacing,
// key order, escapes or number forms would make genuine patches fail verification.
Result<std::string> canonical_text(const nlohmann::json& value) {
  // Strings came from the JSON reader, so they are valid UTF-8; a value built elsewhere may not be.
  std::string out;
  try {
    records::JsonWriter(out).json(value);
  } catch (const std::exception& e) {
    return fail(fmt::format("SERIALIZE_ERROR: {}", e.what()));
  }
  if (!utf8::is_valid(out)) return fail("SERIALIZE_ERROR: a string is not valid UTF-8");
  return out;
}

Result<bool> ed25519_verify(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& signature,
                            std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), &EVP_PKEY_free);
  if (!key) return fail(openssl_message());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest type must be null and the whole message goes
  // through one EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return fail(openssl_message());
  int ok = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // EVP_DigestVerify gives 1 for a match and another value for a mismatch or an error, and both of
  // those become false. Clearing the queue keeps a failed check from leaving its error for later
  // OpenSSL calls.
  ERR_clear_error();
  return ok == 1;
}

Result<VerifiedPatches> verify_patch_envelope(const nlohmann::json& reply) {
  if (reply.is_array()) return fail(std::string(kRejected));
  const nlohmann::json* patches = nullptr;
  if (reply.is_object()) {
    auto it = reply.find("patches");
    if (it != reply.end() && it->is_array()) patches = &*it;
  }
  if (patches == nullptr) return fail("PARSE_ERROR: Expected 'patches' array in knowledge patch response");
  auto sig_it = reply.find("sig");
  if (sig_it == reply.end() || !sig_it->is_string()) return fail(std::string(kRejected));

  auto text = canonical_text(*patches);
  if (!text) return std::unexpected(text.error());
  std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text->data()), text->size(), digest.data());

  auto key = util::from_hex(patch_public_key_hex());
  if (!key) return fail("PATCH_VERIFY_ERROR: invalid public key hex");
  if (key->size() != 32) return fail("PATCH_VERIFY_ERROR: public key wrong length");
  auto sig = util::from_hex(sig_it->get<std::string>());
  if (!sig) return fail("PATCH_VERIFY_ERROR: invalid signature hex");
  // 128 hex digits decode to the 64 bytes of an Ed25519 signature; the key above needs 64 digits
  // for its 32 bytes.
  if (sig->size() != 64) return fail("PATCH_VERIFY_ERROR: signature wrong length");
  auto ok = ed25519_verify(*key, *sig, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (!ok) return fail("PATCH_VERIFY_ERROR: " + ok.error().message);
  if (!*ok) return fail(std::string(kRejected));
  // The text that was hashed is the text returned, so the cache holds exactly what was verified.
  return VerifiedPatches{std::move(*text), patches->size()};
}

Result<std::size_t> sync_knowledge_patches(const db::DbPool& pool, const ServiceLimits& limits) {
  auto reply = authorized_get("/knowledge/patches", limits);
  if (!reply) return std::unexpected(reply.error());
  auto verified = verify_patch_envelope(*reply);
  if (!verified) return std::unexpected(verified.error());
  log::info("cloud", "[cloud] Knowledge patch signature verified — {} patches accepted", verified->count);
  // The single row is replaced whole, so entries absent from the new array disappear from the
  // cache.
  auto w = pool.execute(
      "INSERT INTO config (key, value, updated_at) VALUES ('knowledge_patches_cache', ?1, CURRENT_TIMESTAMP) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {verified->canonical});
  if (!w) return std::unexpected(w.error());
  return verified->count;
}

void sync_patches_at_startup(const db::DbPool& pool) {
  // A failure goes no further than the log, so start-up carries on when offline or signed out,
  // with whatever is already cached.
  auto r = sync_knowledge_patches(pool);
  if (r) {
    log::info("cloud", "[cloud] Knowledge patches synced on startup: {} patches", *r);
  } else {
    log::debug("cloud", "[cloud] Knowledge patch sync skipped at startup: {}", r.error().message);
  }
}

Result<nlohmann::json> knowledge_patch_list(const db::DbPool& pool) {
  auto v = pool.query_value("SELECT value FROM config WHERE key = 'knowledge_patches_cache'");
  if (!v) return std::unexpected(v.error());
  if (!*v || !(*v)->is_text()) return nlohmann::json::array();
  auto parsed = parse_json((*v)->as_text());
  if (!parsed || !parsed->is_array()) return nlohmann::json::array();
  return std::move(*parsed);
}

}  // namespace zembra::cloud
