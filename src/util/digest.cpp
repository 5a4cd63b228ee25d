/*
 * Wraps one OpenSSL digest context, which the constructor allocates and starts, update() feeds and
 * hex_final() finishes and turns into text.
 */
#include "util/digest.h"

#include <openssl/evp.h>

#include <span>

#include "util/hex.h"

namespace zembra::util {

Digest::Digest(const evp_md_st* md) : md_(md), ctx_(EVP_MD_CTX_new()) { reset(); }

Digest Digest::sha256() { return Digest(EVP_sha256()); }
Digest Digest::sha1() { return Digest(EVP_sha1()); }

void Digest::FreeCtx::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

// Passing md_ again restarts the same algorithm in the existing context and discards whatever was
// fed.
void Digest::reset() { EVP_DigestInit_ex(ctx_.get(), md_, nullptr); }

void Digest::update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }

std::string Digest::hex_final() {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx_.get(), d, &n);
  return to_hex(std::span<const std::uint8_t>(d, n));
}

}  // namespace zembra::util
