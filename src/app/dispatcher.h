#pragma once
// The command dispatcher: matches a UI command by name against the command table (command_table.h),
// decodes its declared parameters in order, runs the bound body (inside the call for sync commands, as a
// task on the shared runtime for async ones) and settles the call with exactly one reply.
//
// Adding the body of a command (in your subsystem, e.g. src/app/commands_identity.cpp):
//
//   #include "app/commands.h"
//   namespace zembra::main {
//   void register_identity_commands(Dispatcher& d) {
//     d.bind_state<AppState>("AppState");                  // the C++ type behind a state name (once)
//     d.bind_reader<BackupTarget>("BackupTarget", read_backup_target);   // record/choice arguments
//     d.bind("set_master_pin", [](const Args& a, Context& ctx) -> Result<Reply> {
//       auto r = secure_store::store_master_pin_hash(a.text("pin"));
//       if (!r) return std::unexpected(r.error());          // the error text goes to the UI unchanged
//       return nullptr;                                       // nothing -> null
//     });
//     d.bind_task("identity_has_pin", [](Args a, Context& ctx) -> asio::awaitable<Result<Reply>> {
//       auto& pool = ctx.state.get<db::DbPool>();            // registered: checked while decoding
//       co_return nlohmann::json(co_await has_pin(pool));
//     });
//   }
//   }
//
// declare the function in src/app/commands.h, call it from register_all_commands (src/app/commands.cpp)
// and remove the command from kExpectedUnbound in tests/app/dispatcher_test.cpp.
//
// A body receives the decoded arguments (Args, read by the keys of the table) and the Context (managed
// state, events, the runtime: the application handle). It returns Result<Reply>: a Reply is made from
// nlohmann::json or nlohmann::ordered_json (`return nlohmann::json(text);`, `return nullptr;` for null)
// or from JSON text already written by the record layer (`Reply::raw(records::to_json(record))`). The
// error's message is the failure text the UI sees.
//
// Three ways to bind:
//   bind       a plain function. Sync commands run it inside the dispatcher call; async commands run it
//              as a task on the runtime's blocking pool (it may block: files, HTTP, hashing).
//   bind_task  async commands only: a coroutine on the runtime's IO threads; it must not block (use
//              co_await ctx.runtime.run_blocking(...) for blocking work).
//   bind_deferred  async commands only: the body gets `done` and calls it exactly once, from any thread.
// Bind everything before the first call; the dispatcher is read-only (and thread-safe) afterwards.
#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.h"
#include "platform/events.h"
#include "platform/runtime.h"
#include "platform/state.h"
#include "util/result.h"

namespace zembra::main {

// The success value of a command: JSON, written once when the reply is sent.
class Reply {
 public:
  Reply() : value_(nlohmann::json()) {}
  Reply(std::nullptr_t) : value_(nlohmann::json()) {}
  Reply(nlohmann::json value) : value_(std::move(value)) {}
  Reply(nlohmann::ordered_json value) : value_(std::move(value)) {}
  // JSON text already written (a record from the record layer); sent as it stands.
  static Reply raw(std::string json_text);

  // The reply's JSON text, or the JSON writer's error (e.g. a string that is not UTF-8).
  Result<std::string> write() const;

 private:
  struct Raw {
    std::string text;
  };
  explicit Reply(Raw raw) : value_(std::move(raw)) {}
  std::variant<nlohmann::json, nlohmann::ordered_json, Raw> value_;
};

// The decoded arguments of one call, read by the keys of the command table. Reading a key the command
// does not declare, or with the wrong accessor, is a programming error: the call fails with an
// "INTERNAL:" text.
class Args {
 public:
  using Value = std::variant<std::monostate, std::string, bool, std::int64_t, double, std::vector<float>,
                             nlohmann::json, std::any>;

  const std::string& text(std::string_view key) const;            // Text
  bool flag(std::string_view key) const;                          // Bool
  std::int64_t integer(std::string_view key) const;               // Int, Port
  const std::vector<float>& floats(std::string_view key) const;   // Floats
  std::optional<std::string> opt_text(std::string_view key) const;      // OptText
  std::optional<std::int64_t> opt_integer(std::string_view key) const;  // OptInt, OptU32
  std::optional<double> opt_number(std::string_view key) const;         // OptNumber
  std::optional<bool> opt_flag(std::string_view key) const;             // OptBool
  std::optional<nlohmann::json> opt_json(std::string_view key) const;   // OptJson
  // Record or Records: the value made by the reader bound for the parameter's type.
  template <class T>
  const T& record(std::string_view key) const {
    const T* p = std::any_cast<T>(&std::get<std::any>(find(key, "record")));
    if (!p) wrong(key, "record of another type");
    return *p;
  }

  // Used by the dispatcher while decoding.
  Args(std::string_view command) : command_(command) {}
  void set(std::string_view key, Value value) { values_.insert_or_assign(key, std::move(value)); }

 private:
  const Value& find(std::string_view key, std::string_view wanted) const;
  [[noreturn]] void wrong(std::string_view key, std::string_view wanted) const;
  std::string_view command_;
  std::unordered_map<std::string_view, Value> values_;
};

// What a body gets besides its arguments: the application handle.
struct Context {
  platform::StateRegistry& state;
  platform::EventSink& events;
  platform::Runtime& runtime;
  // `events` for work a body leaves running after its reply: it is closed when the dispatcher ends.
  std::shared_ptr<platform::GuardedSink> lasting_events{};
};

using Body = std::function<Result<Reply>(const Args&, Context&)>;
using Done = std::function<void(Result<Reply>)>;
using DeferredBody = std::function<void(Args, Context&, Done)>;
using TaskBody = std::function<asio::awaitable<Result<Reply>>(Args, Context&)>;

// The payload of an invoke: normally a JSON value; a raw byte body is refused by every JSON parameter.
struct RawBytes {
  std::vector<std::uint8_t> data;
};
struct Payload {
  Payload(nlohmann::json value) : json(std::move(value)) {}
  Payload(RawBytes raw) : bytes(true), json(nullptr) { (void)raw; }
  bool bytes = false;
  nlohmann::json json;  // null for a byte body
};

// How a call is settled: the success reply's JSON text, or the failure text.
using TextReply = std::function<void(Result<std::string>)>;

class Dispatcher {
 public:
  explicit Dispatcher(Context context);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Binds the body of a command of the table. Binding an unknown name, or a name twice, is fatal.
  void bind(std::string_view command, Body body);
  void bind_task(std::string_view command, TaskBody body);
  void bind_deferred(std::string_view command, DeferredBody body);

  // Declares the C++ type registered for a managed-state type name of the table ("DbPool", ...).
  template <class T>
  void bind_state(std::string_view type) {
    bind_state_probe(type, std::type_index(typeid(T)),
                     [](const platform::StateRegistry& r) { return r.try_get<T>() != nullptr; });
  }

  // Binds the reader of a record or choice argument type of the table ("BackupTarget", "RemoteDocument"
  // for the array: the reader then reads the whole array). The error message of a failed read is the
  // reason after "invalid args `key` for command `name`: ".
  template <class T>
  void bind_reader(std::string_view type, std::function<Result<T>(const nlohmann::json&)> read) {
    bind_reader_erased(type, [read = std::move(read)](const nlohmann::json& v) -> Result<std::any> {
      auto r = read(v);
      if (!r) return std::unexpected(r.error());
      return std::any(std::move(*r));
    });
  }

  // Start-up: from hold_calls() until release_calls(), a call waits (at most `limit`) before it is decoded,
  // so that it finds every state setup registers. The program holds calls before its bridge opens and
  // releases them when setup's synchronous part has ended, however it ended. A call still waiting at the
  // limit goes on; one whose state is not registered yet is answered "STARTING: ...". After the release,
  // a state setup did not register is the setup failure: the call is answered with the failed setup
  // status's detail (why the database stayed closed, for instance), never with the state-not-managed text
  // (which only a dispatcher that never held its calls gives).
  void hold_calls(std::chrono::milliseconds limit);
  void release_calls();

  // A check that runs after decoding and before the body; its failure is the call's reply.
  void guard(std::string_view command, std::function<Result<void>(const Args&)> check);

  // The invoke handler: false when no command has this name (nothing replied); otherwise true, and the
  // call is settled through `reply`, before returning for sync commands, later for async ones.
  bool handle(std::string command, Payload payload, TextReply reply);

  // Bridge entry: like handle, and an unknown name is replied "Command <name> not found". The reply is
  // the exact text the command wrote (key order as declared, floats as the records spell them).
  void invoke_text(std::string command, Payload payload, TextReply reply);
  // The same with the reply parsed back into JSON (tests; key order and number spelling are lost).
  void invoke(std::string command, nlohmann::json args, std::function<void(Result<nlohmann::json>)> reply);

  // Names of the table's commands that have no body yet, in table order.
  std::vector<std::string_view> unbound() const;

  Context& context() { return context_; }

 private:
  struct Binding {
    Body body;
    TaskBody task;
    DeferredBody deferred;
    bool bound() const { return body || task || deferred; }
    std::function<Result<void>(const Args&)> guard;
  };
  struct StateProbe {
    std::type_index type;
    std::function<bool(const platform::StateRegistry&)> has;
  };

  void bind_state_probe(std::string_view type, std::type_index cpp, std::function<bool(const platform::StateRegistry&)> has);
  void bind_reader_erased(std::string_view type, std::function<Result<std::any>(const nlohmann::json&)> read);
  Binding& binding_for(std::string_view command);

  void wait_for_setup() const;
  void run(const Command& command, const Payload& payload, const TextReply& reply);
  asio::awaitable<void> run_task(const Command& command, Payload payload, TextReply reply);
  Result<Args> prepare(const Command& command, const Payload& payload, const Binding& b) const;
  Result<Args> decode(const Command& command, const Payload& payload) const;
  std::string missing_state_text(const Command& command, std::string_view key) const;

  struct Gate {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool held = false;
    bool released = false;  // setup's synchronous part has ended
    std::chrono::milliseconds limit{0};
  };

  Context context_;
  std::unique_ptr<Gate> gate_ = std::make_unique<Gate>();
  std::unordered_map<std::string_view, Binding> bindings_;
  std::unordered_map<std::string_view, StateProbe> states_;
  std::unordered_map<std::string_view, std::function<Result<std::any>(const nlohmann::json&)>> readers_;
};

// Binds every body that exists: the dispatcher's own three commands and each subsystem's
// register_commands. Called once by the program's start-up.
void register_all_commands(Dispatcher& d);

}  // namespace zembra::main

