/*
 * Turns a named call with its payload into a reply. The handler looks the name up, waits at the
 * start-up gate, then runs the body inline for Sync commands or through a spawned coroutine for
 * the others. Both routes decode the parameters, check that a body is bound and apply the guard
 * before the body runs, and both wrap the reply so that a second settlement is dropped. Bodies
 * read their input through Args, where a wrong read throws and becomes the call's failure. The
 * binding, probe and reader maps have no lock, so they must be filled before calls start; the
 * gate's flags have their own mutex.
 */
#include "app/dispatcher.h"

#include "app/setup_status.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/arg_decode.h"
#include "platform/log.h"
#include "util/fatal.h"

namespace zembra::main {

// ---------------------------------------------------------------- Reply

Reply Reply::raw(std::string json_text) { return Reply(Raw{std::move(json_text)}); }

// Raw text is returned without being parsed or checked. Of the two JSON forms, nlohmann::json
// writes its keys sorted and ordered_json in insertion order. dump() throws on a string that is
// not UTF-8, and the catch turns that into an error result.
Result<std::string> Reply::write() const {
  try {
    if (auto* raw = std::get_if<Raw>(&value_)) return raw->text;
    if (auto* j = std::get_if<nlohmann::json>(&value_)) return j->dump();
    return std::get<nlohmann::ordered_json>(value_).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

// ---------------------------------------------------------------- Args

namespace {

// A body read its arguments wrongly: a programming error, reported as the call's failure.
struct ArgsMisuse : std::logic_error {
  using std::logic_error::logic_error;
};

}  // namespace

// Decoding stores an entry even for an optional argument that was left out, so a key missing here
// was not declared as a value parameter. The dereference below is reached only for a found key,
// because wrong() always throws.
const Args::Value& Args::find(std::string_view key, std::string_view wanted) const {
  auto it = values_.find(key);
  if (it == values_.end()) wrong(key, wanted);
  return it->second;
}

void Args::wrong(std::string_view key, std::string_view wanted) const {
  throw ArgsMisuse(fmt::format("INTERNAL: command `{}` read argument `{}` as {}", command_, key, wanted));
}

// The reference points into this Args, so a body that keeps the text longer than its Args must
// copy it.
const std::string& Args::text(std::string_view key) const {
  if (auto* v = std::get_if<std::string>(&find(key, "text"))) return *v;
  wrong(key, "text");
}

bool Args::flag(std::string_view key) const {
  if (auto* v = std::get_if<bool>(&find(key, "boolean"))) return *v;
  wrong(key, "boolean");
}

std::int64_t Args::integer(std::string_view key) const {
  if (auto* v = std::get_if<std::int64_t>(&find(key, "integer"))) return *v;
  wrong(key, "integer");
}

const std::vector<float>& Args::floats(std::string_view key) const {
  if (auto* v = std::get_if<std::vector<float>>(&find(key, "numbers"))) return *v;
  wrong(key, "numbers");
}

// Three outcomes: monostate (the caller sent null or nothing) gives nullopt, the matching type
// gives its value, and anything else is a misuse that throws. The other optional accessors follow
// the same pattern.
std::optional<std::string> Args::opt_text(std::string_view key) const {
  const Value& v = find(key, "optional text");
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  wrong(key, "optional text");
}

std::optional<std::int64_t> Args::opt_integer(std::string_view key) const {
  const Value& v = find(key, "optional integer");
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  wrong(key, "optional integer");
}

// Nothing is converted: only a stored double is accepted, and an std::int64_t under this key
// counts as a misuse.
std::optional<double> Args::opt_number(std::string_view key) const {
  const Value& v = find(key, "optional number");
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto* d = std::get_if<double>(&v)) return *d;
  wrong(key, "optional number");
}

std::optional<bool> Args::opt_flag(std::string_view key) const {
  const Value& v = find(key, "optional boolean");
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto* b = std::get_if<bool>(&v)) return *b;
  wrong(key, "optional boolean");
}

// A JSON null never comes out of here for a decoded call, since decoding has already stored it as
// monostate: {"x": null} and {} both give nullopt.
std::optional<nlohmann::json> Args::opt_json(std::string_view key) const {
  const Value& v = find(key, "optional JSON value");
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto* j = std::get_if<nlohmann::json>(&v)) return *j;
  wrong(key, "optional JSON value");
}

// ---------------------------------------------------------------- Dispatcher

namespace {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Settles a call at most once, whatever a deferred body does with its handle.
Done once(const TextReply& reply, std::string_view command) {
  // std::function copies its target, so the flag is shared on the heap; every copy of the handle
  // then sees the same one. It is atomic because a deferred body may reply from any thread.
  auto used = std::make_shared<std::atomic<bool>>(false);
  return [reply, used, command](Result<Reply> result) {
    if (used->exchange(true)) {
      log::error("app", "command {} replied more than once; later replies dropped", command);
      return;
    }
    if (!result) return reply(std::unexpected(std::move(result.error())));
    // Writing happens at this point, so a body that succeeded can still end as a failed call when
    // its JSON cannot be written.
    reply(result->write());
  };
}

}  // namespace

Dispatcher::Dispatcher(Context context) : context_(context) {
  // The sink refers to the events of the stored context_, and the destructor closes it, so work
  // that outlives the dispatcher holds a closed sink instead of a live one.
  context_.lasting_events = std::make_shared<platform::GuardedSink>(&context_.events);
  // Each table command gets an empty Binding up front. This is why an unknown name can be detected
  // while binding, and why the later bindings_.at() lookups by a table name find an entry.
  for (const Command& c : command_table()) bindings_.emplace(c.name, Binding{});
}

Dispatcher::~Dispatcher() { context_.lasting_events->close(); }

Dispatcher::Binding& Dispatcher::binding_for(std::string_view command) {
  auto it = bindings_.find(command);
  if (it == bindings_.end()) util::fatal(fmt::format("binding a body to unknown command {}", command));
  return it->second;
}

void Dispatcher::bind(std::string_view command, Body body) {
  Binding& b = binding_for(command);
  if (b.bound()) util::fatal(fmt::format("command {} bound twice", command));
  b.body = std::move(body);
}

void Dispatcher::bind_task(std::string_view command, TaskBody body) {
  Binding& b = binding_for(command);
  if (b.bound()) util::fatal(fmt::format("command {} bound twice", command));
  // find_command cannot give null here, as binding_for has already ended the program for a name
  // outside the table. Sync commands are refused because run() calls only the plain or the
  // deferred body, never a task.
  if (find_command(command)->mode == Mode::Sync)
    util::fatal(fmt::format("command {} is synchronous and cannot run as a task", command));
  b.task = std::move(body);
}

void Dispatcher::bind_deferred(std::string_view command, DeferredBody body) {
  Binding& b = binding_for(command);
  if (b.bound()) util::fatal(fmt::format("command {} bound twice", command));
  if (find_command(command)->mode == Mode::Sync)
    util::fatal(fmt::format("command {} is synchronous and cannot reply later", command));
  b.deferred = std::move(body);
}

void Dispatcher::guard(std::string_view command, std::function<Result<void>(const Args&)> check) {
  // A guard does not count as a body, so it may be set before or after binding. A second guard for
  // the same command replaces the first.
  binding_for(command).guard = std::move(check);
}

void Dispatcher::bind_state_probe(std::string_view type, std::type_index cpp,
                                  std::function<bool(const platform::StateRegistry&)> has) {
  // Declaring a state name again with the same C++ type is harmless and keeps the first probe, so
  // several subsystems can declare a state they share.
  auto [it, inserted] = states_.try_emplace(type, StateProbe{cpp, std::move(has)});
  if (!inserted && it->second.type != cpp)
    util::fatal(fmt::format("managed state {} bound to two different types", type));
}

void Dispatcher::bind_reader_erased(std::string_view type,
                                    std::function<Result<std::any>(const nlohmann::json&)> read) {
  if (!readers_.try_emplace(type, std::move(read)).second)
    util::fatal(fmt::format("argument reader for {} bound twice", type));
}

std::vector<std::string_view> Dispatcher::unbound() const {
  std::vector<std::string_view> out;
  for (const Command& c : command_table()) {
    if (!bindings_.at(c.name).bound()) out.push_back(c.name);
  }
  return out;
}

Result<Args> Dispatcher::decode(const Command& command, const Payload& payload) const {
  Args args(command.name);
  // A payload that is not an object, such as [1], is treated as having no members: optional
  // parameters become empty and the first required one fails as a missing key.
  const nlohmann::json* object = payload.json.is_object() ? &payload.json : nullptr;
  const bool bytes = payload.bytes;

  for (const Param& p : command.params) {
    if (p.kind == Kind::App) continue;
    if (p.kind == Kind::State) {
      auto it = states_.find(p.type);
      // Parameters are checked in table order and the first failure ends decoding, so a state
      // missing early in the list is reported before a bad argument after it. Bodies can rely on
      // their declared states being registered.
      if (it == states_.end() || !it->second.has(context_.state)) return fail(missing_state_text(command, p.key));
      continue;
    }
    const bool optional = is_optional_kind(p.kind);
    if (p.key.empty() && !optional)
      return fail(fmt::format("command {} has an argument with no name with a non-optional value", command.name));
    // This comes before the optional test, so a byte payload is refused even when the parameter
    // could have been left out. A command with only App and State parameters still accepts one.
    if (bytes)
      return fail(invalid_args(
          p.key, command.name,
          fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command.name,
                      p.key)));

    const nlohmann::json* member = nullptr;
    if (object) {
      auto it = object->find(std::string(p.key));
      if (it != object->end()) member = &*it;
    }
    if (optional && (!member || member->is_null())) {
      args.set(p.key, std::monostate{});
      continue;
    }
    if (!member)
      return fail(invalid_args(p.key, command.name,
                               fmt::format("command {} missing required key {}", command.name, p.key)));

    if (p.kind == Kind::Record || p.kind == Kind::Records) {
      // A bound body is not enough for a command that takes records: without a reader for the
      // type, the call gets the same text as an unbound command.
      if (!readers_.contains(p.type)) return fail(fmt::format("NOT_IMPLEMENTED: {}", command.name));
      Result<std::any> value = readers_.at(p.type)(*member);
      if (!value) return fail(invalid_args(p.key, command.name, value.error().message));
      args.set(p.key, std::move(*value));
      continue;
    }
    auto value = decode_arg(p.kind, *member);
    if (!value) return fail(invalid_args(p.key, command.name, value.error().message));
    args.set(p.key, std::move(*value));
  }
  return args;
}

// Decoding, then the unbound check, then the guard: what every way of running a body does first.
Result<Args> Dispatcher::prepare(const Command& command, const Payload& payload, const Binding& b) const {
  auto args = decode(command, payload);
  if (!args) return args;
  // Invalid arguments are reported first, even for a command without a body. Past this line the
  // callers can invoke a body without testing for an empty std::function.
  if (!b.bound()) return fail(fmt::format("NOT_IMPLEMENTED: {}", command.name));
  if (b.guard) {
    if (auto ok = b.guard(*args); !ok) return std::unexpected(std::move(ok.error()));
  }
  return args;
}

namespace {

// A body that throws is a fault in that body; the call still gets its one reply.
Error thrown(std::string_view command, const std::exception& e) {
  log::error("app", "command {} failed: {}", command, e.what());
  // ArgsMisuse texts already start with "INTERNAL:", so they pass unchanged; other exceptions get
  // the prefix here.
  return Error(dynamic_cast<const ArgsMisuse*>(&e) ? std::string(e.what()) : fmt::format("INTERNAL: {}", e.what()));
}

}  // namespace

void Dispatcher::run(const Command& command, const Payload& payload, const TextReply& reply) {
  Done done = once(reply, command.name);
  const Binding& b = bindings_.at(command.name);
  try {
    auto args = prepare(command, payload, b);
    if (!args) return done(std::unexpected(std::move(args.error())));
    // The handle is passed as a copy and this function returns without waiting for the reply. If
    // the body replies and then throws, the failure sent from the catch is dropped by the shared
    // flag.
    if (b.deferred) return b.deferred(std::move(*args), context_, done);
    done(b.body(*args, context_));
  } catch (const std::exception& e) {
    done(std::unexpected(thrown(command.name, e)));
  }
}

// The payload and reply are taken by value so that they live in the coroutine frame. The blocking
// call below captures them by reference, which holds because the frame stays suspended until that
// work has finished.
asio::awaitable<void> Dispatcher::run_task(const Command& command, Payload payload, TextReply reply) {
  const Binding& b = bindings_.at(command.name);
  if (!b.task) {
    // Plain and deferred bodies may block: they run on the blocking pool.
    co_await context_.runtime.run_blocking([&] { run(command, payload, reply); });
    co_return;
  }
  Done done = once(reply, command.name);
  Result<Reply> result = fail("INTERNAL: no result");
  try {
    auto args = prepare(command, payload, b);
    if (!args) {
      done(std::unexpected(std::move(args.error())));
      co_return;
    }
    result = co_await b.task(std::move(*args), context_);
  } catch (const std::exception& e) {
    result = std::unexpected(thrown(command.name, e));
  }
  done(std::move(result));
}

void Dispatcher::hold_calls(std::chrono::milliseconds limit) {
  std::lock_guard lock(gate_->mu);
  gate_->held = true;
  gate_->limit = limit;
}

std::string Dispatcher::missing_state_text(const Command& command, std::string_view key) const {
  bool held = false, released = false;
  {
    // The flags are copied under the lock and the text is built after it is released, so the
    // status lookup never runs while other calls are kept from the gate.
    std::lock_guard lock(gate_->mu);
    held = gate_->held;
    released = gate_->released;
  }
  if (released) {
    // Setup has ended without this state: its own failure says why.
    if (const auto* status = context_.state.try_get<SetupStatus>()) {
      SetupStatusValue v = status->get();
      if (v.phase == "failed" && !v.detail.empty()) return v.detail;
    }
    return fmt::format("SETUP_INCOMPLETE: ZEMBRA did not finish starting, so {} cannot run. Restart ZEMBRA.",
                       command.name);
  }
  if (held) return fmt::format("STARTING: ZEMBRA is still starting; {} is not ready yet. Try again in a moment.",
                               command.name);
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
      command.name);
}

void Dispatcher::release_calls() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->held = false;
    gate_->released = true;
  }
  // Waiters test the held flag under the same mutex, so changing it inside the lock and notifying
  // afterwards cannot lose a wake-up.
  gate_->cv.notify_all();
}

void Dispatcher::wait_for_setup() const {
  std::unique_lock lock(gate_->mu);
  if (!gate_->held) return;
  // The predicate ignores spurious wake-ups, and false means the calls were still held when the
  // limit ran out. The call then proceeds to decoding, which fails only if a state it declares is
  // still absent.
  if (!gate_->cv.wait_for(lock, gate_->limit, [&] { return !gate_->held; }))
    log::warn("app", "[dispatch] setup has not finished after {} ms; a call goes on without waiting longer",
              gate_->limit.count());
}

bool Dispatcher::handle(std::string command, Payload payload, TextReply reply) {
  const Command* c = find_command(command);
  // An unknown name returns before the gate, so it is never delayed by start-up, and the reply is
  // left untouched for the caller to use.
  if (!c) return false;
  // Before setup has registered its states, a call waits for it here, on the caller's thread.
  wait_for_setup();
  if (c->mode == Mode::Sync) {
    run(*c, payload, reply);
  } else {
    // One detached task per call, never cancelled; it decodes, runs the body and replies.
    context_.runtime.spawn([this, c, payload = std::move(payload), reply = std::move(reply)]() mutable {
      // The lambda is not a coroutine itself: it moves its captures into the parameters of
      // run_task, whose frame then owns them. The raw this pointer means the dispatcher must
      // outlive its running calls.
      return run_task(*c, std::move(payload), std::move(reply));
    });
  }
  return true;
}

void Dispatcher::invoke_text(std::string command, Payload payload, TextReply reply) {
  // The name is copied because the move below empties command before the not-found text needs it.
  // The reply is passed as a copy for the same reason.
  std::string name = command;
  if (!handle(std::move(command), std::move(payload), reply))
    reply(fail(fmt::format("Command {} not found", name)));
}

void Dispatcher::invoke(std::string command, nlohmann::json args,
                        std::function<void(Result<nlohmann::json>)> reply) {
  invoke_text(std::move(command), std::move(args), [reply = std::move(reply)](Result<std::string> r) {
    if (!r) return reply(std::unexpected(std::move(r.error())));
    // Parsing with exceptions switched off yields a discarded value for bad text, which can come
    // from a raw reply, and this becomes an ordinary failure.
    nlohmann::json value = nlohmann::json::parse(*r, nullptr, false);
    if (value.is_discarded()) return reply(fail("INTERNAL: the reply is not JSON text"));
    reply(std::move(value));
  });
}

}  // namespace zembra::main
