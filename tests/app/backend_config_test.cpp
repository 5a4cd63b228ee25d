/*
 * Checks how the backend's address, its port and the OAuth variables for the child process follow
 * from environment variables. The tables set one variable per row and compare the derived values,
 * so the outcome depends on what the process environment holds at the moment of each call.
 * BACKEND_URL replaces the whole origin for requests, while the port variable also moves the OAuth
 * redirect addresses.
 */
#include <gtest/gtest.h>

#include "config/backend.h"
#include "support/test_env.h"

using zembra::test::ScopedEnv;

TEST(BackendUrl, TrailingSlashesAreDroppedAndTheRouteAppended) {
  const struct {
    // Unset and empty differ: nullopt gives the default origin, an empty string gives the bare
    // route.
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {std::nullopt, "http://localhost:4003/api/system/crash-relay"},
      {"http://127.0.0.1:5000", "http://127.0.0.1:5000/api/system/crash-relay"},
      {"http://127.0.0.1:5000///", "http://127.0.0.1:5000/api/system/crash-relay"},
      {"", "/api/system/crash-relay"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("BACKEND_URL", c.env);
    EXPECT_EQ(zembra::config::backend_url("/api/system/crash-relay"), c.want) << c.env.value_or("<unset>");
  }
}

// Accepted are 1 to 65535 written in digits alone. 65536, a sign, a leading blank or a trailing
// letter each give the default port.
TEST(BackendPort, APortNumberMovesTheLoopbackOriginElseTheDefault) {
  constexpr int kDefault = zembra::config::kDefaultBackendPort;
  const struct {
    std::optional<std::string> env;
    int port;
  } cases[] = {
      {std::nullopt, kDefault}, {"", kDefault},    {"47123", 47123}, {"1", 1},          {"65535", 65535},
      {"0", kDefault},          {"65536", kDefault}, {"-5", kDefault}, {"80x", kDefault}, {" 80", kDefault},
  };
  // BACKEND_URL must be unset here, or it would hide the port in the addresses compared below.
  ScopedEnv no_url("BACKEND_URL", std::nullopt);
  for (const auto& c : cases) {
    ScopedEnv env("ZEMBRA_BACKEND_PORT", c.env);
    EXPECT_EQ(zembra::config::backend_port(), c.port) << c.env.value_or("<unset>");
    EXPECT_EQ(zembra::config::backend_url("/status"), "http://localhost:" + std::to_string(c.port) + "/status");
  }
  // BACKEND_URL still wins.
  ScopedEnv env("ZEMBRA_BACKEND_PORT", "47123");
  ScopedEnv url("BACKEND_URL", "http://127.0.0.1:5000");
  EXPECT_EQ(zembra::config::backend_url("/status"), "http://127.0.0.1:5000/status");
  EXPECT_EQ(zembra::config::oauth_sidecar_env("g", "s", std::nullopt, std::nullopt)[2].second,
            "http://localhost:47123/api/auth/google/callback");
}

TEST(OauthSidecarEnv, OnlyCompletePairsInOrder) {
  using zembra::config::oauth_sidecar_env;
  EXPECT_TRUE(oauth_sidecar_env(std::nullopt, std::nullopt, std::nullopt, std::nullopt).empty());
  // An empty secret counts like a missing one, and half a pair contributes no variables at all.
  EXPECT_TRUE(oauth_sidecar_env("id", "", "lid", std::nullopt).empty());
  auto both = oauth_sidecar_env("gid", "gsecret", "lid", "lsecret");
  // Each provider adds three entries, ID, secret and redirect address, so Google takes 0 to 2 and
  // LinkedIn 3 to 5.
  ASSERT_EQ(both.size(), 6u);
  EXPECT_EQ(both[0], (std::pair<std::string, std::string>{"GOOGLE_CLIENT_ID", "gid"}));
  EXPECT_EQ(both[2].second, "http://localhost:4003/api/auth/google/callback");
  EXPECT_EQ(both[3].first, "LINKEDIN_CLIENT_ID");
  EXPECT_EQ(both[5].second, "http://localhost:4003/api/addons/social/oauth/linkedin/callback");
  // The redirect addresses do not follow BACKEND_URL.
  ScopedEnv env("BACKEND_URL", "http://127.0.0.1:9");
  EXPECT_EQ(oauth_sidecar_env("g", "s", std::nullopt, std::nullopt)[2].second,
            "http://localhost:4003/api/auth/google/callback");
  EXPECT_TRUE(zembra::config::google_oauth_settings().empty());
}
