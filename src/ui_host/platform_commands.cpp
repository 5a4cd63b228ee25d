/*
 * Answers the page's platform commands, whose names have the form "plugin:module|command".
 * invoke() splits the name, checks that the module is built in or enabled, and hands the command
 * to that module's method. The methods work through the services given at construction and handle
 * a service that is not set. An empty error text from a method means that it does not know the
 * command. The functions at the end open a target with the desktop's handler or record it in a
 * file.
 */
#include "ui_host/platform_commands.h"

#include <fmt/format.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "ui_host/acl.h"
#include "ui_host/app_config.h"

extern char** environ;

namespace zembra::ui_host {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Result<nlohmann::json> not_found(std::string_view command) {
  return fail(fmt::format("Command {} not found", command));
}

// A missing argument, one of another type and an empty string all come back as empty text, so
// callers need only one test.
std::string string_arg(const json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return {};
}

// Success becomes JSON null. Errors pass through as they are and need a text, because invoke()
// reads an empty one as an unknown command.
Result<json> done(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return json(nullptr);
}

}  // namespace

PlatformCommands::PlatformCommands(PlatformServices services) : services_(std::move(services)) {}

// For "plugin:path|join" the module is "path" and the command "join". Permission is not looked up
// here; the bridge asks the access table before it calls.
Result<json> PlatformCommands::invoke(std::string_view command, const json& args, std::string_view window_label) {
  if (!is_plugin_command(command)) return not_found(command);
  std::string_view rest = command.substr(std::string_view("plugin:").size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return not_found(command);
  std::string_view module = rest.substr(0, bar);
  std::string_view cmd = rest.substr(bar + 1);
  // These four work in any configuration; other modules must be listed in the plugins service.
  const bool core = module == "app" || module == "event" || module == "path" || module == "window";
  if (!core && !services_.plugins.contains(module)) return not_found(command);
  // Stays in place for a module that is enabled but has no branch below.
  Result<json> r = not_found(command);
  if (module == "app") r = app_module(cmd, args);
  else if (module == "event") r = event_module(cmd, args);
  else if (module == "path") r = path_module(cmd, args);
  else if (module == "window") r = window_module(cmd, args, window_label);
  else if (module == "dialog") r = dialog_module(cmd, args, window_label);
  else if (module == "shell") r = shell_module(cmd, args);
  else if (module == "notification") r = notification_module(cmd, args);
  // A module answers "not handled" with an empty error; that becomes the framework's not-found text.
  if (!r && r.error().message.empty()) return not_found(command);
  return r;
}

Result<json> PlatformCommands::app_module(std::string_view cmd, const json&) {
  const auto& cfg = app_config::config();
  if (cmd == "version") return json(cfg.version);
  if (cmd == "name") return json(cfg.product_name);
  if (cmd == "identifier") return json(cfg.identifier);
  if (cmd == "framework_version") return json(app_config::kBridgeVersion);
  if (cmd == "supports_multiple_windows") return json(false);
  if (cmd == "bundle_type") return json(nullptr);
  // Accepted without effect, so a page that registers listeners gets no error.
  if (cmd == "register_listener" || cmd == "remove_listener") return json(nullptr);
  return fail("");
}

Result<json> PlatformCommands::event_module(std::string_view cmd, const json& args) {
  if (cmd == "listen") {
    // Events reach the page through the event stream; a listen only hands out the id the page unlistens with.
    if (string_arg(args, "event").empty()) return fail("invalid args `event` for command `listen`: missing event name");
    // The id is handed out but not stored, which is why unlisten has nothing to look up and
    // accepts any id.
    return json(next_listener_id_++);
  }
  if (cmd == "unlisten") return json(nullptr);
  if (cmd == "emit" || cmd == "emit_to") {
    std::string event = string_arg(args, "event");
    if (event.empty()) return fail(fmt::format("invalid args `event` for command `{}`: missing event name", cmd));
    // A missing payload is sent as null. Since an event name was found, args is known to be an
    // object here.
    if (services_.emit) services_.emit(event, args.contains("payload") ? args["payload"] : json(nullptr));
    return json(nullptr);
  }
  return fail("");
}

// Works on the text of the paths alone, without checking that they exist; only resolve asks the
// system, for the current directory. A missing path counts as an empty one.
Result<json> PlatformCommands::path_module(std::string_view cmd, const json& args) {
  auto path_of = [&](const char* key) { return fs::path(string_arg(args, key)); };
  auto paths_of = [&](const char* key) {
    std::vector<fs::path> out;
    if (args.is_object() && args.contains(key) && args[key].is_array()) {
      for (const auto& p : args[key]) {
        // Entries that are not strings are skipped and do not fail the call.
        if (p.is_string()) out.emplace_back(p.get<std::string>());
      }
    }
    return out;
  };
  if (cmd == "basename") {
    fs::path p = path_of("path");
    std::string name = p.filename().string();
    std::string ext = string_arg(args, "ext");
    // The name must be longer than the suffix: with ".txt", "notes.txt" becomes "notes" but a file
    // named just ".txt" keeps its name.
    if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.resize(name.size() - ext.size());
    return json(name);
  }
  if (cmd == "dirname") return json(path_of("path").parent_path().string());
  if (cmd == "extname") {
    std::string ext = path_of("path").extension().string();
    // Drops the leading dot: "a.tar.gz" gives "gz", and ".bashrc" gives an empty text because a
    // leading dot starts no extension.
    return json(ext.empty() ? ext : ext.substr(1));
  }
  if (cmd == "is_absolute") return json(path_of("path").is_absolute());
  if (cmd == "normalize") return json(path_of("path").lexically_normal().string());
  if (cmd == "join") {
    fs::path out;
    // An absolute part replaces what came before it: "a" and "/b" give "/b". Normalizing
    // afterwards turns "a", ".." and "b" into "b".
    for (const auto& p : paths_of("paths")) out /= p;
    return json(out.lexically_normal().string());
  }
  if (cmd == "resolve") {
    std::error_code ec;
    // With ec, a current directory that cannot be read gives an empty path and no exception; the
    // result is then built from the arguments alone.
    fs::path out = fs::current_path(ec);
    for (const auto& p : paths_of("paths")) out /= p;
    return json(out.lexically_normal().string());
  }
  return fail("");
}

Result<json> PlatformCommands::window_module(std::string_view cmd, const json&, std::string_view label) {
  std::shared_ptr<Window> window = services_.app ? services_.app->get_window(label) : nullptr;
  // Comes before the command is looked at, so without a window even an unknown command gets this
  // error.
  if (!window) return fail(fmt::format("window not found: {}", label));
  if (cmd == "close") return done(window->close());
  if (cmd == "hide") return done(window->hide());
  if (cmd == "show") return done(window->show());
  if (cmd == "maximize") return done(window->maximize());
  if (cmd == "minimize") return done(window->minimize());
  if (cmd == "set_focus") return done(window->set_focus());
  if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") return done(window->toggle_maximize());
  // Whatever is not an action above is left to the window, which decides whether it knows the
  // query.
  return window->query(cmd);
}

Result<json> PlatformCommands::dialog_module(std::string_view cmd, const json& args, std::string_view label) {
  // Tested before the window, so an unknown command is reported as not found in headless mode too.
  if (cmd != "open" && cmd != "save" && cmd != "message") return fail("");
  std::shared_ptr<Window> window = services_.app ? services_.app->get_window(label) : nullptr;
  if (!window) return fail("dialogs need the program's window; there is none in headless mode");
  return window->dialog(cmd, args.is_object() ? args : json::object());
}

Result<json> PlatformCommands::shell_module(std::string_view cmd, const json& args) {
  if (cmd == "open") {
    std::string target = string_arg(args, "path");
    // A target that matches the open pattern goes on as given. Any other gets a second chance as a
    // local file, and without a file rule it is refused.
    if (!shell_open_target_allowed(target)) {
      // A local file is opened only when the program's file rule admits it, under its resolved path.
      Result<std::string> local = fail("no local files are admitted");
      if (services_.admit_local_file) local = services_.admit_local_file(target);
      if (!local) return fail(fmt::format("open target refused: it must match the pattern {}", kShellOpenPattern));
      // From here on the resolved path replaces the page's text, so the handler gets the path that
      // the rule returned.
      target = std::move(*local);
    }
    if (!services_.open_target) return fail("no default handler for open targets");
    return done(services_.open_target(target));
  }
  if (cmd == "spawn") {
    // Spawn is granted without scope entries, so no program is admitted.
    return fail(fmt::format("Scoped command {} not found", string_arg(args, "program")));
  }
  if (cmd == "execute") {
    // The execute scope's first entry names no program path and is no sidecar: the scope cannot be read.
    return fail("The shell scope `command` value is required.");
  }
  return fail("");
}

Result<json> PlatformCommands::notification_module(std::string_view cmd, const json& args) {
  // Permission is granted exactly while a notification service is there to show them.
  auto available = [&] { return services_.notifications_available && services_.notifications_available(); };
  if (cmd == "is_permission_granted") return json(available());
  // Nobody is asked: a request for permission gives the same answer as a look at its state.
  if (cmd == "permission_state" || cmd == "request_permission") return json(available() ? "granted" : "denied");
  if (cmd == "notify") {
    // Options that are missing or not an object count as empty, which ends in the missing title
    // error below.
    const json options = args.is_object() && args.contains("options") && args["options"].is_object() ? args["options"] : json::object();
    std::string title = string_arg(options, "title");
    std::string body = string_arg(options, "body");
    if (title.empty()) return fail("invalid args `options` for command `notify`: missing title");
    if (!services_.notify) return fail("no notification service");
    return done(services_.notify(title, body));
  }
  return fail("");
}

// Returns as soon as the handler has started, so success does not mean that the target was opened.
// The target is an argument of its own with no shell in between, so spaces and quotes in it need
// no escaping.
Result<void> open_with_default_handler(const std::string& target) {
  const char* argv[] = {"xdg-open", target.c_str(), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;  // only the standard streams go to the handler
  posix_spawn_file_actions_init(&fa);
  // Closes descriptors 3 and up in the child, so files and sockets open here are not held by a
  // handler that may outlive the program.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  int rc = posix_spawnp(&pid, "xdg-open", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawnp returns the error number itself, so rc and not errno is turned into text.
  if (rc != 0) return fail(fmt::format("could not start xdg-open: {}", std::strerror(rc)));
  // Reap it in the background so it leaves no zombie; its outcome is the desktop's business.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

// The variable is read when this function is called, not at each open. Unset or empty selects the
// desktop's handler; otherwise nothing is opened and each target is appended to the named file as
// one line.
std::function<Result<void>(const std::string& target)> default_open_operation() {
  const char* log = std::getenv("ZEMBRA_TEST_OPEN_LOG");
  if (log == nullptr || *log == '\0') return open_with_default_handler;
  return [file = std::string(log)](const std::string& target) -> Result<void> {
    // Static, so copies of the returned function share it and lines from concurrent calls do not
    // mix.
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::ofstream out(file, std::ios::app);
    out << target << '\n';
    // Flushed before the test, because a write error may show only once the buffered text reaches
    // the file.
    out.flush();
    if (!out) return fail(fmt::format("could not record the open target in {}", file));
    return {};
  };
}

}  // namespace zembra::ui_host
