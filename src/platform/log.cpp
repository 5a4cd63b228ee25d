// The JSON-line logger: filter, spans, bounded queue, writer thread with daily files, test capture.
#include "platform/log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/clock.h"
#include "platform/paths.h"
#include "util/time.h"

namespace zembra::log {
namespace {

// Turns log calls into JSON lines and routes each to a test capture, a queue drained by one writer
// thread, or standard error. A call usually passes enabled(), which compares it with a cached
// minimum level, then write(), which stamps time and target, checks the filters and either queues
// the record or prints it. Queued records keep their span chain and are formatted later on the
// writer thread. init() sets up the file, filter and clock before starting that thread; destroying
// the Guard drains the queue, joins the thread and then undoes the setup. Whatever changes a
// filter must call recompute_min_level() afterwards, or the cached level goes stale.
constexpr std::string_view kCrate = "zembra_desktop::";
// One above Error (4), so a threshold of 5 lets no level through.
constexpr int kOff = 5;
constexpr const char* kLevelNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

// Immutable once built. Each node owns its parent, so a queued record that holds the innermost
// node keeps the whole chain alive after the Span objects are gone.
struct SpanNode {
  std::string name;
  Fields values;
  std::shared_ptr<const SpanNode> parent;
};

thread_local std::shared_ptr<const SpanNode> t_span;

struct Queued {
  Level level;
  std::string target;
  std::string message;
  Fields fields;
  std::chrono::system_clock::time_point time;
  std::shared_ptr<const SpanNode> span;
};

// Case does not matter. The lambda takes unsigned char because std::tolower is undefined for
// negative char values, which bytes outside ASCII can give.
std::optional<int> parse_level(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "trace") return 0;
  if (l == "debug") return 1;
  if (l == "info") return 2;
  if (l == "warn" || l == "warning") return 3;
  if (l == "error") return 4;
  if (l == "off") return kOff;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Examples: "db" gives "zembra_desktop::db", "@ort" gives "ort", and an empty module gives
// "zembra_desktop", the crate name without its trailing "::".
std::string make_target(std::string_view module) {
  if (module.empty()) return std::string(kCrate.substr(0, kCrate.size() - 2));  // the crate itself
  if (module.starts_with('@')) return std::string(module.substr(1));           // a library's own target
  if (module.starts_with(kCrate)) return std::string(module);
  std::string t;
  t.reserve(kCrate.size() + module.size());
  t.append(kCrate).append(module);
  return t;
}

nlohmann::json to_json(const Value& v) {
  return std::visit([](const auto& x) { return nlohmann::json(x); }, v);
}

// Uses ordered_json so that keys come out in the order they are inserted here. A later key
// replaces the value of an equal earlier one, so a field named "message" overrides the message
// text.
std::string format_line(Level level, std::string_view target, std::string_view message, const Fields& fields,
                        std::chrono::system_clock::time_point time, const SpanNode* span) {
  nlohmann::ordered_json line;
  line["timestamp"] = util::rfc3339_utc(time, 6);
  line["level"] = kLevelNames[static_cast<int>(level)];
  nlohmann::ordered_json f;
  f["message"] = std::string(message);
  for (const auto& field : fields) f[field.key] = to_json(field.value);
  line["fields"] = std::move(f);
  line["target"] = std::string(target);
  if (span != nullptr) {
    std::vector<const SpanNode*> chain;
    // Walks from the innermost span outwards; the reverse iteration below then lists "spans"
    // outermost first, while "span" repeats the innermost one.
    for (const SpanNode* s = span; s != nullptr; s = s->parent.get()) chain.push_back(s);
    auto one = [](const SpanNode* s) {
      nlohmann::ordered_json o;
      o["name"] = s->name;
      for (const auto& v : s->values) o[v.key] = to_json(v.value);
      return o;
    };
    line["span"] = one(span);
    nlohmann::ordered_json spans = nlohmann::ordered_json::array();
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) spans.push_back(one(*it));
    line["spans"] = std::move(spans);
  }
  // Indent -1 keeps the object on one line, and line breaks inside strings are escaped, so one
  // record stays one line. Invalid UTF-8 is replaced; the default handler would throw out of a log
  // call or the writer thread.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// ------------------------------------------------------------------ global state

// The filters and the capture state are never destroyed: detached threads (a child process's output
// reader, for one) may still log while the program's statics are being torn down at exit.
const Filter& env_filter() {
  static const Filter* f = new Filter(Filter::from_env());
  return *f;
}

std::atomic<const Filter*> g_filter{nullptr};  // the installed sink's filter; null: env_filter()
std::atomic<int> g_min_level{-1};              // -1: not computed yet
std::atomic<platform::Clock*> g_clock{nullptr};

const Filter& current_filter() {
  const Filter* f = g_filter.load(std::memory_order_acquire);
  return f != nullptr ? *f : env_filter();
}

// An engaged `filter` means a capture is running. `mu` guards both the filter and the records.
struct CaptureState {
  std::mutex mu;
  std::optional<Filter> filter;
  std::vector<Record> records;
};
CaptureState& capture_state() {
  static CaptureState* s = new CaptureState;
  return *s;
}
// Lowest level the running capture wants, kept outside the mutex so that log calls can skip the
// capture cheaply. At kOff no level reaches it.
std::atomic<int> g_capture_min{kOff};

// Takes the lower of the two thresholds, since a record wanted by either side must get past
// enabled(). With the filter "info,ort=warn" (2) and a capture of "trace" (0) the result is 0.
void recompute_min_level() {
  g_min_level.store(std::min(current_filter().min_level(), g_capture_min.load()), std::memory_order_release);
}

// `mu` guards the queue, the flags and the two counters; `dropped` is atomic so that
// dropped_count() needs no lock.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;        // wakes the writer
  std::condition_variable done_cv;   // wakes flush()
  std::vector<Queued> queue;
  bool active = false;
  bool stop = false;
  bool writer_waiting = false;
  std::size_t capacity = kQueueCapacity;
  std::uint64_t enqueued = 0;
  std::uint64_t written = 0;
  std::atomic<std::uint64_t> dropped{0};
  std::thread writer;

  // writer-thread only
  std::filesystem::path dir;
  std::string prefix;
  std::string date;
  std::FILE* file = nullptr;
};
Sink& sink() {
  static Sink* s = new Sink;  // never destroyed: threads may log during static destruction
  return *s;
}

std::mutex g_stderr_mu;

// Makes s.file the file for `date`, closing that of another day. Mode "a" appends, so a restart on
// the same day continues the file; "e" keeps the descriptor from being inherited across exec. On
// failure the date is cleared along with the file.
bool open_for(Sink& s, const std::string& date) {
  if (s.file != nullptr && s.date == date) return true;
  if (s.file != nullptr) std::fclose(s.file);
  s.file = std::fopen((s.dir / (s.prefix + "." + date)).c_str(), "ae");
  s.date = s.file != nullptr ? date : std::string();
  return s.file != nullptr;
}

void writer_loop(Sink& s) {
  pthread_setname_np(pthread_self(), "zembra-log");
  std::vector<Queued> batch;
  std::string out;
  for (;;) {
    {
      std::unique_lock lock(s.mu);
      s.writer_waiting = true;
      s.cv.wait(lock, [&] { return !s.queue.empty() || s.stop; });
      s.writer_waiting = false;
      // Stops only once the queue is empty, so records queued before the shutdown are still
      // written.
      if (s.queue.empty() && s.stop) return;
      // Takes the whole queue in one swap, so formatting and file output run without the lock and
      // callers wait only briefly. The emptied batch goes back as the new queue, with its storage
      // reused.
      batch.swap(s.queue);
    }
    for (const auto& r : batch) {
      const std::string date = util::utc_date(r.time);
      // A batch may span midnight: lines collected for the old day must go to the old file before
      // open_for() closes it. While no file is open, each record tries to open one again.
      if (s.date != date || s.file == nullptr) {
        if (!out.empty() && s.file != nullptr) {
          std::fwrite(out.data(), 1, out.size(), s.file);
          out.clear();
        }
        if (s.file != nullptr) std::fflush(s.file);
        open_for(s, date);
      }
      if (s.file == nullptr) continue;  // cannot write this day's file: the line is lost
      out += format_line(r.level, r.target, r.message, r.fields, r.time, r.span.get());
      out += '\n';
    }
    if (s.file != nullptr && !out.empty()) {
      std::fwrite(out.data(), 1, out.size(), s.file);
      std::fflush(s.file);
    }
    out.clear();
    const std::size_t n = batch.size();
    batch.clear();
    {
      std::lock_guard lock(s.mu);
      // Counted after fflush, so flush() returns only when the lines have left the stdio buffer.
      // Lines lost for want of a file count too; otherwise flush() would wait for them until its
      // timeout.
      s.written += n;
    }
    s.done_cv.notify_all();
  }
}

platform::Clock& clock() {
  platform::Clock* c = g_clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : platform::real_clock();
}

}  // namespace

// ------------------------------------------------------------------ filter

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  bool any = false;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    std::string_view d = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (d.empty()) continue;
    const std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = parse_level(d);
      if (!lvl) return std::nullopt;
      f.default_level_ = *lvl;
    } else {
      std::string_view mod = trim(d.substr(0, eq));
      auto lvl = parse_level(trim(d.substr(eq + 1)));
      if (mod.empty() || !lvl) return std::nullopt;
      f.directives_.emplace_back(std::string(mod), *lvl);
    }
    any = true;
  }
  if (!any) return std::nullopt;
  // Longest prefix first: the most specific directive decides.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return f;
}

Filter Filter::from_env() {
  if (const char* v = std::getenv("ZEMBRA_LOG"); v != nullptr)
    if (auto f = parse(v)) return *f;
  return *parse(kDefaultFilter);
}

// The first matching directive decides, and only when none matches does the default level apply.
// Both sides are compared without the crate prefix, so "db" and "zembra_desktop::db" mean the
// same. Matching is by plain text: "db" also covers "db::pool" and "dbx".
bool Filter::allows(Level level, std::string_view module) const {
  const int l = static_cast<int>(level);
  if (module.starts_with('@')) module.remove_prefix(1);
  std::string_view bare = module.starts_with(kCrate) ? module.substr(kCrate.size()) : module;
  for (const auto& [prefix, lvl] : directives_) {
    std::string_view p = prefix;
    if (kCrate.starts_with(p)) return l >= lvl;  // "zembra_desktop": the whole program
    if (p.starts_with(kCrate)) p.remove_prefix(kCrate.size());
    if (bare.starts_with(p)) return l >= lvl;
  }
  return l >= default_level_;
}

int Filter::min_level() const {
  int m = default_level_;
  for (const auto& d : directives_) m = std::min(m, d.second);
  return m;
}

// ------------------------------------------------------------------ records

bool enabled(Level level, std::string_view module) {
  int min = g_min_level.load(std::memory_order_acquire);
  if (min < 0) {
    recompute_min_level();
    min = g_min_level.load(std::memory_order_acquire);
  }
  if (static_cast<int>(level) < min) return false;
  if (static_cast<int>(level) >= g_capture_min.load(std::memory_order_relaxed)) return true;
  return current_filter().allows(level, module);
}

void write(Level level, std::string_view module, std::string message) { write(level, module, std::move(message), {}); }

void write(Level level, std::string_view module, std::string message, Fields fields) {
  // Taken at the call, so the timestamp and the choice of daily file do not depend on when the
  // writer gets to the record.
  const auto now = clock().now();
  std::string target = make_target(module);

  if (static_cast<int>(level) >= g_capture_min.load(std::memory_order_relaxed)) {
    CaptureState& c = capture_state();
    std::lock_guard lock(c.mu);
    if (c.filter && c.filter->allows(level, module)) {
      // Copies the message and fields, because the sink below still needs them and moves them into
      // the queue.
      Record r{level, target, message, fields, now,
               format_line(level, target, message, fields, now, t_span.get())};
      c.records.push_back(std::move(r));
    }
  }
  if (!current_filter().allows(level, module)) return;

  Sink& s = sink();
  bool wake = false;
  {
    std::unique_lock lock(s.mu);
    if (s.active) {
      if (s.queue.size() >= s.capacity) {
        s.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      s.queue.push_back(Queued{level, std::move(target), std::move(message), std::move(fields), now, t_span});
      ++s.enqueued;
      // Only the first record after the writer goes to sleep triggers a notify; clearing the flag
      // spares later callers the wakeup while the writer is already on its way.
      wake = s.writer_waiting;
      s.writer_waiting = false;
    } else {
      // Formatting and output happen outside the sink's lock; a separate mutex keeps lines from
      // different threads from mixing.
      lock.unlock();
      std::string line = format_line(level, target, message, fields, now, t_span.get()) + "\n";
      std::lock_guard err(g_stderr_mu);
      (void)!::write(STDERR_FILENO, line.data(), line.size());
      return;
    }
  }
  if (wake) s.cv.notify_one();
}

// ------------------------------------------------------------------ spans

Span::Span(std::string name, Fields values) {
  // Remembers the enclosing span for the destructor to restore, so spans must end in reverse order
  // of creation, on the thread that made them.
  previous_ = t_span;
  t_span = std::make_shared<const SpanNode>(SpanNode{std::move(name), std::move(values), t_span});
}

Span::~Span() { t_span = std::static_pointer_cast<const SpanNode>(previous_); }

// ------------------------------------------------------------------ sink life

std::expected<Guard, std::string> init(Options options) {
  Sink& s = sink();
  std::unique_lock lock(s.mu);
  // Checks joinable() as well, because a Guard being destroyed clears `active` before its writer
  // thread has finished.
  if (s.active || s.writer.joinable()) return std::unexpected(std::string("Unable to install global subscriber"));
  platform::Clock& c = options.clock != nullptr ? *options.clock : platform::real_clock();
  s.dir = options.dir.empty() ? platform::paths::logs_dir() : options.dir;
  std::error_code ec;
  std::filesystem::create_directories(s.dir, ec);  // a failure shows when the file cannot be opened
  s.prefix = options.prefix;
  s.date.clear();
  if (!open_for(s, util::utc_date(c.now())))
    return std::unexpected(std::string("initializing rolling file appender failed"));
  // Kept for the life of the process: readers may still hold an older one.
  static auto* filters = new std::vector<std::unique_ptr<Filter>>;
  std::optional<Filter> f;
  if (options.filter) f = Filter::parse(*options.filter);
  // A filter text that does not parse is not an error: it falls back to the environment, then to
  // the default.
  filters->push_back(std::make_unique<Filter>(f ? *f : Filter::from_env()));
  g_filter.store(filters->back().get(), std::memory_order_release);
  g_clock.store(options.clock, std::memory_order_release);
  recompute_min_level();
  s.capacity = options.queue_capacity;
  s.stop = false;
  s.enqueued = s.written = 0;
  s.dropped.store(0);
  s.active = true;
  s.writer_waiting = false;
  // Started last, with the lock still held, so the writer first sees the queue when all the state
  // above is set.
  s.writer = std::thread([&s] { writer_loop(s); });
  Guard g;
  g.active_ = true;
  return g;
}

// An active guard shuts its sink down before taking over the other's role, so assigning an empty
// Guard ends file logging.
Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    this->~Guard();
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

Guard::~Guard() {
  if (!active_) return;
  active_ = false;
  Sink& s = sink();
  {
    std::lock_guard lock(s.mu);
    // From here on new records go to standard error, while the writer drains what is already
    // queued.
    s.active = false;
    s.stop = true;
  }
  s.cv.notify_one();
  // Joined without holding the lock, which the writer needs to finish. Only after the join may
  // this thread touch the file.
  if (s.writer.joinable()) s.writer.join();
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
  g_filter.store(nullptr, std::memory_order_release);
  g_clock.store(nullptr, std::memory_order_release);
  recompute_min_level();
}

bool flush(std::chrono::milliseconds timeout) {
  Sink& s = sink();
  std::unique_lock lock(s.mu);
  if (!s.active) return true;
  // A snapshot, so records queued by other threads during the wait do not prolong it. Returns
  // false on timeout, and true at once when no sink is active.
  const std::uint64_t target = s.enqueued;
  return s.done_cv.wait_for(lock, timeout, [&] { return s.written >= target; });
}

std::uint64_t dropped_count() { return sink().dropped.load(std::memory_order_relaxed); }

// ------------------------------------------------------------------ capture

Capture::Capture(std::string_view filter) {
  CaptureState& c = capture_state();
  std::lock_guard lock(c.mu);
  c.filter = Filter::parse(filter);
  if (!c.filter) c.filter = Filter::parse("trace");
  c.records.clear();
  g_capture_min.store(c.filter->min_level());
  recompute_min_level();
}

Capture::~Capture() {
  CaptureState& c = capture_state();
  std::lock_guard lock(c.mu);
  c.filter.reset();
  c.records.clear();
  g_capture_min.store(kOff);
  recompute_min_level();
}

// Returns a copy, which stays valid while other threads go on logging.
std::vector<Record> Capture::records() const {
  CaptureState& c = capture_state();
  std::lock_guard lock(c.mu);
  return c.records;
}

bool Capture::contains(std::string_view text) const {
  CaptureState& c = capture_state();
  std::lock_guard lock(c.mu);
  return std::any_of(c.records.begin(), c.records.end(),
                     [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

void Capture::clear() {
  CaptureState& c = capture_state();
  std::lock_guard lock(c.mu);
  c.records.clear();
}

}  // namespace zembra::log
