#include "util/org_key.h"

#include <gtest/gtest.h>

#include "util/hex.h"

using namespace zembra::util;

// The values come from an independent HKDF-SHA256 (RFC 5869) written with Python's hmac module.
TEST(OrgKey, DerivationsMatchHkdfAndRevealNothingOfTheId) {
  const std::string org = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";
  EXPECT_EQ(org_key::discovery_tag(org), "243871b53bf937416f8ef2abb1647b15");
  const auto key = org_key::channel_key(org);
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>(key.data(), key.size())),
            "fbb08a5c7daddafa1e4dc5c6704ef8b7f6e9d12384762d797fb5dd1bd38a79e3");
  EXPECT_EQ(org_key::psk_identity(org), "zembra-org-243871b53bf937416f8ef2abb1647b15");
  // Another organisation: another tag and key.
  const std::string other = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4c";
  EXPECT_NE(org_key::discovery_tag(other), org_key::discovery_tag(org));
  EXPECT_NE(org_key::channel_key(other), key);
}

TEST(OrgKey, ConstantTimeEquality) {
  EXPECT_TRUE(org_key::equal_in_constant_time("abc", "abc"));
  EXPECT_TRUE(org_key::equal_in_constant_time("", ""));
  EXPECT_FALSE(org_key::equal_in_constant_time("abc", "abd"));
  EXPECT_FALSE(org_key::equal_in_constant_time("abc", "ab"));
}
