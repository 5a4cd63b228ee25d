#include "util/org_key.h"

#include <gtest/gtest.h>

#include "util/hex.h"

using namespace zembra::util;

// The values come from libargon2 called through Python's ctypes (Argon2id, 64 MiB, 4 passes, 1 lane) and
// an independent HKDF-SHA256 (RFC 5869) written with Python's hmac module.
TEST(OrgKey, DerivationsGoThroughArgon2idAndRevealNothingOfTheId) {
  const std::string org = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b";
  const auto root = org_key::root(org);
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>(root.data(), root.size())),
            "b19a3d849d6b7d5d4f2ce6d11f3bb6c7586dcb6d8f7d8d0e2cb974838ae51431");
  EXPECT_EQ(org_key::discovery_tag(org), "f75fcfb76972f658afcf488d320e3c11");
  const auto key = org_key::channel_key(org);
  EXPECT_EQ(to_hex(std::span<const std::uint8_t>(key.data(), key.size())),
            "a4c8f1927857d188e8781879f4e7041b3112960bc00bb4de921c5369b46199bf");
  EXPECT_EQ(org_key::psk_identity(org), "zembra-org-f75fcfb76972f658afcf488d320e3c11");
  // Another organisation: another tag and key.
  const std::string other = "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4c";
  EXPECT_NE(org_key::discovery_tag(other), org_key::discovery_tag(org));
  EXPECT_NE(org_key::channel_key(other), key);
}

// An id set on a device must carry at least 128 random bits: these are refused, naming the rule.
TEST(OrgKey, WeakOrGuessableIdsAreRefused) {
  for (const char* weak : {"acme", "org-1", "", "board of directors", "6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4",  // 31 digits
                           "6f1c2a9e3b4d4e5f8a7b9c0d1e2f3a4g",        // not hexadecimal
                           "-6f1c2a9e3b4d4e5f8a7b9c0d1e2f3a4b", "6f1c2a9e--3b4d4e5f8a7b9c0d1e2f3a4b",
                           "00000000-0000-0000-0000-000000000000", "deadbeef-dead-beef-dead-beefdeadbeef",
                           "0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210",
                           "6f1c2a9e-3b4d-4e5f-0000-00001e2f3a4b"}) {
    auto r = org_key::check_org_id(weak);
    ASSERT_FALSE(r) << weak;
    EXPECT_EQ(r.error().message, "WEAK_ORG_ID: " + std::string(org_key::kOrgIdRule)) << weak;
  }
  for (const char* fair : {"6f1c2a9e-3b4d-4e5f-8a7b-9c0d1e2f3a4b", "6F1C2A9E3B4D4E5F8A7B9C0D1E2F3A4B",
                           "9d1e4c2a5b6f4a708c9d0e1f2a3b4c5d17"})
    EXPECT_TRUE(org_key::check_org_id(fair)) << fair;
}

TEST(OrgKey, ConstantTimeEquality) {
  EXPECT_TRUE(org_key::equal_in_constant_time("abc", "abc"));
  EXPECT_TRUE(org_key::equal_in_constant_time("", ""));
  EXPECT_FALSE(org_key::equal_in_constant_time("abc", "abd"));
  EXPECT_FALSE(org_key::equal_in_constant_time("abc", "ab"));
}
