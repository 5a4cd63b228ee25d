#include "util/org_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <span>

#include "util/fatal.h"
#include "util/hex.h"

namespace zembra::util::org_key {
namespace {
constexpr std::string_view kSalt = "zembra organisation v1";
}

Key derive(std::string_view org_id, std::string_view label) {
  Key out{};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t len = out.size();
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(kSalt.data()),
                                              static_cast<int>(kSalt.size())) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, reinterpret_cast<const unsigned char*>(org_id.data()),
                                             static_cast<int>(org_id.size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(label.data()),
                                              static_cast<int>(label.size())) > 0 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) > 0 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  if (!ok) fatal("HKDF-SHA256 is not available in this OpenSSL");
  return out;
}

std::string discovery_tag(std::string_view org_id) {
  const Key k = derive(org_id, "zembra discovery tag v1");
  return to_hex(std::span<const std::uint8_t>(k.data(), 16));
}

Key channel_key(std::string_view org_id) { return derive(org_id, "zembra channel key v1"); }

std::string psk_identity(std::string_view org_id) { return "zembra-org-" + discovery_tag(org_id); }

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zembra::util::org_key
