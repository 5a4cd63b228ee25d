#pragma once
// Checking a file against a minisign signature (the format of the `minisign` tool): the signature's key
// id must be the public key's, the Ed25519 signature must hold over the file itself ("Ed", the legacy
// form) or over its BLAKE2b-512 digest ("ED", prehashed), and the global signature must hold over the
// signature followed by the trusted comment, so that a comment altered after signing is caught too.
//
//   auto key = system_commands::parse_minisign_public_key(base64_of_pub_file);
//   if (auto ok = system_commands::verify_minisign_file(*key, base64_of_minisig, path); !ok) ... ok.error()
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace zembra::system_commands {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": signed over the BLAKE2b-512 digest of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key from the Base64 text of a public-key file (an untrusted-comment line, then the key line).
// Error: "invalid public key: {why}".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file);

// The signature from the Base64 text of a signature file (untrusted comment, signature, trusted comment,
// global signature). Error: "invalid signature: {why}".
Result<MinisignSignature> parse_minisign_signature(std::string_view base64_file);

// The key id as the tool prints it ("DF315105BC8E58A4").
std::string key_id_text(const std::array<std::uint8_t, 8>& id);

// Whether `signature` is `key`'s over `content`. Errors: "signature made by key {id}, expected {id}",
// "signature verification failed", "the trusted comment's signature does not verify".
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::string_view content);

// The same over the file at `path` (read through a memory map; a file that cannot be read fails with the
// system's text).
Result<void> verify_minisign_file(const MinisignPublicKey& key, std::string_view signature_base64,
                                  const std::filesystem::path& path);

}  // namespace zembra::system_commands
