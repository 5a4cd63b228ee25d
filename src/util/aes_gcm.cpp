/*
 * Seals and opens byte strings with AES-256-GCM through OpenSSL's EVP interface. Both directions
 * get a new context from one helper, which has already taken the key and nonce, then run at most
 * one update and a final step. They differ in how they report failure: sealing goes to
 * util::fatal, while opening returns nothing, whether the input is too short, a library call fails
 * or the tag does not match.
 */
#include "util/aes_gcm.h"

#include <memory>

#include <openssl/evp.h>

#include "util/fatal.h"

namespace zembra::util {
namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Ctx make_ctx(bool encrypt, std::span<const std::uint8_t, kAesGcmKeyBytes> key,
             std::span<const std::uint8_t, kAesGcmNonceBytes> nonce) {
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data())
                         : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
  if (ok != 1) return nullptr;
  return ctx;
}

}  // namespace

// The caller must not use a nonce twice under one key, since GCM then loses both secrecy and
// authenticity.
std::vector<std::uint8_t> aes256gcm_seal(std::span<const std::uint8_t, kAesGcmKeyBytes> key,
                                         std::span<const std::uint8_t, kAesGcmNonceBytes> nonce,
                                         std::span<const std::uint8_t> plain) {
  Ctx ctx = make_ctx(true, key, nonce);
  std::vector<std::uint8_t> out(plain.size() + kAesGcmTagBytes);
  int len = 0, fin = 0;
  // The tag exists only after the final step, so it is fetched last. GCM does not pad: 5 plaintext
  // bytes give 21 output bytes with the tag at offset 5, and empty plaintext gives the tag alone.
  if (!ctx ||
      (!plain.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes),
                          out.data() + plain.size()) != 1)
    util::fatal("AES-256-GCM sealing failed in the crypto library");
  return out;
}

std::optional<std::vector<std::uint8_t>> aes256gcm_open(std::span<const std::uint8_t, kAesGcmKeyBytes> key,
                                                        std::span<const std::uint8_t, kAesGcmNonceBytes> nonce,
                                                        std::span<const std::uint8_t> sealed) {
  if (sealed.size() < kAesGcmTagBytes) return std::nullopt;
  const std::size_t n = sealed.size() - kAesGcmTagBytes;
  Ctx ctx = make_ctx(false, key, nonce);
  if (!ctx) return std::nullopt;
  std::vector<std::uint8_t> out(n);
  int len = 0, fin = 0;
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(n)) != 1)
    return std::nullopt;
  // The control call takes a non-const pointer, so the tag is copied out of the read-only input.
  std::uint8_t tag[kAesGcmTagBytes];
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(n), sealed.end(), tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagBytes), tag) != 1)
    return std::nullopt;
  // This step checks the tag. Until it succeeds, the bytes in out are unauthenticated and must not
  // reach the caller.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) return std::nullopt;
  return out;
}

}  // namespace zembra::util
