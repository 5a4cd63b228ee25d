/*
 * Decides which commands a window may invoke. build_access_table flattens the per-module lists
 * into one map keyed by the full command name, and AccessTable::check looks a request up there by
 * command, window label and origin. Commands without the plugin prefix skip the map and depend on
 * the origin alone. The test for shell open targets stands apart: it uses a pattern and does not
 * consult the table.
 */
#include "ui_host/acl.h"

#include <fmt/format.h>

#include <regex>

namespace zembra::ui_host {

namespace {

// The views point at string literals, so they stay valid for the whole run. A module may have
// several entries, as window and shell do; their commands add up in the table.
struct ModuleGrant {
  std::string_view module;
  std::vector<std::string_view> commands;
};

// The allowed commands by module, as the permission sets of the capability grant them.
const std::vector<ModuleGrant>& granted_commands() {
  // Built once, on the first call, and kept until exit, so the returned reference stays valid.
  static const std::vector<ModuleGrant> kGrants = {
      // core:app:default
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "version", "framework_version"}},
      // core:event:default
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      // core:image:default
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      // core:menu:default
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      // core:path:default
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      // core:resources:default
      {"resources", {"close"}},
      // core:tray:default
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      // core:webview:default
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      // core:window:default
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                  "title"}},
      // the seven window controls beyond the window default set
      {"window", {"close", "hide", "maximize", "minimize", "set_focus", "show", "toggle_maximize"}},
      // dialog:default
      {"dialog", {"message", "open", "save"}},
      // notification:default
      {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
                        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
                        "register_action_types", "register_listener", "remove_active", "request_permission",
                        "show"}},
      // updater:default
      {"updater", {"check", "download", "download_and_install", "install"}},
      // shell:default
      {"shell", {"open"}},
      // allow-spawn without a scope
      {"shell", {"spawn"}},
  };
  return kGrants;
}

constexpr std::string_view kMainWindow = "main";

}  // namespace

bool is_plugin_command(std::string_view command) { return command.starts_with("plugin:"); }

AccessTable build_access_table() {
  AccessTable table;
  for (const auto& g : granted_commands()) {
    for (auto cmd : g.commands) {
      // The module is part of the key, which keeps equal command names apart: show becomes both
      // "plugin:window|show" and "plugin:notification|show". A key listed twice would overwrite
      // its earlier grant, not merge with it. The empty second field means the grant has no
      // command scope.
      table.grants_[fmt::format("plugin:{}|{}", g.module, cmd)] = Grant{{std::string(kMainWindow)}, std::nullopt};
    }
  }
  // allow-execute with command scope 1.
  table.grants_["plugin:shell|execute"] = Grant{{std::string(kMainWindow)}, 1};
  table.execute_scope_ = {
      // The first entry names no program path and is not a sidecar: the shell module cannot read it, so the
      // execute scope as a whole is unusable. The UI never calls execute; sidecars start from the native side.
      {"npm", std::nullopt, std::nullopt, std::vector<std::string>{"run", "dev"}, "../backend"},
      {"llama-server", true, std::nullopt, std::nullopt, std::nullopt},
      {"ollama", true, std::nullopt, std::nullopt, std::nullopt},
      {"zembra-backend", true, std::nullopt, std::nullopt, std::nullopt},
  };
  return table;
}

// Returns a pointer to the matching grant, so the caller can read its scope. It points into this
// table, or to a static object for commands outside the plugins, and must not be used after the
// table is gone or the entry removed.
Result<const Grant*> AccessTable::check(std::string_view command, std::string_view window_label,
                                        RequestOrigin origin) const {
  // Static because its address is returned; a local object would leave the caller a dangling
  // pointer.
  static const Grant kNoGrant{};
  // Local commands outside the plugins pass for any window label, even when no grant names them.
  // From another origin they fall through to the refusal.
  if (!is_plugin_command(command) && origin == RequestOrigin::Local) return &kNoGrant;
  if (origin == RequestOrigin::Local) {
    auto it = grants_.find(command);
    if (it != grants_.end()) {
      for (const auto& pattern : it->second.windows) {
        // The label must be equal in full, with no wildcards: a window labelled "main-2" does not
        // match "main".
        if (pattern == window_label) return &it->second;
      }
    }
  }
  // An unknown command, a window without the grant and a non-local origin share this text, so the
  // message does not tell which test failed.
  return fail(fmt::format("Command {} not allowed by ACL", command));
}

bool shell_open_target_allowed(std::string_view target) {
  // Compiled once, on the first call, since building a regex is costly. std::regex takes no
  // string_view, hence the temporary string.
  static const std::regex kPattern(std::string(kShellOpenPattern), std::regex::ECMAScript);
  // regex_search accepts a match anywhere in the target. Whether the whole target has to fit
  // therefore depends on anchors within kShellOpenPattern; keep that in mind when changing it.
  return std::regex_search(target.begin(), target.end(), kPattern);
}

}  // namespace zembra::ui_host
