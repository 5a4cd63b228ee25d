/*
 * Checks and generates organisation ids and derives keys from them. root() does the slow Argon2id
 * step and keeps its result in a map shared by all threads; derive() expands that root through
 * hkdf() with a label, and the tag and the channel key are derive() with fixed labels. A bad id is
 * an ordinary error from check_org_id(), which the derivation functions do not call, but a failed
 * derivation ends the process.
 */
#include "util/org_key.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <map>
#include <mutex>
#include <set>
#include <span>

#include "util/fatal.h"
#include "util/hex.h"
#include "util/random.h"

namespace zembra::util::org_key {
namespace {
// Salt of both the Argon2id and the HKDF step. Changing it changes every derived value, so devices
// with different salts would no longer match.
constexpr std::string_view kSalt = "zembra organisation v1";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Key hkdf(const Key& secret, std::string_view label) {
  Key out{};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  std::size_t len = out.size();
  // The chain stops at the first step that fails, and the length test rejects a short result, so
  // `out` is returned only when completely filled.
  const bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(kSalt.data()),
                                              static_cast<int>(kSalt.size())) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, secret.data(), static_cast<int>(secret.size())) > 0 &&
                  EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(label.data()),
                                              static_cast<int>(label.size())) > 0 &&
                  EVP_PKEY_derive(ctx, out.data(), &len) > 0 && len == out.size();
  // Accepts null, so this also covers a context that could not be created.
  EVP_PKEY_CTX_free(ctx);
  if (!ok) fatal("HKDF-SHA256 is not available in this OpenSSL");
  return out;
}

}  // namespace

Result<void> check_org_id(std::string_view org_id) {
  std::string digits;
  // With a hyphen at the front ruled out here, the look at org_id[i - 1] below never goes before
  // the start.
  bool ok = !org_id.empty() && org_id.front() != '-' && org_id.back() != '-';
  for (std::size_t i = 0; ok && i < org_id.size(); ++i) {
    const char c = org_id[i];
    if (c == '-') {
      ok = org_id[i - 1] != '-';
    } else if (hex_value(c) >= 0) {
      digits.push_back(c);
    } else {
      ok = false;
    }
  }
  // Each digit carries four bits, so 32 digits make 128; hyphens are not counted.
  ok = ok && digits.size() >= 32;
  if (ok) {
    std::set<int> distinct;
    // Inserting the value rather than the character makes 'a' and 'A' one digit.
    for (char c : digits) distinct.insert(hex_value(c));
    ok = distinct.size() >= 8;
  }
  // No run of 8 digits that are equal, or each one above (or below) the one before.
  for (int step : {0, 1, -1}) {
    std::size_t run = 1;
    for (std::size_t i = 1; ok && i < digits.size(); ++i) {
      // Works on the digits without hyphens, so a hyphen cannot break up a run. For step 1,
      // "01234567" brings `run` to 8 at the '7' and is refused; any other difference sets it back
      // to 1.
      run = hex_value(digits[i]) - hex_value(digits[i - 1]) == step ? run + 1 : 1;
      ok = run < 8;
    }
  }
  if (!ok) return fail("WEAK_ORG_ID: " + std::string(kOrgIdRule));
  return {};
}

std::string generate_org_id() {
  for (;;) {
    std::array<std::uint8_t, 16> bytes{};
    fill_random(bytes);
    const std::string hex = to_hex(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    std::string id = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
                     hex.substr(20);
    if (check_org_id(id)) return id;
  }
}

Key root(std::string_view org_id) {
  static std::mutex mu;
  // Grows by one entry per id and is never emptied; std::less<> lets find() take the string_view
  // without building a string.
  static std::map<std::string, Key, std::less<>> roots;
  // Held while a root is computed: a second caller for the same id waits for it instead of paying again.
  std::lock_guard lock(mu);
  if (auto it = roots.find(org_id); it != roots.end()) return it->second;
  auto derived = argon2id_raw(std::span(reinterpret_cast<const std::uint8_t*>(org_id.data()), org_id.size()),
                              std::span(reinterpret_cast<const std::uint8_t*>(kSalt.data()), kSalt.size()), kRootCost);
  if (!derived) fatal("Argon2id failed for the organisation key: " + derived.error().message);
  roots.emplace(std::string(org_id), *derived);
  return *derived;
}

Key derive(std::string_view org_id, std::string_view label) { return hkdf(root(org_id), label); }

std::string discovery_tag(std::string_view org_id) {
  const Key k = derive(org_id, "zembra discovery tag v1");
  return to_hex(std::span<const std::uint8_t>(k.data(), 16));
}

Key channel_key(std::string_view org_id) { return derive(org_id, "zembra channel key v1"); }

std::string psk_identity(std::string_view org_id) { return "zembra-org-" + discovery_tag(org_id); }

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // The size test must come first, because CRYPTO_memcmp reads a.size() bytes from both.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zembra::util::org_key
