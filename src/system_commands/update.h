#pragma once
// The signed application update: our own updater with four operations (obtain it from the settings, check
// for an offer, download-verify-install the offer, restart), and the two commands of the version row.
//
//   auto settings = system_commands::updater_settings();        // the application's configuration
//   auto info = system_commands::check_update(settings);         // {"available","version","notes"}
//   auto program = system_commands::install_update(settings);    // then end the program and exec *program
//
// The update service answers GET {endpoint} (its {{...}} slots filled) with 204 (nothing offered) or 200
// and a manifest {"version", "notes"?, "pub_date"?, "url", "signature"}; `signature` is the Base64 text
// of the minisign signature file of the package at `url`. Only https is used, or http to a loopback
// address.
// The manifest is not signed, but what it claims is bound by the package's signature: the minisign trusted
// comment names the product, the version and the target,
//   product:com.zembra.desktop version:0.1.9 target:linux-x86_64
// (fields separated by blanks; other fields, such as the tool's timestamp, are ignored), and a package is
// installed only when that version is the offered one and newer than the running one, and that target is
// this installation's. The package is never unpacked before its signature verifies against the configured
// key and binds it so; it is a ZIP of
// the program folder (`zembra-desktop`, `bin/`, `resources/`) whose top-level entries replace the
// installed ones, each replaced one kept as "<name>.previous".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "system_commands/minisign.h"
#include "util/result.h"

namespace zembra::system_commands {

// The product a package's signature must name.
inline constexpr std::string_view kUpdateProduct = "com.zembra.desktop";

// The largest package the updater downloads.
inline constexpr std::uint64_t kMaxUpdatePackageBytes = 512ull << 20;

struct UpdaterSettings {
  std::string endpoint;         // URL template: {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;           // Base64 of the two-line minisign public-key file
  std::string current_version;  // the running version (semantic version)
  std::string target = "linux";
  std::string arch;                    // "x86_64" or "aarch64"
  std::filesystem::path download_dir;  // where the package is downloaded (the data folder)
  std::filesystem::path program_dir;   // the installation: `zembra-desktop` and its folders
  std::uint64_t max_package_bytes = kMaxUpdatePackageBytes;
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds download_timeout{30 * 60'000};
  // A download that receives nothing for this long fails.
  std::chrono::milliseconds download_idle_timeout{60'000};
  // Renames a path during the swap (empty: the file system's own); the error when it could not.
  std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)> rename{};
  // Told after each step of the installation that is on disk ("unpacked", "retired <name>", "journal
  // written", "kept <name>", "switched <name>", "cleared"): where a test ends the process.
  std::function<void(std::string_view step)> step{};
};

// The running program's settings: the configuration's endpoint and key (ZEMBRA_UPDATE_ENDPOINT and
// ZEMBRA_UPDATE_PUBKEY replace them), its version and architecture, the data folder and its own folder.
UpdaterSettings updater_settings();

// What the update service offers.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// The reply of `check_update`: {"available", "version", "notes"} in this order.
struct UpdateInfo {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> notes;
};
nlohmann::ordered_json to_json(const UpdateInfo& info);

// Whether `a` is a greater semantic version than `b` (pre-releases below their release, build data
// ignored); nullopt when either does not parse.
std::optional<bool> semver_greater(const std::string& a, const std::string& b);

// What a package's signature binds, as its trusted comment names it.
struct SignedRelease {
  std::string product;
  std::string version;
  std::string target;  // "<os>-<arch>", e.g. "linux-x86_64"
};

// The fields of a trusted comment. Errors: "the package's signature names no {field}", "the package's
// signature names {field} twice".
Result<SignedRelease> read_signed_release(std::string_view trusted_comment);

// Whether the signed release may replace the running program for `offer`. Errors name what differs: another
// product, a version that is not the offered one or not newer than `settings.current_version`, another
// target than `settings.target`-`settings.arch`.
Result<void> check_signed_release(const SignedRelease& release, const UpdateOffer& offer,
                                  const UpdaterSettings& settings);

// Removes what an interrupted installation left in the download folder (".update-*.part"); run at start.
void remove_update_leftovers(const std::filesystem::path& download_dir);

// The first thing a start does: finishes or undoes a switch that a kill (or a failure that could not be
// put back) interrupted in the program's folder, so that exactly one whole version is installed, and
// clears what the attempt left (".update-staging", ".update-retired", ".update-swap"). Until the new
// program is in place the switch is undone (the installed version and its ".previous" copies stay as they
// were); once it is, the switch is finished. Nothing is done while an installation holds the folder's
// lock. The words for the log when something was done.
Result<std::optional<std::string>> finish_interrupted_update(const std::filesystem::path& program_dir);

class Updater {
 public:
  // Operation 1: the updater for `settings`. Fails when the endpoint is not https (or http to a loopback
  // address) or the key is not a minisign public key.
  static Result<Updater> obtain(UpdaterSettings settings);

  // Operation 2: the offer of a newer version than the running one, or nothing.
  Result<std::optional<UpdateOffer>> check() const;

  // Operation 3: downloads the package (at most max_package_bytes, into a temporary file of the
  // download folder; nothing received for download_idle_timeout fails it), verifies its signature and what
  // it binds (check_signed_release), unpacks it into a staging folder beside the program (at most
  // max_package_bytes inflated, counted as it inflates) synced to disk, and switches its top-level entries
  // in by renames that finish_interrupted_update can finish or undo; the ".previous" copies of the last
  // installation go only once the new version is whole. Any failure leaves the installation as it was.
  Result<void> download_and_install(const UpdateOffer& offer) const;

  // The program that operation 4 (the restart) runs: the installed `zembra-desktop`.
  std::filesystem::path program() const { return settings_.program_dir / "zembra-desktop"; }

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Updater(UpdaterSettings settings, MinisignPublicKey key) : settings_(std::move(settings)), key_(key) {}
  UpdaterSettings settings_;
  MinisignPublicKey key_;
};

// `check_update`: the updater's error unchanged; "UPDATE_CHECK_FAILED: {}"; else the offer or none.
Result<UpdateInfo> check_update(const UpdaterSettings& settings);

// `install_update`: the updater's or the check's error unchanged; "NO_UPDATE_AVAILABLE";
// "UPDATE_INSTALL_FAILED: {}". On success the new program is installed: the caller ends the program and
// runs the returned one with the same arguments.
Result<std::filesystem::path> install_update(const UpdaterSettings& settings);

// Unpacks the ZIP at `archive` into the empty or missing folder `into`: absolute names, "..", links and
// entries that are neither files nor folders are refused before anything is written; the executable
// bits are kept. At most `max_bytes` inflated in all and `max_entries` entries.
Result<void> unpack_update_package(const std::filesystem::path& archive, const std::filesystem::path& into,
                                   std::uint64_t max_bytes = 4ull << 30, std::size_t max_entries = 100'000);

}  // namespace zembra::system_commands
