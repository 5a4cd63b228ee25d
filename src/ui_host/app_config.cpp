/*
 * Builds the configuration record and, from it, the context the application runs with. The record
 * is made on the first call to config() and then kept, so the environment settings and the backend
 * port are read at that moment. generated_context checks the version and the development URL, sets
 * up the asset bundle under the port-adjusted policy, and makes sure an index page exists before
 * it attaches the icon and the access table. The context owns its bundle, but only points at the
 * record and the icon, which live in function-local statics.
 */
#include "ui_host/app_config.h"

#include <fmt/format.h>

#include <cstdlib>
#include <regex>

#include "config/backend.h"

namespace zembra::app_config {

namespace {

bool parses_as_semver(const std::string& v) {
  // Numbers may not have leading zeros: "0.1.8" and "0.1.8-rc.1" match, "0.01.8" does not.
  static const std::regex kSemver(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
  return std::regex_match(v, kSemver);
}

// The environment's value of a setting, else its default.
std::string setting_or(const char* name, std::string_view fallback) {
  // An empty variable counts as unset, so it cannot blank out a default.
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

bool parses_as_url(const std::string& u) {
  static const std::regex kUrl(R"(^[A-Za-z][A-Za-z0-9+.-]*://[^\s/?#]+(/[^\s]*)?$)");
  return std::regex_match(u, kUrl);
}

std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon() {
  // A light teal shield on a dark navy ground, fully opaque.
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // Shield: straight sides from row 2 to 8, then narrowing to a point at row 14.
      double cx = 7.5;
      // Half the shield's width in columns. Row 11 gives 5.5 * 3 / 6 = 2.75, which covers columns
      // 5 to 10 around the centre 7.5; the -1 above row 2 matches no column.
      double half = y < 2 ? -1 : (y <= 8 ? 5.5 : 5.5 * (14 - y) / 6.0);
      bool in_shield = y >= 2 && y <= 14 && std::abs(x - cx) <= half;
      std::uint8_t* p = &px[(y * kIconSize + x) * 4];
      if (in_shield) {
        p[0] = 0x5e, p[1] = 0xe6, p[2] = 0xd3;
      } else {
        p[0] = 0x0b, p[1] = 0x16, p[2] = 0x2c;
      }
      p[3] = 0xff;
    }
  }
  return px;
}

}  // namespace

std::string content_security_policy(int backend_port) {
  // Every source of the backend service ends in ":4003" followed by a space or the closing ";".
  static constexpr std::string_view kDefaultPort = ":4003";
  const std::string port = ":" + std::to_string(backend_port);
  std::string out;
  std::string_view rest = kContentSecurityPolicy;
  // Each round copies the text before the match, adds the new port and cuts both off `rest`.
  // Replaced text is therefore not searched again, and the loop ends even when the new port is
  // 4003 itself.
  for (auto at = rest.find(kDefaultPort); at != std::string_view::npos; at = rest.find(kDefaultPort)) {
    out += rest.substr(0, at);
    out += port;
    rest.remove_prefix(at + kDefaultPort.size());
  }
  out += rest;
  return out;
}

const AppConfig& config() {
  static const AppConfig kConfig = [] {
    AppConfig c;
    c.version = ZEMBRA_VERSION;
    c.windows.push_back(WindowConfig{});
    c.csp = content_security_policy(zembra::config::backend_port());
    c.updater.endpoints = {setting_or("ZEMBRA_UPDATE_ENDPOINT",
                                      "https://updates.zembra.app/updates/{{target}}/{{arch}}/{{current_version}}")};
    c.updater.pubkey = setting_or(
        "ZEMBRA_UPDATE_PUBKEY",
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzc2OEEzQkIxRjcwQjU2MgpSV1JpdFhBZnU2Tm94N2JFVmg4M2cwSGlsVW"
        "5GRm95ajlqT3BDbTlvcmdtZnc1SUlMWGk1WlFDZA==");
    return c;
  }();
  return kConfig;
}

const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_window_icon() {
  static const auto kIcon = make_icon();
  return kIcon;
}

Result<Context> generated_context(const ui_host::AssetTable& table) {
  const AppConfig& cfg = config();
  if (!parses_as_semver(cfg.version)) return fail(fmt::format("invalid version `{}`", cfg.version));
  if (!parses_as_url(cfg.dev_url)) return fail(fmt::format("invalid development URL `{}`", cfg.dev_url));
  Context ctx;
  // Both this pointer and the icon's refer to statics, so they stay valid when the context is
  // moved out to the caller.
  ctx.config = &cfg;
  ctx.assets = std::make_unique<ui_host::AssetBundle>(table, cfg.csp, zembra::config::backend_origin());
  ctx.assets->setup();
  // Only the keys are looked at: no asset is decompressed before it is requested.
  bool has_index = false;
  for (const auto& [key, stored] : ctx.assets->iterate()) has_index = has_index || key == "/index.html";
  // AssetBundle::serve answers unknown paths with this page, so a bundle without it is refused at
  // start-up and not at the first request.
  if (!has_index) return fail("the embedded UI has no /index.html");
  ctx.icon = &default_window_icon();
  ctx.acl = ui_host::build_access_table();
  return ctx;
}

Result<Context> generated_context() { return generated_context(ui_host::embedded_asset_table()); }

}  // namespace zembra::app_config
