/*
 * Seals single configuration values with AES-256-GCM under a key from the secure store, and
 * applies the same to the password inside NAS credentials JSON. A sealed value is a prefix
 * followed by the hex of nonce and ciphertext; the prefix alone decides whether a value counts as
 * sealed. The key is fetched anew for each operation and its copies here are wiped after use, so a
 * missing key makes both directions fail.
 */
#include "config/sealing.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "secure_store/secure_store.h"
#include "util/aes_gcm.h"
#include "util/hex.h"
#include "util/random.h"
#include "util/utf8.h"

namespace zembra::config {
namespace {

constexpr std::string_view kSensitiveSuffixes[] = {"_token", "_key", "_secret", "_password", "_credential"};

std::string lower_case(std::string_view key) {
  const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out(key);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // The root locale keeps the result independent of the user's language; Turkish rules, for one,
  // lower "I" differently. Non-ASCII letters can matter to the suffix test: the Kelvin sign U+212A
  // lowers to a plain "k".
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Wipes a byte buffer when it goes.
struct Wiped {
  std::vector<std::uint8_t> bytes;
  ~Wiped() {
    // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on memory that is
    // about to be freed.
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

}  // namespace

// Only the end of the name counts: "API_KEY" is sensitive, while "key" and "api_key_id" are not.
bool is_sensitive_key(std::string_view key) {
  const std::string lower = lower_case(key);
  return std::any_of(std::begin(kSensitiveSuffixes), std::end(kSensitiveSuffixes),
                     [&](std::string_view s) { return lower.ends_with(s); });
}

bool is_sealed(std::string_view value) { return value.starts_with(kSealedPrefix); }

// Moving an array copies its bytes, so the source is wiped to leave a single copy of the key.
VaultKey::VaultKey(VaultKey&& o) noexcept : bytes_(o.bytes_) { OPENSSL_cleanse(o.bytes_.data(), o.bytes_.size()); }

VaultKey::~VaultKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

std::optional<VaultKey> read_vault_key() {
  std::optional<std::string> text = secure_store::get_entry(secure_store::kVaultKeyEntry);
  if (!text) return std::nullopt;
  Wiped decoded;
  if (auto d = util::from_hex(*text)) decoded.bytes = std::move(*d);
  OPENSSL_cleanse(text->data(), text->size());
  // Text that is not hex leaves the buffer empty and ends here too, so callers see an unusable key
  // just like a missing one. Of a longer key only the first 32 bytes are used.
  if (decoded.bytes.size() < 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy_n(decoded.bytes.begin(), 32, key.begin());
  VaultKey out(key);
  OPENSSL_cleanse(key.data(), key.size());
  return out;
}

Result<std::string> encrypt_value(std::string_view plain) {
  std::optional<VaultKey> key = read_vault_key();
  if (!key) return fail(std::string(kVaultLockedSeal));
  std::array<std::uint8_t, util::kAesGcmNonceBytes> nonce{};
  // GCM loses its protection when a nonce repeats under the same key, so each call draws a new
  // one. Sealing the same text twice therefore gives different results.
  util::fill_random(nonce);
  auto sealed = util::aes256gcm_seal(key->bytes(), nonce,
                                     std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  std::vector<std::uint8_t> blob(nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return std::string(kSealedPrefix) + util::to_hex(blob);
}

Result<std::string> decrypt_value(std::string_view stored) {
  if (!is_sealed(stored)) return fail(std::string(kNotEncrypted));
  auto blob = util::decode_hex(stored.substr(kSealedPrefix.size()));
  if (!blob) return fail("DECRYPT_ERR: hex decode failed: " + blob.error().message);
  // Must come before first() below, which is undefined on a span shorter than the nonce. The
  // format checks also precede the key lookup, so a malformed value is reported as such even when
  // no key is available.
  if (blob->size() < util::kAesGcmNonceBytes) return fail(std::string(kBlobTooShort));
  std::optional<VaultKey> key = read_vault_key();
  if (!key) return fail(std::string(kVaultLockedOpen));
  std::span<const std::uint8_t> all(*blob);
  auto plain = util::aes256gcm_open(key->bytes(), all.first<util::kAesGcmNonceBytes>(),
                                    all.subspan(util::kAesGcmNonceBytes));
  if (!plain) return fail(std::string(kAuthFailed));
  std::string text(plain->begin(), plain->end());
  OPENSSL_cleanse(plain->data(), plain->size());
  if (auto why = utf8::error_text(text)) return fail("DECRYPT_ERR: invalid UTF-8: " + *why);
  return text;
}

namespace {

// The password slot of NAS credentials text, or nullptr.
nlohmann::ordered_json* password_slot(nlohmann::ordered_json& v) {
  // The password is either the "password" member of an object or the fourth element of an array.
  // The pointer refers into v and is valid only while v lives unchanged.
  if (v.is_object()) {
    auto it = v.find("password");
    return it != v.end() && it->is_string() ? &*it : nullptr;
  }
  if (v.is_array() && v.size() >= 4 && v[3].is_string()) return &v[3];
  return nullptr;
}

template <class F>
Result<std::string> transform_password(std::string_view credentials_json, F transform) {
  // Parsing without exceptions lets text that is not JSON pass through as it came. The text is
  // written anew only when transform returns a new password; ordered_json then keeps the order of
  // the members, though the original spacing is lost.
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(credentials_json, nullptr, false);
  if (v.is_discarded()) return std::string(credentials_json);
  nlohmann::ordered_json* slot = password_slot(v);
  if (!slot) return std::string(credentials_json);
  auto changed = transform(slot->get_ref<const std::string&>());
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return std::string(credentials_json);
  *slot = std::move(**changed);
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Reports what sealing would silently pass over: {"password":null} fails here, whereas a missing
// password, an array of three elements or text that is not JSON is accepted.
Result<void> check_password_is_text(std::string_view credentials_json) {
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(credentials_json, nullptr, false);
  if (v.is_discarded()) return {};
  const nlohmann::ordered_json* password = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("password"); it != v.end()) password = &*it;
  } else if (v.is_array() && v.size() >= 4) {
    password = &v[3];
  }
  if (password != nullptr && !password->is_string()) return fail(std::string(kPasswordNotText));
  return {};
}

Result<std::string> seal_credentials_json(std::string_view credentials_json) {
  return transform_password(credentials_json, [](const std::string& password) -> Result<std::optional<std::string>> {
    // Returning no value means "leave as is", so sealing credentials twice does not wrap the
    // password twice.
    if (is_sealed(password)) return std::optional<std::string>();
    auto sealed = encrypt_value(password);
    if (!sealed) return std::unexpected(sealed.error());
    return std::optional<std::string>(std::move(*sealed));
  });
}

Result<std::string> open_credentials_json(std::string_view credentials_json) {
  return transform_password(credentials_json, [](const std::string& password) -> Result<std::optional<std::string>> {
    // A password stored in plain text passes through unchanged and needs no key, so sealed and
    // unsealed credentials can both be opened.
    if (!is_sealed(password)) return std::optional<std::string>();
    auto plain = decrypt_value(password);
    if (!plain) return std::unexpected(plain.error());
    return std::optional<std::string>(std::move(*plain));
  });
}

}  // namespace zembra::config
