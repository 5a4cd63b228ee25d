#pragma once
// The application's fixed configuration record (identity, the one window, the content-security policy,
// build and bundle settings, updater settings) and the generated application context that start-up builds
// from it together with the embedded asset bundle, the default window icon and the access table.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui_host/acl.h"
#include "ui_host/assets.h"
#include "util/result.h"

namespace zembra::app_config {

// The policy every page of the embedded UI carries (before its script-src directive is added).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob: http://127.0.0.1:4003 http://localhost:4003; media-src 'self' "
    "blob:; style-src 'self' 'unsafe-inline'; connect-src 'self' ipc: http://ipc.localhost http://127.0.0.1:4003 "
    "http://localhost:4003 http://localhost:3004 http://localhost:3003 http://localhost:11434 http://localhost:8080 "
    "http://127.0.0.1:11434 http://127.0.0.1:8080;";

// The policy with the backend service's port (4003 in kContentSecurityPolicy) replaced by `backend_port`.
std::string content_security_policy(int backend_port);

// Version of the bridge layer (answered to the app module's query of the framework version).
inline constexpr std::string_view kBridgeVersion = "1.0.0";

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "ZEMBRA OS";
  int width = 1200, height = 800;
  int min_width = 1100, min_height = 700;
  std::optional<int> max_width, max_height;  // none
  std::optional<int> x, y;                   // not set; not centred
  bool center = false;
  bool create = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = false;
  bool transparent = true;
  bool shadow = true;
  bool visible = true, focus = true, focusable = true;
  bool fullscreen = false, maximized = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, incognito = false;
  bool javascript_enabled = true;
  bool allow_link_preview = true, general_autofill_enabled = true;
  bool use_https_scheme = false;
};

// The updater's settings; ZEMBRA_UPDATE_ENDPOINT and ZEMBRA_UPDATE_PUBKEY replace the built-in values.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // one URL template: {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;                  // Base64 of the two-line minisign public-key file
};

struct AppConfig {
  std::string product_name = "ZEMBRA";
  std::string version = "0.1.8";
  std::string identifier = "com.zembra.desktop";
  std::string authors = "Zembra Labs";
  std::string description = "ZEMBRA OS Desktop";
  std::string native_project = "zembra-desktop";
  std::vector<WindowConfig> windows;
  std::string csp;
  std::string dev_url = "http://localhost:3004/";
  std::string frontend_dist = "../user-console/out";
  std::vector<std::string> icons = {"icons/icon.ico", "icons/icon.png"};
  std::vector<std::string> external_bin = {"bin/llama-server", "bin/ollama", "bin/zembra-backend"};
  UpdaterConfig updater;
};

// The record, built once on first use.
const AppConfig& config();

// The default window icon: 16 × 16 RGBA, rows from the top.
inline constexpr int kIconSize = 16;
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_window_icon();

// Everything the application is built with. Lives as long as the application.
struct Context {
  const AppConfig* config = nullptr;
  std::unique_ptr<ui_host::AssetBundle> assets;
  const std::array<std::uint8_t, kIconSize * kIconSize * 4>* icon = nullptr;
  ui_host::AccessTable acl;
};

// Builds the context from the embedded table; fails when the development URL or the version does not parse
// or the bundle has no "/index.html".
Result<Context> generated_context();
// The same over another asset table (tests).
Result<Context> generated_context(const ui_host::AssetTable& table);

}  // namespace zembra::app_config
