/*
 * Checks credential requests and carries them out in memory or in files, and picks the store that
 * the process shares. A request enters through a public method of CredentialStore, which measures
 * the texts in UTF-16 units and passes them to the backend's do_ method only if they fit. The file
 * backend then checks its folder, derives the entry's path and makes the system calls, turning
 * errno values into CredentialError. The shared store is chosen on first use under its own mutex
 * and kept until it is replaced. The in-memory and file stores each guard their operations with a
 * separate mutex per object.
 */
#include "platform/credential_store.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "platform/log.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace zembra::platform {

CredentialError no_entry_error() {
  return {CredentialErrorKind::NoEntry, "No matching entry found in secure storage"};
}
CredentialError no_access_error(std::string_view detail) {
  return {CredentialErrorKind::NoAccess, fmt::format("Couldn't access platform secure storage: {}", detail)};
}
CredentialError platform_failure_error(std::string_view detail) {
  return {CredentialErrorKind::PlatformFailure, fmt::format("Platform secure storage failure: {}", detail)};
}
CredentialError bad_encoding_error() { return {CredentialErrorKind::BadEncoding, "Data is not UTF-8 encoded"}; }
CredentialError too_long_error(std::string_view attribute, std::size_t limit) {
  return {CredentialErrorKind::TooLong,
          fmt::format("Attribute '{}' is longer than platform limit of {} chars", attribute, limit)};
}

// Decodes one code point per round and adds the units it needs. The bytes C3 A9 give (0x03 << 6) |
// 0x29 = U+00E9, one unit; F0 9F 98 80 give U+1F600, two units. Empty text is valid and has length
// 0.
std::optional<std::size_t> utf16_length(std::string_view s) {
  std::size_t units = 0;
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return std::nullopt;
    }
    // Must come before the continuation bytes are read: a sequence cut off at the end of the text
    // would otherwise be read past its last byte.
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by sequence length. C0 80, for example, decodes to 0 with len 2, which is
    // below 0x80, so it is refused.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    units += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return units;
}

namespace {

// The entry name and the target name ("name.service") must fit the store's limits.
CredentialResult<void> check_address(std::string_view service, std::string_view name) {
  auto name_len = utf16_length(name);
  auto service_len = utf16_length(service);
  if (!name_len || !service_len) return std::unexpected(bad_encoding_error());
  if (*name_len > kMaxEntryNameChars) return std::unexpected(too_long_error("user", kMaxEntryNameChars));
  // The 1 is the joining dot. A name of 513 units leaves room for a service of 32,253, since 513 +
  // 1 + 32,253 = 32,767.
  std::size_t target = *name_len + 1 + *service_len;
  if (target > kMaxTargetNameChars) return std::unexpected(too_long_error("target", kMaxTargetNameChars));
  return {};
}

std::string target_name(std::string_view service, std::string_view name) {
  return std::string(name) + "." + std::string(service);
}

}  // namespace

CredentialResult<std::string> CredentialStore::get(std::string_view service, std::string_view name) {
  if (auto ok = check_address(service, name); !ok) return std::unexpected(ok.error());
  auto v = do_get(service, name);
  // The backend may hold bytes that were not written through set(), so the value is checked on the
  // way out too. Backend errors skip this check and are returned unchanged.
  if (v && !utf16_length(*v)) return std::unexpected(bad_encoding_error());
  return v;
}

CredentialResult<void> CredentialStore::set(std::string_view service, std::string_view name,
                                            std::string_view value) {
  if (auto ok = check_address(service, name); !ok) return ok;
  auto units = utf16_length(value);
  if (!units) return std::unexpected(bad_encoding_error());
  // The check counts units while the message gives bytes: 1,281 ASCII characters are refused with
  // a text that names the limit 2,560.
  if (*units > kMaxValueUtf16Units)
    return std::unexpected(too_long_error("password encoded as UTF-16", kMaxValueBytesUtf16));
  return do_set(service, name, value);
}

CredentialResult<void> CredentialStore::remove(std::string_view service, std::string_view name) {
  if (auto ok = check_address(service, name); !ok) return ok;
  return do_remove(service, name);
}

CredentialResult<bool> CredentialStore::exists(std::string_view service, std::string_view name) {
  if (auto ok = check_address(service, name); !ok) return std::unexpected(ok.error());
  return do_exists(service, name);
}

// Relies on the backend's do_get, so an error injected with fail_reads() also comes out of
// exists() on the in-memory store.
CredentialResult<bool> CredentialStore::do_exists(std::string_view service, std::string_view name) {
  auto v = do_get(service, name);
  if (v) return true;
  if (v.error().kind == CredentialErrorKind::NoEntry) return false;
  return std::unexpected(v.error());
}

// ---------------------------------------------------------------- in-memory

std::shared_ptr<InMemoryCredentialStore> make_in_memory_credential_store() {
  return std::make_shared<InMemoryCredentialStore>();
}

void InMemoryCredentialStore::fail_reads(std::optional<CredentialError> e) {
  std::lock_guard lock(mu_);
  read_fail_ = std::move(e);
}
void InMemoryCredentialStore::fail_writes(std::optional<CredentialError> e) {
  std::lock_guard lock(mu_);
  write_fail_ = std::move(e);
}
void InMemoryCredentialStore::fail_removes(std::optional<CredentialError> e) {
  std::lock_guard lock(mu_);
  remove_fail_ = std::move(e);
}
std::size_t InMemoryCredentialStore::write_count() const {
  std::lock_guard lock(mu_);
  return writes_;
}

CredentialResult<std::string> InMemoryCredentialStore::do_get(std::string_view service, std::string_view name) {
  std::lock_guard lock(mu_);
  // Returns a copy, so the injected error stays in force for later reads. It is tested before the
  // lookup and therefore hides whether the entry exists.
  if (read_fail_) return std::unexpected(*read_fail_);
  auto it = entries_.find(target_name(service, name));
  if (it == entries_.end()) return std::unexpected(no_entry_error());
  return it->second;
}

CredentialResult<void> InMemoryCredentialStore::do_set(std::string_view service, std::string_view name,
                                                       std::string_view value) {
  std::lock_guard lock(mu_);
  // An injected failure returns before the map and the counter are touched, so an earlier value
  // survives.
  if (write_fail_) return std::unexpected(*write_fail_);
  entries_[target_name(service, name)] = std::string(value);
  // Replacing an existing value counts as a write too.
  ++writes_;
  return {};
}

CredentialResult<void> InMemoryCredentialStore::do_remove(std::string_view service, std::string_view name) {
  std::lock_guard lock(mu_);
  if (remove_fail_) return std::unexpected(*remove_fail_);
  if (entries_.erase(target_name(service, name)) == 0) return std::unexpected(no_entry_error());
  return {};
}

// ---------------------------------------------------------------- file store

namespace {

// Takes the error number as an argument so that callers can save errno before close or unlink
// changes it.
std::string errno_text(int err) { return fmt::format("{} (errno {})", std::strerror(err), err); }

// Entry file name: the target name with every byte outside [A-Za-z0-9_-] and "." escaped as %XX, except
// that the dot joining name and service stays; so no name can climb out of the folder or hide.
std::string escape_component(std::string_view s) {
  std::string out;
  // The unsigned type keeps bytes from 0x80 up valid for isalnum and two digits wide in hex: 0xC3
  // becomes "%C3". A dot inside a component becomes "%2E", so name "a.b" with service "c" gives
  // "a%2Eb.c".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Every operation takes mu_, runs ensure_dir() and only then touches an entry. The mutex covers
// this object alone; towards other processes, do_set relies on rename to replace an entry in one
// step.
class FileCredentialStore final : public CredentialStore {
 public:
  explicit FileCredentialStore(fs::path dir) : dir_(std::move(dir)) {}
  std::string_view backend_name() const override { return "file"; }

 protected:
  CredentialResult<std::string> do_get(std::string_view service, std::string_view name) override {
    std::lock_guard lock(mu_);
    if (auto ok = ensure_dir(); !ok) return std::unexpected(ok.error());
    fs::path p = entry_path(service, name);
    // With O_NOFOLLOW a symbolic link in the entry's place makes open fail, and the result is
    // PlatformFailure rather than the contents of the link's target.
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) return std::unexpected(no_entry_error());
      if (err == EACCES || err == EPERM) return std::unexpected(no_access_error(errno_text(err)));
      return std::unexpected(platform_failure_error(errno_text(err)));
    }
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return std::unexpected(platform_failure_error(errno_text(err)));
      }
      // End of file. An empty file is a stored empty value, not a missing entry.
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  CredentialResult<void> do_set(std::string_view service, std::string_view name, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (auto ok = ensure_dir(); !ok) return ok;
    fs::path p = entry_path(service, name);
    // The temporary file lies in the same folder because rename cannot cross file systems.
    // mkostemp writes the real name over the X characters, so tmpl must be modifiable and is the
    // name to unlink or rename later.
    std::string tmpl = (dir_ / ".tmp-XXXXXX").string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(fail_for(errno));
    // For failures while fd is still open. The caller passes errno by value, so close and unlink
    // cannot overwrite the reported error.
    auto cleanup = [&](int err) {
      ::close(fd);
      ::unlink(tmpl.c_str());
      return std::unexpected(fail_for(err));
    };
    if (::fchmod(fd, 0600) != 0) return cleanup(errno);
    std::size_t off = 0;
    // write may take only part of the data: if 4 of 10 bytes are accepted, the next round starts
    // at offset 4 with 6 left. An empty value skips the loop and leaves an empty file.
    while (off < value.size()) {
      ssize_t n = ::write(fd, value.data() + off, value.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return cleanup(errno);
      }
      off += static_cast<std::size_t>(n);
    }
    // The data must reach the disk before the rename; otherwise a system crash could leave the
    // entry's name on a file with missing contents.
    if (::fsync(fd) != 0) return cleanup(errno);
    // From here on cleanup() must not be used, because it would close the descriptor a second
    // time.
    if (::close(fd) != 0) {
      int err = errno;
      ::unlink(tmpl.c_str());
      return std::unexpected(fail_for(err));
    }
    if (::rename(tmpl.c_str(), p.c_str()) != 0) {
      int err = errno;
      ::unlink(tmpl.c_str());
      return std::unexpected(fail_for(err));
    }
    // Makes the rename itself durable. Its outcome is not reported, since the new value is already
    // in place.
    sync_dir();
    return {};
  }

  CredentialResult<void> do_remove(std::string_view service, std::string_view name) override {
    std::lock_guard lock(mu_);
    if (auto ok = ensure_dir(); !ok) return ok;
    if (::unlink(entry_path(service, name).c_str()) != 0) {
      int err = errno;
      if (err == ENOENT) return std::unexpected(no_entry_error());
      return std::unexpected(fail_for(err));
    }
    sync_dir();
    return {};
  }

 private:
  // A read-only file system counts as lack of access, like a permission error; anything else, such
  // as a full disk, is a PlatformFailure.
  static CredentialError fail_for(int err) {
    if (err == EACCES || err == EPERM || err == EROFS) return no_access_error(errno_text(err));
    return platform_failure_error(errno_text(err));
  }

  // Names too long for one file name (255 bytes) are stored under "%h-" and the SHA-256 of the target
  // name; an escaped name never has "%h" in it, so the two forms cannot meet.
  fs::path entry_path(std::string_view service, std::string_view name) const {
    std::string file = escape_component(name) + "." + escape_component(service);
    // The length is taken after escaping: a name of 100 bytes that all need escaping grows to 300
    // and is hashed. Changing this limit or either name form would make entries already on disk
    // unreachable under their old names.
    if (file.size() <= 240) return dir_ / file;
    std::string target = std::string(name) + "." + std::string(service);
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(target.data()), target.size(), md);
    std::string hashed = "%h-";
    for (unsigned char b : md) hashed += fmt::format("{:02x}", b);
    return dir_ / hashed;
  }

  // The folder must be ours, a real folder (no link) and private.
  CredentialResult<void> ensure_dir() {
    std::error_code ec;
    // The error code is ignored because the lstat below decides: if the folder could not be
    // created, lstat fails and its error is reported.
    fs::create_directories(dir_, ec);
    struct stat st {};
    // lstat does not follow a link at the folder's own path, so such a link fails the S_ISDIR
    // test.
    if (::lstat(dir_.c_str(), &st) != 0) {
      int err = errno;
      return std::unexpected(no_access_error(fmt::format("{}: {}", dir_.string(), errno_text(err))));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      return std::unexpected(no_access_error(fmt::format("{} is not a folder owned by this user", dir_.string())));
    // chmod runs only when the mode differs, as it usually does for a new folder, whose mode
    // follows the umask. A folder that cannot be made private stops the operation.
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir_.c_str(), 0700) != 0)
      return std::unexpected(no_access_error(fmt::format("{}: {}", dir_.string(), errno_text(errno))));
    return {};
  }

  // Best effort: a folder that cannot be opened or synced is passed over without an error.
  void sync_dir() {
    int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }

  fs::path dir_;
  std::mutex mu_;
};

// Stands in when a forced backend cannot be used: every operation fails with NoAccess.
class UnavailableCredentialStore final : public CredentialStore {
 public:
  explicit UnavailableCredentialStore(std::string why) : why_(std::move(why)) {}
  std::string_view backend_name() const override { return "unavailable"; }

 protected:
  // Existence checks fail as well: the inherited do_exists calls this and passes NoAccess on
  // instead of answering false.
  CredentialResult<std::string> do_get(std::string_view, std::string_view) override {
    return std::unexpected(no_access_error(why_));
  }
  CredentialResult<void> do_set(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(no_access_error(why_));
  }
  CredentialResult<void> do_remove(std::string_view, std::string_view) override {
    return std::unexpected(no_access_error(why_));
  }

 private:
  std::string why_;
};

std::mutex g_store_mu;
std::shared_ptr<CredentialStore> g_store;

// Runs with g_store_mu held by credential_store(), so nothing called from here may ask for the
// process-wide store: the mutex is not recursive and the thread would block on itself.
std::shared_ptr<CredentialStore> choose_store() {
  const char* forced = std::getenv("ZEMBRA_CREDENTIAL_STORE");
  // An unset variable and an empty one are treated alike: both lead to the automatic choice,
  // without a warning.
  std::string_view want = forced ? forced : "";
  if (want == "file") {
    log::info("platform::credential_store", "[secure_store] Using the file credential store in {} (forced)",
              default_file_credential_dir().string());
    return make_file_credential_store(default_file_credential_dir());
  }
  if (want == "secret-service") {
    if (auto s = make_secret_service_credential_store()) return s;
    log::error("platform::credential_store",
               "[secure_store] ZEMBRA_CREDENTIAL_STORE=secret-service but no Secret Service answered on the "
               "session bus: the credential store is unavailable");
    return std::make_shared<UnavailableCredentialStore>("Secret Service did not answer on the session bus");
  }
  if (!want.empty())
    log::warn("platform::credential_store",
              "[secure_store] Unknown ZEMBRA_CREDENTIAL_STORE value '{}' (expected secret-service or file); "
              "choosing automatically",
              want);
  if (auto s = make_secret_service_credential_store()) {
    log::info("platform::credential_store", "[secure_store] Using the Secret Service credential store");
    return s;
  }
  log::warn("platform::credential_store",
            "[secure_store] No Secret Service answered on the session bus: secrets are kept in private files "
            "under {}",
            default_file_credential_dir().string());
  return make_file_credential_store(default_file_credential_dir());
}

}  // namespace

// Touches no disk: the folder is created and checked at each operation, so problems with it show
// up there and not here.
std::shared_ptr<CredentialStore> make_file_credential_store(fs::path dir) {
  return std::make_shared<FileCredentialStore>(std::move(dir));
}

fs::path default_file_credential_dir() { return paths::config_home() / "zembra-ai"; }

std::shared_ptr<CredentialStore> credential_store() {
  // The lock is held during the whole choice, so threads arriving together wait for the Secret
  // Service probe and then share one store.
  std::lock_guard lock(g_store_mu);
  if (!g_store) g_store = choose_store();
  return g_store;
}

// Affects later credential_store() calls only; a caller that already holds the old pointer keeps
// using that store, which lives until its last owner lets go.
void set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(g_store_mu);
  g_store = std::move(store);
}

}  // namespace zembra::platform
