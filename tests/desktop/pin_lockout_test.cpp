// The master PIN through the real bridge of the running program: counting, lock-out, refusal while locked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"

using zembra::test::Program;

// The steps share one program and run in order: the PIN set first is the one later refused, and
// the failures add up across calls.
TEST(PinThroughTheBridge, WrongPinsCountDownThenLockEvenTheRightPin) {
  Program p;
  auto [base, token] = p.ui();
  ASSERT_FALSE(base.empty()) << "the program printed no UI line";
  // Setup has run once the managed state answers.
  for (int i = 0; i < 100; ++i) {
    // No reply and a non-200 status are both retried, with up to 10 s of sleeps (100 × 100 ms).
    auto r = p.ipc(base, token, "identity_has_pin");
    if (r && r->status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto set = p.ipc(base, token, "identity_set_pin", R"({"pin":"2468"})");
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(set->status, 200) << set->body;
  EXPECT_EQ(set->body, "true");
  auto has = p.ipc(base, token, "identity_has_pin");
  ASSERT_TRUE(has.has_value());
  EXPECT_EQ(has->body, "4");

  // EXPECT, since ASSERT needs a function returning void; a missing reply becomes status 0 with an
  // empty body, which the status checks then report.
  auto unlock = [&](const char* pin) {
    auto r = p.ipc(base, token, "identity_unlock", std::string(R"({"pin":")") + pin + "\"}");
    EXPECT_TRUE(r.has_value());
    return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
  };
  // The first wrong PIN leaves 4 attempts and the fourth leaves 1; the fifth, below, locks.
  for (int remaining = 4; remaining >= 1; --remaining) {
    auto [status, body] = unlock("1111");
    EXPECT_EQ(status, 400);
    EXPECT_EQ(nlohmann::json::parse(body).get<std::string>(),
              "WRONG_PIN: Incorrect PIN. " + std::to_string(remaining) + " attempt(s) remaining before lockout.");
  }
  auto [status5, body5] = unlock("1111");
  EXPECT_EQ(status5, 400);
  const std::string locked = nlohmann::json::parse(body5).get<std::string>();
  EXPECT_TRUE(locked.starts_with("LOCKED: 5 failed attempts. Vault locked for ")) << locked;

  // The right PIN is refused while the lock-out lasts.
  auto [status6, body6] = unlock("2468");
  EXPECT_EQ(status6, 400);
  const std::string still = nlohmann::json::parse(body6).get<std::string>();
  // Only the text around the number of seconds is compared, as the wait left depends on timing.
  EXPECT_TRUE(still.starts_with("LOCKED: Too many failed attempts. Try again in ")) << still;
  EXPECT_TRUE(still.ends_with(" seconds.")) << still;
}
