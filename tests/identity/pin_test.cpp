// The master PIN hash and the shared lock-out, over the in-memory credential store and a manual clock.
#include "identity/pin.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "secure_store/secure_store.h"
#include "support/test_env.h"

namespace zembra {
namespace {

namespace ss = secure_store;

// Checks PIN hashing, the count of wrong attempts and the timed lock that follows the fifth. The
// state lives in three credential entries: master-pin for the hash, pin-attempts for the count and
// pin-lockout-ts for the start of the lock in Unix seconds. Tests either drive that state through
// verify_master_pin_with_lockout or write the entries directly to reach a rare state, then read
// back the reply, the status JSON and the entries. Time comes from a manual clock, so a 300-second
// lock passes without waiting. This helper flattens a result into its error message, or OK, so
// that replies compare as text.
std::string err(const auto& r) { return r ? std::string("OK") : r.error().message; }

// The store and the clock are installed process-wide, and the clock as a bare pointer into this
// fixture. TearDown must withdraw both before the members are destroyed.
class PinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_credential_store(mem_);
    ss::set_pin_clock(&clock_);
  }
  void TearDown() override {
    ss::set_pin_clock(nullptr);
    platform::set_credential_store(nullptr);
  }
  // Reads time through the code under test, so it gives the same whole seconds that are written as
  // the start of a lock.
  std::uint64_t now() const { return ss::unix_now_secs(); }
  void advance(int secs) { clock_.advance(std::chrono::seconds(secs)); }
  std::optional<std::string> entry(std::string_view name) { return ss::get_entry(name); }

  test::TempHome home_;
  std::shared_ptr<platform::InMemoryCredentialStore> mem_ = platform::make_in_memory_credential_store();
  platform::ManualClock clock_;
};

TEST_F(PinTest, HashIsArgon2idPhcWithFreshSaltAndVerifiesByItsOwnParameters) {
  auto a = ss::hash_pin("1234");
  auto b = ss::hash_pin("1234");
  ASSERT_TRUE(a && b);
  // The parameters are 19456 KiB of memory, 2 passes and 1 lane. Unpadded base64 turns a 16-byte
  // salt into 22 characters and a 32-byte hash into 43.
  std::regex phc(R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");
  EXPECT_TRUE(std::regex_match(*a, phc)) << *a;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(ss::check_pin("1234", *a), ss::PinMatch::Match);
  EXPECT_EQ(ss::check_pin("1235", *a), ss::PinMatch::NoMatch);
  EXPECT_EQ(ss::check_pin("", *a), ss::PinMatch::NoMatch);

  // A hash made with other parameters (and the older argon2i) still verifies.
  const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  char enc[256];
  // The arguments run 1 pass, 64 KiB, 1 lane, then a 4-byte PIN, a 16-byte salt and a 16-byte
  // hash. Verification has to take the variant, costs and hash length from the text itself, not
  // from the current defaults.
  ASSERT_EQ(argon2i_hash_encoded(1, 64, 1, "9999", 4, salt, 16, 16, enc, sizeof enc), ARGON2_OK);
  EXPECT_EQ(ss::check_pin("9999", enc), ss::PinMatch::Match);
  EXPECT_EQ(ss::check_pin("9998", enc), ss::PinMatch::NoMatch);
}

TEST_F(PinTest, TextsThatAreNotPhcStringsFailToParse) {
  for (const char* bad : {"", "not a hash", "argon2id$v=19", "$"}) {
    // An unreadable hash is an error, distinct from NoMatch, so a damaged entry is not mistaken
    // for a wrong PIN.
    auto r = ss::check_pin("1234", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "password hash string missing field") << bad;
  }
}

TEST_F(PinTest, FiveWrongPinsLockForThreeHundredSecondsThenTheLockExpires) {
  ASSERT_TRUE(ss::store_master_pin_hash("2468"));
  const char* expected[] = {
      "WRONG_PIN: Incorrect PIN. 4 attempt(s) remaining before lockout.",
      "WRONG_PIN: Incorrect PIN. 3 attempt(s) remaining before lockout.",
      "WRONG_PIN: Incorrect PIN. 2 attempt(s) remaining before lockout.",
      "WRONG_PIN: Incorrect PIN. 1 attempt(s) remaining before lockout.",
      "LOCKED: 5 failed attempts. Vault locked for 300 seconds.",
  };
  for (const char* e : expected) EXPECT_EQ(err(ss::verify_master_pin_with_lockout("0000")), e);
  // The lock starts at the moment of the fifth failure; the remaining time is counted from this
  // stamp.
  EXPECT_EQ(entry("pin-lockout-ts"), std::to_string(now()));

  // Locked: the right PIN is refused without counting.
  EXPECT_EQ(err(ss::verify_master_pin_with_lockout("2468")), "LOCKED: Too many failed attempts. Try again in 300 seconds.");
  advance(299);
  EXPECT_EQ(err(ss::verify_master_pin_with_lockout("0000")), "LOCKED: Too many failed attempts. Try again in 1 seconds.");
  // Still 5 after two more calls: attempts made during a lock are neither counted nor allowed to
  // extend it.
  EXPECT_EQ(entry("pin-attempts"), "5");
  EXPECT_EQ(ss::pin_status().dump(), R"({"locked":true,"lockout_secs_remaining":1,"remaining_attempts":0})");

  // Exactly 300 s after the start the lock has expired and the counters are gone.
  advance(1);
  // The status call is made before the entries are read, and after it both are gone. The next
  // wrong PIN therefore counts as the first again, with 4 left.
  EXPECT_EQ(ss::pin_status().dump(), R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":5})");
  EXPECT_FALSE(entry("pin-attempts"));
  EXPECT_FALSE(entry("pin-lockout-ts"));
  EXPECT_EQ(err(ss::verify_master_pin_with_lockout("0000")), expected[0]);
  EXPECT_EQ(ss::verify_master_pin_with_lockout("2468"), true);
  EXPECT_FALSE(entry("pin-attempts"));
}

TEST_F(PinTest, ClockSetBackDuringALockHoldsTheFullLength) {
  ASSERT_TRUE(ss::set_entry("pin-attempts", "5"));
  ASSERT_TRUE(ss::set_entry("pin-lockout-ts", std::to_string(now())));
  // Taken at the same instant as the stored stamp, so the offsets below are measured from the
  // start of the lock.
  auto start = clock_.now();
  clock_.set_now(start - std::chrono::hours(1));
  // The clock now reads an hour before the stamp. Elapsed time stops at zero instead of wrapping
  // round as an unsigned value, so 300 seconds remain; at 120 seconds past the start it is 300 -
  // 120 = 180.
  EXPECT_EQ(ss::lockout_remaining().secs_remaining, 300u);
  clock_.set_now(start + std::chrono::seconds(120));
  EXPECT_EQ(ss::lockout_remaining().secs_remaining, 180u);
  // A clock before 1970 counts as no time elapsed.
  clock_.set_now(platform::Clock::SystemTime{} - std::chrono::hours(1));
  EXPECT_EQ(ss::unix_now_secs(), 0u);
  EXPECT_EQ(ss::lockout_remaining().secs_remaining, 300u);
}

TEST_F(PinTest, StatusReadsTheStoredCounters) {
  // The lock began 10 seconds ago, hence 300 - 10 = 290, and 600 - 10 = 590 when the count is 10.
  const std::string t = std::to_string(now() - 10);
  // Remaining attempts are 5 less the count, held at 0 for a count of 7. A leading plus sign is
  // accepted, and junk counts as no failures. Being locked depends on a readable start, not on the
  // count: 5 with an unreadable start is unlocked yet has 0 attempts left, while a junk count with
  // a valid start is locked.
  struct Case {
    std::optional<std::string> attempts, lockout_ts;
    std::string status;
  } cases[] = {
      {{}, {}, R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":5})"},
      {"2", {}, R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":3})"},
      {"+3", {}, R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":2})"},
      {"junk", {}, R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":5})"},
      {"7", {}, R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":0})"},
      {"5", "soon", R"({"locked":false,"lockout_secs_remaining":0,"remaining_attempts":0})"},
      {"5", t, R"({"locked":true,"lockout_secs_remaining":290,"remaining_attempts":0})"},
      {"5", "+" + t, R"({"locked":true,"lockout_secs_remaining":290,"remaining_attempts":0})"},
      {"10", t, R"({"locked":true,"lockout_secs_remaining":590,"remaining_attempts":0})"},
      {"junk", t, R"({"locked":true,"lockout_secs_remaining":290,"remaining_attempts":0})"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case wrote, because a missing value below means that the entry is
    // absent.
    ss::reset_pin_attempts();
    if (c.attempts) ASSERT_TRUE(ss::set_entry("pin-attempts", *c.attempts));
    if (c.lockout_ts) ASSERT_TRUE(ss::set_entry("pin-lockout-ts", *c.lockout_ts));
    EXPECT_EQ(ss::pin_status().dump(), c.status) << c.attempts.value_or("-") << " " << c.lockout_ts.value_or("-");
  }
}

TEST_F(PinTest, CountsBeyondFiveAndACorruptLockStartIsOverwritten) {
  ASSERT_TRUE(ss::store_master_pin_hash("1111"));
  // With no start stored, a count of 7 does not lock by itself, so this attempt is checked and
  // becomes the eighth. Eight failures still give 300 seconds.
  ASSERT_TRUE(ss::set_entry("pin-attempts", "7"));
  EXPECT_EQ(err(ss::verify_master_pin_with_lockout("2222")), "LOCKED: 8 failed attempts. Vault locked for 300 seconds.");
  EXPECT_TRUE(ss::lockout_remaining().locked);

  ss::reset_pin_attempts();
  ASSERT_TRUE(ss::set_entry("pin-attempts", "4"));
  // A start that cannot be read does not count as a lock, so the attempt is checked, becomes the
  // fifth and writes a valid start over the bad text.
  ASSERT_TRUE(ss::set_entry("pin-lockout-ts", "not a time"));
  EXPECT_EQ(err(ss::verify_master_pin_with_lockout("2222")), "LOCKED: 5 failed attempts. Vault locked for 300 seconds.");
  EXPECT_EQ(entry("pin-lockout-ts"), std::to_string(now()));

  // Ten failures name 600 seconds.
  ss::reset_pin_attempts();
  ASSERT_TRUE(ss::set_entry("pin-attempts", "9"));
  EXPECT_EQ(err(ss::verify_master_pin_with_lockout("2222")), "LOCKED: 10 failed attempts. Vault locked for 600 seconds.");
  EXPECT_EQ(ss::lockout_remaining().secs_remaining, 600u);
}

TEST_F(PinTest, MissingOrUnreadablePinCountsNothing) {
  EXPECT_EQ(err(ss::verify_master_pin_with_lockout("1234")), "PIN not set. Call set_master_pin first.");
  EXPECT_FALSE(entry("pin-attempts"));
  ASSERT_TRUE(ss::set_entry("master-pin", "plain text"));
  EXPECT_EQ(err(ss::verify_master_pin_with_lockout("1234")), "password hash string missing field");
  EXPECT_FALSE(entry("pin-attempts"));
  ss::delete_entry("master-pin");
  // A failed read gives the same reply as a PIN that was never set.
  mem_->fail_reads(platform::no_access_error("bus gone"));
  EXPECT_EQ(err(ss::verify_master_pin_with_lockout("1234")), "PIN not set. Call set_master_pin first.");
  // Reads must work again before the next check, or the counter would look absent merely because
  // it could not be read.
  mem_->fail_reads(std::nullopt);
  EXPECT_FALSE(entry("pin-attempts"));
}

TEST_F(PinTest, SetterRefusesToReplaceAndAcceptsAnEmptyPin) {
  ASSERT_TRUE(ss::store_master_pin_hash(""));
  EXPECT_EQ(ss::verify_master_pin_with_lockout(""), true);
  // The test never wrote this entry; it exists as a result of setting the PIN.
  EXPECT_TRUE(entry("vault-key"));
  auto again = ss::store_master_pin_hash("5555");
  ASSERT_FALSE(again);
  // The refused second call left the first hash in force, so 5555 below is an ordinary wrong PIN.
  EXPECT_EQ(ss::verify_master_pin_with_lockout(""), true);
  EXPECT_EQ(err(ss::verify_master_pin_with_lockout("5555")),
            "WRONG_PIN: Incorrect PIN. 4 attempt(s) remaining before lockout.");
}

TEST_F(PinTest, RightPinAfterThreeWrongClearsBothCounters) {
  ASSERT_TRUE(ss::store_master_pin_hash("8080"));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(ss::verify_master_pin_with_lockout("0808"));
  // Junk here does not lock, so the right PIN is still checked, and its success must remove this
  // entry as well as the count.
  ASSERT_TRUE(ss::set_entry("pin-lockout-ts", "junk"));
  EXPECT_EQ(ss::verify_master_pin_with_lockout("8080"), true);
  EXPECT_FALSE(entry("pin-attempts"));
  EXPECT_FALSE(entry("pin-lockout-ts"));
}

TEST_F(PinTest, ConcurrentWrongPinsAreAllCounted) {
  ASSERT_TRUE(ss::store_master_pin_hash("4321"));
  // Sized up front so that each thread writes only its own slot and nothing is reallocated. Four
  // attempts stay below the lock at five, so each reply names a count.
  std::vector<std::string> replies(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i)
    threads.emplace_back([&, i] { replies[i] = err(ss::verify_master_pin_with_lockout("0000")); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(entry("pin-attempts"), "4");
  // If two threads read the same old count, both would report the same number and the set would
  // hold fewer than 4 texts. Correct counting gives 4, 3, 2 and 1 left, in some order.
  std::set<std::string> distinct(replies.begin(), replies.end());
  EXPECT_EQ(distinct.size(), 4u) << "two wrong PINs were given the same count";
  EXPECT_TRUE(distinct.count("WRONG_PIN: Incorrect PIN. 1 attempt(s) remaining before lockout."));
}

}  // namespace
}  // namespace zembra
