#pragma once
// Knowledge patches: the service's signed array of product-knowledge entries, verified with Ed25519
// over the SHA-256 digest of its canonical text and cached in config `knowledge_patches_cache`.
//
//   auto n = cloud::sync_knowledge_patches(pool);   // entries accepted, or the UI's failure text
//   auto list = cloud::knowledge_patch_list(pool);  // the cached array ([] when none)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "db/pool.h"
#include "util/result.h"

namespace zembra::cloud {

// The public key the service's signing key belongs to (64 hex digits): ZEMBRA_PATCH_PUBKEY when set,
// else the built-in key.
inline constexpr std::string_view kBuiltInPatchPublicKey =
    "f37768b79bb2290bcc2625c41da220f5054fa44a4e8a9679a7bee361336b8441";
std::string patch_public_key_hex();

// The canonical text: compact, object keys in byte order at every depth, the writer's escapes and
// number forms. "SERIALIZE_ERROR: ..." when the writer refuses the value.
Result<std::string> canonical_text(const nlohmann::json& value);

// Ed25519 (RFC 8032) check of `signature` over `message` with the raw 32-byte public key. Fails with
// the verifier's message when the key is unusable; a signature that does not verify gives false.
Result<bool> ed25519_verify(const std::vector<std::uint8_t>& public_key, const std::vector<std::uint8_t>& signature,
                            std::string_view message);

// Checks a parsed reply of GET /knowledge/patches and gives the canonical text of its verified array
// with the number of entries. Failure texts: PATCH_VERIFY_ERROR / PARSE_ERROR / SERIALIZE_ERROR.
struct VerifiedPatches {
  std::string canonical;
  std::size_t count = 0;
};
Result<VerifiedPatches> verify_patch_envelope(const nlohmann::json& reply);

// Command `knowledge_patch_sync`: fetch, verify, cache; the number of entries.
Result<std::size_t> sync_knowledge_patches(const db::DbPool& pool, const ServiceLimits& limits = {});
// The start-up task: one sync, its outcome logged (a failure at debug level only).
void sync_patches_at_startup(const db::DbPool& pool);
// Command `knowledge_patch_list`: the cached array, [] when none or not an array.
Result<nlohmann::json> knowledge_patch_list(const db::DbPool& pool);

}  // namespace zembra::cloud
