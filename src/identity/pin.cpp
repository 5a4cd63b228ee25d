/*
 * Hashes and checks PINs with Argon2id and limits guessing through a failure count and a lock
 * start time kept as credential store entries. A verifier takes the mutex, asks lockout_remaining,
 * checks the PIN, and then either clears the counters or calls record_wrong_pin. The counter
 * helpers do not lock by themselves: the mutex is not recursive, so the caller holds it across the
 * whole sequence.
 */
#include "identity/pin.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <charconv>
#include <fmt/format.h>

#include "platform/credential_store.h"
#include "secure_store/secure_store.h"

namespace zembra::secure_store {
namespace {

// These apply to new hashes only. The encoded string carries its own parameters and check_pin uses
// those, so changing them here leaves stored hashes verifiable.
constexpr std::uint32_t kArgonMemoryKib = 19456;
constexpr std::uint32_t kArgonPasses = 2;
constexpr std::uint32_t kArgonLanes = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;

// Not owned: a clock set here must outlive its use, or be replaced with nullptr first.
std::atomic<platform::Clock*> g_clock{nullptr};

// Decimal unsigned number that fits T; a leading "+" is accepted.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::uint64_t lock_length(std::uint32_t count) {
  // Integer division counts full groups of five: 5 to 9 failures give 300 seconds, 10 give 600.
  // The minimum of 1 covers a lock whose count is missing or unreadable, which would otherwise
  // last 0 seconds.
  return std::max<std::uint64_t>(1, count / kMaxPinAttempts) * kLockoutUnitSecs;
}

bool phc_symbol_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

// ---------------------------------------------------------------- hashing

Result<std::string> hash_pin(std::string_view pin) {
  std::uint8_t salt[kSaltLen];
  if (RAND_bytes(salt, sizeof salt) != 1) return fail("the secure random source failed");
  std::size_t len = argon2_encodedlen(kArgonPasses, kArgonMemoryKib, kArgonLanes, kSaltLen, kHashLen, Argon2_id);
  std::string encoded(len, '\0');
  int rc = argon2id_hash_encoded(kArgonPasses, kArgonMemoryKib, kArgonLanes, pin.data(), pin.size(), salt,
                                 sizeof salt, kHashLen, encoded.data(), encoded.size());
  OPENSSL_cleanse(salt, sizeof salt);
  if (rc != ARGON2_OK) return fail(argon2_error_message(rc));
  // The computed length includes room for the terminating zero, which must not end up in the
  // stored string.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

Result<PinMatch> check_pin(std::string_view pin, std::string_view phc) {
  // "$<algorithm>[$v=<n>][$<params>][$<salt>[$<hash>]]"
  if (phc.empty() || phc.front() != '$') return fail("password hash string missing field");
  std::string_view rest = phc.substr(1);
  // Without a second "$" the find gives npos and the whole rest becomes the name, so "$argon2id"
  // passes this stage and is turned down by the hasher as NoMatch.
  std::string_view id = rest.substr(0, rest.find('$'));
  if (id.empty()) return fail("password hash string missing field");
  // Separates malformed text from an unknown scheme: "$Argon2id$..." fails because of the capital
  // letter, "$scrypt$..." is NoMatch. The difference matters in verify_master_pin_with_lockout,
  // where a failure costs no attempt and NoMatch does.
  for (char c : id)
    if (!phc_symbol_char(c)) return fail("password hash string invalid");
  argon2_type type;
  if (id == "argon2id") type = Argon2_id;
  else if (id == "argon2i") type = Argon2_i;
  else if (id == "argon2d") type = Argon2_d;
  else return PinMatch::NoMatch;  // a scheme this hasher cannot check never matches
  std::string encoded(phc);  // the hasher wants a terminated string
  int rc = argon2_verify(encoded.c_str(), pin.data(), pin.size(), type);
  return rc == ARGON2_OK ? PinMatch::Match : PinMatch::NoMatch;
}

// ---------------------------------------------------------------- time seam

void set_pin_clock(platform::Clock* clock) { g_clock.store(clock); }

std::uint64_t unix_now_secs() {
  platform::Clock* c = g_clock.load();
  auto now = (c != nullptr ? *c : platform::real_clock()).now();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// ---------------------------------------------------------------- counters

std::mutex& pin_lockout_mutex() {
  // A function-local static is built on first use, thread-safely, so callers do not depend on the
  // initialisation order of other source files.
  static std::mutex mu;
  return mu;
}

void reset_pin_attempts() {
  // The timestamp goes first: if the second delete fails, a count without a lock remains, whereas
  // the reverse would leave a lock without its count.
  delete_entry(kPinLockoutTsEntry);
  delete_entry(kPinAttemptsEntry);
}

std::uint32_t read_pin_attempts() {
  auto v = get_entry(kPinAttemptsEntry);
  if (!v) return 0;
  return parse_unsigned<std::uint32_t>(*v).value_or(0);
}

void write_pin_attempts(std::uint32_t count) { (void)set_entry(kPinAttemptsEntry, std::to_string(count)); }

void write_lockout_ts(std::uint64_t unix_secs) { (void)set_entry(kPinLockoutTsEntry, std::to_string(unix_secs)); }

Lockout lockout_remaining() {
  auto ts = get_entry(kPinLockoutTsEntry);
  if (!ts) return {};
  auto start = parse_unsigned<std::uint64_t>(*ts);
  if (!start) return {};
  // With 5 failures, a start of 1000 and a clock at 1100, the length is 300, 100 have elapsed and
  // 200 remain; at 1300 the lock is over.
  std::uint64_t length = lock_length(read_pin_attempts());
  std::uint64_t now = unix_now_secs();
  // A clock set back behind the start counts as no time elapsed. The plain unsigned subtraction
  // would wrap to a huge number and end the lock at once.
  std::uint64_t elapsed = (now == 0 || now < *start) ? 0 : now - *start;
  if (elapsed < length) return {true, length - elapsed};
  reset_pin_attempts();
  return {};
}

Error locked_error(std::uint64_t secs_remaining) {
  return Error(fmt::format("LOCKED: Too many failed attempts. Try again in {} seconds.", secs_remaining));
}

Error record_wrong_pin() {
  std::uint32_t stored = read_pin_attempts();
  // Stays at the maximum, because wrapping to 0 would hand back all attempts.
  std::uint32_t n = stored == UINT32_MAX ? stored : stored + 1;
  write_pin_attempts(n);
  if (n < kMaxPinAttempts)
    return Error(fmt::format("WRONG_PIN: Incorrect PIN. {} attempt(s) remaining before lockout.", kMaxPinAttempts - n));
  write_lockout_ts(unix_now_secs());
  // No minimum of 1 is needed as in lock_length, since n is at least 5 here.
  return Error(fmt::format("LOCKED: {} failed attempts. Vault locked for {} seconds.", n,
                           static_cast<std::uint64_t>(n / kMaxPinAttempts) * kLockoutUnitSecs));
}

// ---------------------------------------------------------------- the credential-store PIN

nlohmann::ordered_json pin_status() {
  std::lock_guard lock(pin_lockout_mutex());
  nlohmann::ordered_json s;
  // Must come before the count is read, because an expired lock resets that count: the reply then
  // shows 5 attempts, not 0.
  Lockout l = lockout_remaining();
  if (l.locked) {
    s["locked"] = true;
    s["lockout_secs_remaining"] = l.secs_remaining;
    s["remaining_attempts"] = 0;
    return s;
  }
  std::uint32_t count = read_pin_attempts();
  s["locked"] = false;
  s["lockout_secs_remaining"] = 0;
  // A count of 5 or more can stand without a lock, for instance when writing the timestamp failed;
  // subtracting would then wrap below zero.
  s["remaining_attempts"] = count >= kMaxPinAttempts ? 0u : kMaxPinAttempts - count;
  return s;
}

Result<void> store_master_pin_hash(std::string_view pin) {
  std::lock_guard lock(pin_lockout_mutex());
  if (platform::credential_store()->get(kService, kMasterPinEntry))
    return fail("PIN_ALREADY_SET: A master PIN is already set; it cannot be replaced without the current PIN.");
  auto phc = hash_pin(pin);
  if (!phc) return std::unexpected(phc.error());
  // The vault key and the counters are touched only once the hash is stored, so a failed write
  // leaves the attempts as they were.
  if (auto w = platform::credential_store()->set(kService, kMasterPinEntry, *phc); !w) return fail(w.error().text);
  (void)get_or_create_vault_key();
  reset_pin_attempts();
  return {};
}

Result<bool> verify_master_pin_with_lockout(std::string_view pin) {
  std::lock_guard lock(pin_lockout_mutex());
  // Tested before the PIN is looked at: during a lock even the right PIN is refused, and further
  // tries neither raise the count nor extend the lock.
  if (Lockout l = lockout_remaining(); l.locked) return std::unexpected(locked_error(l.secs_remaining));
  auto stored = platform::credential_store()->get(kService, kMasterPinEntry);
  if (!stored) {
    // An entry name the store cannot address reports the store's text; every other failure means no PIN.
    if (stored.error().kind == platform::CredentialErrorKind::TooLong) return fail(stored.error().text);
    return fail(std::string(kPinNotSet));
  }
  auto m = check_pin(pin, *stored);
  if (!m) return std::unexpected(m.error());
  if (*m == PinMatch::Match) {
    reset_pin_attempts();
    return true;
  }
  // The mutex is still held, so two wrong PINs arriving together in this process are counted as
  // two.
  return std::unexpected(record_wrong_pin());
}

}  // namespace zembra::secure_store
