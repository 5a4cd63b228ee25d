#pragma once
// The real program started headless on a fresh home folder, and calls through its bridge.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/process.h"
#include "support/program_env.h"
#include "support/test_env.h"
#include "support/tiny_llama_server.h"

namespace zembra::test {

namespace http = platform::http;
namespace proc = platform::process;


// What a test changes about the start: the home folder (empty: a fresh temporary one, removed at the end;
// a given folder is kept, so a second Program can start on the same data), the server ports (zero: a free
// loopback port each), extra environment variables (they replace the defaults of the same name; e.g.
// {"ZEMBRA_MODEL_REGISTRY", stand_in.url()}), variables the program must not see at all, and the program
// itself (empty: the built zembra-desktop; a copy of the program folder elsewhere, e.g. for updates).
// The defaults (support/program_env.h) point every server address at loopback ports of this program's own
// and every outside service at a closed port; a setting every test needs belongs there.
struct ProgramOptions {
  std::filesystem::path home{};
  std::vector<std::pair<std::string, std::string>> env{};
  std::vector<std::string> unset_env{};
  ServerPorts ports{};
  std::filesystem::path program{};
  // A command the program runs under, its words before the program's path and arguments (e.g. one that
  // gives the program a mount namespace of its own and then execs it, so the PID stays the program's).
  std::vector<std::string> wrapper{};
};

// Every log line a program wrote under `home` so far (all its runs, every day's file).
inline std::string program_log(const std::filesystem::path& home) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file() && it->path().filename().string().starts_with("zembra.log")) out += read_file(it->path());
  return out;
}

struct Program {
  std::optional<TempDir> own_home;
  std::filesystem::path home;
  ServerPorts ports;
  std::unique_ptr<proc::Child> child;
  std::mutex mu;
  std::string ui_line;
  std::string error_output;  // every line the program wrote on standard error so far
  int backend_port = 0;

  explicit Program(ProgramOptions options = {}) {
    if (options.home.empty()) {
      own_home.emplace();
      home = own_home->path();
    } else {
      home = options.home;
    }
    ports = ServerPorts::fresh();
    if (options.ports.backend != 0) ports.backend = options.ports.backend;
    if (options.ports.model_server != 0) ports.model_server = options.ports.model_server;
    if (options.ports.llama_server != 0) ports.llama_server = options.ports.llama_server;
    if (options.ports.replay != 0) ports.replay = options.ports.replay;
    backend_port = ports.backend;
    proc::Launch launch;
    launch.program = options.program.empty() ? zembra::test::build_dir() / "zembra-desktop" : options.program;
    launch.args = {"--headless"};
    if (!options.wrapper.empty()) {
      launch.args.insert(launch.args.begin(), launch.program.string());
      launch.args.insert(launch.args.begin(), options.wrapper.begin() + 1, options.wrapper.end());
      launch.program = options.wrapper.front();
    }
    EnvList env = with_overrides(isolated_program_env(home, ports), options.env);
    auto unset = [&](const std::string& name) {
      return std::find(options.unset_env.begin(), options.unset_env.end(), name) != options.unset_env.end();
    };
    if (options.unset_env.empty()) {
      launch.env = std::move(env);
    } else {
      // The inherited environment minus the unset names, then the program's own values.
      launch.clear_env = true;
      for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(entry.substr(0, eq));
        if (!unset(name)) launch.env.emplace_back(name, std::string(entry.substr(eq + 1)));
      }
      for (auto& kv : env)
        if (!unset(kv.first)) launch.env.push_back(kv);
    }
  proc::Callbacks cb;
    cb.on_stdout_line = [this](std::string_view line) {
      std::lock_guard lock(mu);
      if (line.starts_with("UI: ")) ui_line = std::string(line);
    };
    cb.on_stderr_line = [this](std::string_view line) {
      std::lock_guard lock(mu);
      error_output.append(line).push_back('\n');
    };
    auto c = proc::Child::spawn(std::move(launch), std::move(cb));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message);
    if (c) child = std::move(*c);
  }
  ~Program() {
    if (child) child->stop(std::chrono::seconds(5) * kSanitizerSlowdown);
  }

  // What the program wrote on standard error so far.
  std::string errors() {
    std::lock_guard lock(mu);
    return error_output;
  }

  // "http://127.0.0.1:<port>" and the bridge token from the printed line.
  std::pair<std::string, std::string> ui() {
    static const std::regex re("^UI: (http://127\\.0\\.0\\.1:[0-9]+)/#bridge=([0-9a-f]{64})$");
    for (int i = 0; i < 300 * kSanitizerSlowdown; ++i) {
      {
        std::lock_guard lock(mu);
        std::smatch m;
        if (std::regex_match(ui_line, m, re)) return {m[1], m[2]};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  zembra::Result<http::Response> ipc(const std::string& base, const std::string& token, const std::string& command,
                                     const std::string& body = "{}",
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10) * kSanitizerSlowdown) {
    http::Request req;
    req.method = "POST";
    req.url = base + "/ipc/" + command;
    req.headers = {{"X-Zembra-Bridge", token}, {"Content-Type", "application/json"}};
    req.body = body;
    req.timeout = timeout;
    return http::send(req);
  }
};

// A running program's bridge: the address and token of its UI line, and commands sent through it. The
// bridge holds calls until setup has run, so a first call needs no wait of its own. Each call waits for its
// reply at most the call's own limit or else the client's (10 s unless the client is made with another;
// both limits are stretched in the sanitizer build).
//
//   BridgeClient b(program);                  // or BridgeClient b(program, 60s) where work takes long
//   ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
//   EXPECT_EQ(b.ok("overlay_list"), nlohmann::json::array());
//   b.ok("vault_index_demo", {{"industry", "legal"}}, 120s);
struct BridgeClient {
  using Limit = std::optional<std::chrono::milliseconds>;

  Program& program;
  std::string base, token;
  std::chrono::milliseconds limit;

  explicit BridgeClient(Program& p, std::chrono::milliseconds limit = std::chrono::seconds(10))
      : program(p), limit(limit * kSanitizerSlowdown) {
    std::tie(base, token) = p.ui();
  }

  // The reply's status and body text; {0, the client's error} (and a test failure) when none came.
  std::pair<int, std::string> send(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                                   Limit timeout = std::nullopt) {
    auto r = program.ipc(base, token, command, args.dump(), timeout ? *timeout * kSanitizerSlowdown : limit);
    EXPECT_TRUE(r.has_value()) << command << ": " << (r ? "" : r.error().message);
    if (!r) return {0, r.error().message};
    return {r->status, r->body};
  }
  // The reply's status and body as JSON (discarded when it is not JSON); {0, null} when none came.
  std::pair<int, nlohmann::json> call(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                                      Limit timeout = std::nullopt) {
    auto [status, body] = send(command, args, timeout);
    if (status == 0) return {0, nullptr};
    return {status, nlohmann::json::parse(body, nullptr, false)};
  }
  // The body of a reply that must have status 200, as JSON.
  nlohmann::json ok(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                    Limit timeout = std::nullopt) {
    auto [status, body] = call(command, args, timeout);
    EXPECT_EQ(status, 200) << command << " " << body.dump();
    return body;
  }
  // The error text of a reply that must have status 400.
  std::string refused(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
    auto [status, body] = call(command, args);
    EXPECT_EQ(status, 400) << command << " " << body.dump();
    return body.is_string() ? body.get<std::string>() : body.dump();
  }
};

// A program joins the organisation `org`: the id set, then the PIN 2468 set and the vault unlocked (which
// starts replication).
inline void join_organisation(BridgeClient& b, const std::string& org) {
  ASSERT_EQ(b.ok("config_set", {{"key", "org_id"}, {"value", org}}), true);
  ASSERT_EQ(b.call("identity_set_pin", {{"pin", "2468"}}, std::chrono::seconds(20)).first, 200);
  ASSERT_EQ(b.call("identity_unlock", {{"pin", "2468"}}, std::chrono::seconds(20)).first, 200);
}

// The vault's document count as vault_get_stats reports it; -1 without a reply.
inline std::int64_t vault_documents(BridgeClient& b) {
  auto [status, stats] = b.call("vault_get_stats", nlohmann::json::object(), std::chrono::seconds(10));
  if (status != 200) return -1;
  const nlohmann::json s = stats.is_string() ? nlohmann::json::parse(stats.get<std::string>()) : stats;
  return s.value("total_documents", std::int64_t{-1});
}

// The chunks of the documents its vault statistics count; -1 when the call fails.
inline std::int64_t vault_chunks(BridgeClient& b) {
  auto [status, stats] = b.call("vault_get_stats", nlohmann::json::object(), std::chrono::seconds(10));
  if (status != 200) return -1;
  const nlohmann::json s = stats.is_string() ? nlohmann::json::parse(stats.get<std::string>()) : stats;
  return s.value("total_chunks", std::int64_t{-1});
}

}  // namespace zembra::test
