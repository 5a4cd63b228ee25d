#pragma once
// Structured logging: one JSON object per line ("timestamp", "level", "fields" with "message",
// "target" = "zembra_desktop::<module>", and "span"/"spans" inside spans), written to the daily file
// "zembra.log.YYYY-MM-DD" (UTC) by one writer thread once init() ran. Callers never block: records go
// into a bounded queue (128,000 lines) and are dropped when it is full. Before init() (tests, tools)
// records go to standard error. The filter is "info,ort=warn" unless ZEMBRA_LOG holds a valid filter
// (comma-separated directives: a level, or "<module prefix>=<level>"; levels trace debug info warn
// error off). The ONNX Runtime interface logs under module "ort".
//
//   zembra::log::info("db", "[DB] opened {}", path);
//   zembra::log::Span span("index_folder", {{"folder", folder}});
//
// Secrets (util::Secret) have no formatter and cannot be passed to a log call.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/secret.h"

namespace zembra::platform {
class Clock;
}

namespace zembra::log {

enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// A named value of a record (in "fields") or of a span.
using Value = std::variant<std::string, std::int64_t, double, bool>;
struct Field {
  std::string key;
  Value value;
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Field(std::string k, bool v) : key(std::move(k)), value(v) {}
  Field(std::string k, double v) : key(std::move(k)), value(v) {}
  template <class I, class = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
  Field(std::string k, I v) : key(std::move(k)), value(static_cast<std::int64_t>(v)) {}
  Field(std::string, const util::Secret&) = delete;
};
using Fields = std::vector<Field>;

// True when a record of this level from this module would be written (cheap; use before costly formatting).
bool enabled(Level level, std::string_view module);

// Writes one record. `module` is the module path below the crate, e.g. "db" or "llm::inference".
void write(Level level, std::string_view module, std::string message);
void write(Level level, std::string_view module, std::string message, Fields fields);

namespace detail {
template <class... A>
constexpr bool no_secrets = (!std::is_same_v<std::remove_cvref_t<A>, util::Secret> && ...);
}

template <class... A>
void error(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  static_assert(detail::no_secrets<A...>, "secrets are never logged");
  if (enabled(Level::Error, module)) write(Level::Error, module, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  static_assert(detail::no_secrets<A...>, "secrets are never logged");
  if (enabled(Level::Warn, module)) write(Level::Warn, module, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  static_assert(detail::no_secrets<A...>, "secrets are never logged");
  if (enabled(Level::Info, module)) write(Level::Info, module, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  static_assert(detail::no_secrets<A...>, "secrets are never logged");
  if (enabled(Level::Debug, module)) write(Level::Debug, module, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view module, fmt::format_string<A...> f, A&&... a) {
  static_assert(detail::no_secrets<A...>, "secrets are never logged");
  if (enabled(Level::Trace, module)) write(Level::Trace, module, fmt::format(f, std::forward<A>(a)...));
}

// A named span with values: records made on this thread while it lives carry it in "span"/"spans".
// Spans are per thread; do not hold one across a coroutine suspension.
class Span {
 public:
  explicit Span(std::string name, Fields values = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  std::shared_ptr<const void> previous_;
};

// A parsed filter. parse() gives nullopt for an invalid text (empty, unknown level, empty module).
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  static Filter from_env();  // ZEMBRA_LOG when valid, else "info,ort=warn"
  bool allows(Level level, std::string_view module) const;
  int min_level() const;  // lowest level any directive lets through (5 = nothing)

 private:
  int default_level_ = 5;
  std::vector<std::pair<std::string, int>> directives_;  // module prefix, level
};

inline constexpr std::string_view kDefaultFilter = "info,ort=warn";
inline constexpr std::size_t kQueueCapacity = 128'000;

struct Options {
  std::filesystem::path dir{};                  // empty: platform::paths::logs_dir()
  std::string prefix = "zembra.log";
  std::optional<std::string> filter{};        // nullopt: ZEMBRA_LOG / default
  platform::Clock* clock = nullptr;           // nullptr: the real clock (tests inject one for rotation)
  std::size_t queue_capacity = kQueueCapacity;
};

// Keeps the writer thread; destroying it flushes the queue, stops the thread and returns logging to
// standard error.
class Guard {
 public:
  Guard() = default;
  Guard(Guard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  Guard& operator=(Guard&& other) noexcept;
  ~Guard();

 private:
  friend std::expected<Guard, std::string> init(Options options);
  bool active_ = false;
};

// Installs the file sink. Errors: "initializing rolling file appender failed" (the file cannot be
// opened), "Unable to install global subscriber" (a sink is already installed).
std::expected<Guard, std::string> init(Options options = {});

// Waits (at most `timeout`) until every record queued before the call is written. For tests and exit.
bool flush(std::chrono::milliseconds timeout = std::chrono::seconds(5));
std::uint64_t dropped_count();  // records dropped on a full queue since the sink was installed

// Formats one record as its JSON line (without the line break); used by the writer and by tests.
struct Record {
  Level level = Level::Info;
  std::string target{};   // "zembra_desktop::<module>"
  std::string message{};
  Fields fields{};
  std::chrono::system_clock::time_point time{};
  std::string line{};     // the JSON line as written
};

// Test helper: while alive, every record that passes `filter` (default: everything) is also kept here,
// whatever the sink's filter says. One capture at a time.
class Capture {
 public:
  explicit Capture(std::string_view filter = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  bool contains(std::string_view text) const;  // any record's message contains `text`
  void clear();
};

}  // namespace zembra::log
