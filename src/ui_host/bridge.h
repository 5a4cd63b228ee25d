#pragma once
// The command/event bridge between the UI and the program on a loopback HTTP server:
//   POST /ipc/<command>   body: the camelCase argument object; header X-Zembra-Bridge: <token>
//                         200 + the command's JSON result (its text as the command wrote it), or 400 + the
//                         error text as a JSON string
//   GET  /events?bridge=<token>   Server-Sent Events, "event: <name>" + "data: <json>" per event
//   GET  anything else    the embedded UI assets (HTML with its content-security policy)
// A missing or wrong token, a foreign Origin, or a Host other than 127.0.0.1:<port> gets 403 and nothing
// runs. The token is never logged.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/events.h"
#include "ui_host/acl.h"
#include "ui_host/assets.h"
#include "ui_host/platform_commands.h"
#include "util/result.h"

namespace zembra::ui_host {

// The body of a call as it arrived: JSON (any value; the UI sends an object of named arguments), or raw
// bytes when the request says Content-Type: application/octet-stream.
struct CallPayload {
  nlohmann::json json = nlohmann::json::object();
  bool bytes = false;
  std::string raw;  // the byte body (bytes == true)
};

// How a call is settled: the success reply's JSON text exactly as the command wrote it, or the error text.
using TextReply = std::function<void(zembra::Result<std::string>)>;

// The program's command handler: runs `command` and calls `reply` exactly once, from any thread.
using CommandHandler = std::function<void(std::string command, CallPayload payload, TextReply reply)>;

// 32 random bytes in hex, new each run.
std::string new_bridge_token();

inline constexpr std::string_view kBridgeHeader = "X-Zembra-Bridge";
inline constexpr std::string_view kLoopbackAddress = "127.0.0.1";

class Bridge final : public platform::EventSink {
 public:
  // `platform` answers the plugin commands; its emit service is filled in with this bridge's event stream.
  Bridge(const AssetBundle& assets, const AccessTable& acl, PlatformServices platform, CommandHandler handler,
         std::string token);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds 127.0.0.1:<port> (0: a free port) and serves on a thread of its own. Returns the bound port.
  Result<int> start(int port);
  // Stops serving. A call still waiting for its command's reply is answered 503 "the program is ending"
  // at once; event streams end.
  void stop();

  int port() const;
  std::string origin() const;   // http://127.0.0.1:<port>
  std::string ui_url() const;   // http://127.0.0.1:<port>/#bridge=<token>
  const std::string& token() const;

  // Sends an event to the window "main" / to every window. Both reach every open event stream.
  void emit(std::string_view event, const nlohmann::json& payload) override;
  void emit_all(std::string_view event, const nlohmann::json& payload) override;
  void emit_text(std::string_view event, std::string_view json_text, bool to_all) override;

  // Number of open event streams (tests wait for a subscriber before emitting).
  std::size_t subscriber_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zembra::ui_host
