#pragma once
// The OS credential store: named secrets addressed by (service, entry name).
//
// One interface, three backends:
//   - Secret Service (libsecret) when one answers on the session bus (probed with a short time-out);
//   - a file store under $XDG_CONFIG_HOME/zembra-ai/ (0700 folder, 0600 files, atomic writes);
//   - an in-memory store for tests.
// ZEMBRA_CREDENTIAL_STORE=secret-service|file forces a backend. The limits and error texts below are
// checked here, the same for every backend.
//
// Usage:
//   auto store = zembra::platform::credential_store();        // the process-wide store
//   auto v = store->get("zembra-ai", "access-token");         // CredentialResult<std::string>
//   if (!v && v.error().kind == CredentialErrorKind::NoEntry) ...
//   zembra::platform::set_credential_store(make_in_memory_credential_store());  // tests, setup
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zembra::platform {

enum class CredentialErrorKind {
  NoEntry,          // "No matching entry found in secure storage"
  NoAccess,         // "Couldn't access platform secure storage: {}"
  PlatformFailure,  // "Platform secure storage failure: {}"
  BadEncoding,      // "Data is not UTF-8 encoded"
  TooLong,          // "Attribute '{}' is longer than platform limit of {} chars"
};

struct CredentialError {
  CredentialErrorKind kind;
  std::string text;  // the kind's text, ready for the UI
};

template <class T = void>
using CredentialResult = std::expected<T, CredentialError>;

// Builders of the error texts (the detail is the backend's own description of the failure).
CredentialError no_entry_error();
CredentialError no_access_error(std::string_view detail);
CredentialError platform_failure_error(std::string_view detail);
CredentialError bad_encoding_error();
CredentialError too_long_error(std::string_view attribute, std::size_t limit);

// Limits of the store, counted in UTF-16 code units (a character outside the Basic Multilingual Plane
// counts twice).
inline constexpr std::size_t kMaxEntryNameChars = 513;      // attribute "user"
inline constexpr std::size_t kMaxTargetNameChars = 32767;   // attribute "target" (name + "." + service)
inline constexpr std::size_t kMaxValueUtf16Units = 1280;    // attribute "password encoded as UTF-16", 2560
inline constexpr std::size_t kMaxValueBytesUtf16 = 2560;

// Number of UTF-16 code units of a UTF-8 text, or nothing when the text is not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view utf8);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // "secret-service", "file" or "memory".
  virtual std::string_view backend_name() const = 0;

  // The value stored under (service, name), exactly as stored.
  CredentialResult<std::string> get(std::string_view service, std::string_view name);
  // Stores the value, replacing any earlier one.
  CredentialResult<void> set(std::string_view service, std::string_view name, std::string_view value);
  // Removes the entry; a missing entry gives NoEntry. An entry the store keeps locked is unlocked through
  // the store's own prompt first; one that stays locked is not removed, and that is an error.
  CredentialResult<void> remove(std::string_view service, std::string_view name);
  // Whether an entry is stored under (service, name), a locked one included; an error when the store
  // cannot tell. What an erase asks after each removal.
  CredentialResult<bool> exists(std::string_view service, std::string_view name);

 protected:
  // Backends: called after the limits have been checked.
  virtual CredentialResult<std::string> do_get(std::string_view service, std::string_view name) = 0;
  virtual CredentialResult<void> do_set(std::string_view service, std::string_view name, std::string_view value) = 0;
  virtual CredentialResult<void> do_remove(std::string_view service, std::string_view name) = 0;
  // Default: a read (a found value is an entry, NoEntry none, any other failure is passed on).
  virtual CredentialResult<bool> do_exists(std::string_view service, std::string_view name);
};

// ---------------------------------------------------------------- backends

// In-memory store for tests. Failures can be injected per operation kind.
class InMemoryCredentialStore final : public CredentialStore {
 public:
  std::string_view backend_name() const override { return "memory"; }
  // From now on every read (or write, or removal) fails with this error; nullopt clears it.
  void fail_reads(std::optional<CredentialError> e);
  void fail_writes(std::optional<CredentialError> e);
  void fail_removes(std::optional<CredentialError> e);
  std::size_t write_count() const;  // successful writes so far

 protected:
  CredentialResult<std::string> do_get(std::string_view service, std::string_view name) override;
  CredentialResult<void> do_set(std::string_view service, std::string_view name, std::string_view value) override;
  CredentialResult<void> do_remove(std::string_view service, std::string_view name) override;

 private:
  mutable std::mutex mu_;
  std::optional<CredentialError> read_fail_, write_fail_, remove_fail_;
  std::size_t writes_ = 0;
  std::map<std::string, std::string> entries_;  // key: name + "." + service
};

std::shared_ptr<InMemoryCredentialStore> make_in_memory_credential_store();

// File store: one file per entry in `dir` (0700), named "<entry>.<service>" with characters outside
// [A-Za-z0-9_-] (and a leading dot) escaped as %XX; the file holds the value's UTF-8 bytes (0600).
// Writes go to a temporary file that is renamed over the entry.
std::shared_ptr<CredentialStore> make_file_credential_store(std::filesystem::path dir);
// $XDG_CONFIG_HOME/zembra-ai
std::filesystem::path default_file_credential_dir();

// Secret Service through libsecret. Nothing when libsecret is not built in or no service answered the
// probe within `probe_timeout`. Every later call is bounded by `call_timeout`, except that a removal of a
// locked entry waits up to two minutes for the user to answer the service's unlock prompt.
std::shared_ptr<CredentialStore> make_secret_service_credential_store(
    std::chrono::milliseconds probe_timeout = std::chrono::milliseconds(1500),
    std::chrono::milliseconds call_timeout = std::chrono::seconds(10));

// ---------------------------------------------------------------- the process-wide store

// The store every caller uses. Chosen at first use: ZEMBRA_CREDENTIAL_STORE ("secret-service" or
// "file") forces a backend; otherwise the Secret Service when it answers, else the file store (announced
// once with a WARN). A forced Secret Service that does not answer gives a store whose every operation
// fails with NoAccess, so the failure is visible instead of silently moving secrets into files.
std::shared_ptr<CredentialStore> credential_store();
// Replaces the process-wide store (tests; nullptr returns to the default choice at next use).
void set_credential_store(std::shared_ptr<CredentialStore> store);

}  // namespace zembra::platform
