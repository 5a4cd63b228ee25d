#pragma once
// The vault key sealed under an identity password: the caller keeps the record and hands it back with
// the password. The derivation mixes in this installation's salt (secure_store::installation_salt), so a
// record opens only where that salt is the same; records without a user salt use a fixed label instead.
//
//   Result<records::EscrowPayload> p = auth::encrypt_for_escrow(key_text, password);
//   Result<std::string> key = auth::decrypt_from_escrow(*p, password);   // "aead::Error" when it fails
#include <string>
#include <string_view>

#include "records/escrow.h"
#include "util/result.h"

namespace zembra::auth {

// The salt label of records without a user salt: 21 ASCII characters, followed by 11 zero bytes.
inline constexpr std::string_view kLegacyEscrowSaltLabel = "zembra-escrow-legacy1";
static_assert(kLegacyEscrowSaltLabel.size() == 21);

Result<records::EscrowPayload> encrypt_for_escrow(std::string_view vault_key, std::string_view identity_password);
Result<std::string> decrypt_from_escrow(const records::EscrowPayload& payload, std::string_view identity_password);

}  // namespace zembra::auth
