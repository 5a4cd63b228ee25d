// Everything that can run inside a signal handler here uses stack buffers, pre-captured static
// buffers and raw system calls only: no allocation, no locks, no stdio.
#include "platform/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <typeinfo>

#include "platform/paths.h"
#include "util/fatal_hook.h"
#include "util/utf8.h"

namespace zembra::crash {
namespace {

constexpr std::size_t kMaxMessage = 4000;
constexpr int kSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

// Captured at installation, read by the handlers.
char g_dir[4096];
char g_version[256];
char g_main_comm[17];        // the main thread's name: other threads that still carry it are unnamed
std::atomic<bool> g_installed{false};
// Indexed by signal number; the largest one installed here is SIGSEGV, 11 on Linux.
struct sigaction g_previous[32];
std::terminate_handler g_previous_terminate = nullptr;

// Set on a thread that has already written its report and is about to abort through the previous
// handler, so the SIGABRT that follows does not write a second one.
thread_local __attribute__((tls_model("initial-exec"))) bool t_reported = false;

// A fixed-size output buffer; text that does not fit is dropped.
struct Buf {
  char* data;
  std::size_t cap, len = 0;
  void put(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n && len < cap; ++i) data[len++] = s[i];
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  // Digits go into tmp lowest first and are copied out reversed: 305 is held as 5, 0, 3. The
  // do-while still gives one digit for zero.
  void put_u64(unsigned long long v) {
    char tmp[24];
    int i = 0;
    do {
      tmp[i++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (i > 0 && len < cap) data[len++] = tmp[--i];
  }
  void put_hex(unsigned long long v) {
    put("0x", 2);
    char tmp[16];
    int i = 0;
    do {
      tmp[i++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    while (i > 0 && len < cap) data[len++] = tmp[--i];
  }
  // A JSON string with quotes; control characters escaped, ill-formed UTF-8 replaced by U+FFFD.
  void put_json(std::string_view s) {
    put("\"", 1);
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        if (c == '"') put("\\\"", 2);
        else if (c == '\\') put("\\\\", 2);
        else if (c == '\n') put("\\n", 2);
        else if (c == '\r') put("\\r", 2);
        else if (c == '\t') put("\\t", 2);
        else if (c < 0x20 || c == 0x7f) {
          char e[6] = {'\\', 'u', '0', '0', "0123456789abcdef"[c >> 4], "0123456789abcdef"[c & 15]};
          put(e, 6);
        } else {
          put(reinterpret_cast<const char*>(&c), 1);
        }
        ++i;
        continue;
      }
      // The lead byte only suggests a length; is_valid decides. A failed guess consumes one byte,
      // so the scan can pick up again at the next well-formed character.
      const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (n > 1 && i + n <= s.size() && utf8::is_valid(s.substr(i, n))) {
        put(s.data() + i, n);
        i += n;
      } else {
        put("\xEF\xBF\xBD", 3);
        ++i;
      }
    }
    put("\"", 1);
  }
};

std::uint64_t realtime_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A clock set before 1970 gives 0, since a negative value would wrap in the unsigned product.
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

void thread_name(Buf& out) {
  // On Linux the main thread's id equals the process id.
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) {
    out.put("main");
    return;
  }
  char comm[17] = {0};
  // A new thread inherits its creator's name, which is why a match with the main thread's name
  // means nobody set one.
  if (prctl(PR_GET_NAME, comm, 0, 0, 0) != 0 || comm[0] == '\0' || std::strncmp(comm, g_main_comm, 16) == 0) {
    out.put("unnamed");
    return;
  }
  out.put(comm, std::strlen(comm));
}

// Builds the whole JSON text on the stack and opens the file only when it is complete, so an
// overlong report leaves no file. Before installation it does nothing, as no directory is known
// yet.
void write_report(std::string_view message, std::string_view location) {
  if (!g_installed.load()) return;
  // The cut may split a character; put_json then turns each leftover byte into U+FFFD, so the text
  // stays valid JSON.
  if (message.size() > kMaxMessage) message = message.substr(0, kMaxMessage);
  // The longest escape makes six bytes of one, so 4000 message bytes need at most 24000; 2048 more
  // are for the other fields.
  char body[kMaxMessage * 6 + 2048];
  Buf b{body, sizeof body};
  b.put("{\"kind\":");
  b.put_json(kReportKind);
  b.put(",\"message\":");
  b.put_json(message);
  b.put(",\"location\":");
  b.put_json(location);
  b.put(",\"thread\":");
  char name_buf[32];
  Buf name{name_buf, sizeof name_buf};
  thread_name(name);
  b.put_json(std::string_view(name.data, name.len));
  b.put(",\"version\":");
  b.put_json(g_version);
  b.put(",\"os\":\"linux\",\"at\":\"epoch:");
  b.put_u64(realtime_ns() / 1'000'000'000ull);
  b.put("\"}");
  // Buf drops excess without a sign, so a completely full buffer has to count as cut.
  if (b.len >= b.cap) return;  // cut short: not a valid report

  char path[sizeof g_dir + 64];
  // One byte is held back for the terminating zero.
  Buf p{path, sizeof path - 1};
  p.put(g_dir, std::strlen(g_dir));
  p.put("/crash-");
  // Nanoseconds in the name keep reports from the same second apart.
  p.put_u64(realtime_ns());
  p.put(".json");
  path[p.len] = '\0';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < b.len) {
    const ssize_t n = ::write(fd, body + done, b.len - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal";
  }
}

void on_signal(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  // After on_terminate() or on_fatal() the abort on that thread arrives with the flag set, and
  // only the hand-over below remains.
  if (!(sig == SIGABRT && t_reported)) {
    char msg[128];
    Buf m{msg, sizeof msg};
    m.put("fatal signal ");
    m.put(signal_name(sig), std::strlen(signal_name(sig)));
    if (sig != SIGABRT && info != nullptr) {
      m.put(" at address ");
      m.put_hex(reinterpret_cast<unsigned long long>(info->si_addr));
    }
    char loc[64];
    Buf l{loc, sizeof loc};
    // Takes the file:line:column shape, with the program counter in place of the file and zeros
    // for the rest; without a context the counter reads 0x0.
    l.put("<pc ");
    unsigned long long pc = 0;
#if defined(__x86_64__)
    if (context != nullptr) pc = static_cast<unsigned long long>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (context != nullptr) pc = static_cast<ucontext_t*>(context)->uc_mcontext.pc;
#endif
    l.put_hex(pc);
    l.put(">:0:0");
    write_report(std::string_view(msg, m.len), std::string_view(loc, l.len));
  }
  t_reported = true;

  // Hand over to what was there before.
  const struct sigaction& prev = g_previous[sig];
  // The flag tells which handler form was installed, so it is tested before either pointer is
  // called.
  if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
    errno = saved_errno;
    prev.sa_sigaction(sig, info, context);
    return;
  }
  // SIG_IGN is a marker, not a callable function; a signal ignored before therefore gets the
  // default action below.
  if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN && prev.sa_handler != nullptr) {
    errno = saved_errno;
    prev.sa_handler(sig);
    return;
  }
  // Default action: restore it and let the signal come again (a fault re-executes, a raised signal is
  // raised again and delivered once this handler returns).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  // abort() gives a negative si_code and needs the raise; a null dereference gives a positive one
  // and faults again by itself.
  if (info == nullptr || info->si_code <= 0) ::raise(sig);  // sent by a process (raise, kill, abort)
  errno = saved_errno;
}

void on_terminate() {
  std::string_view message = "terminate called without an active exception";
  std::string text;  // not in a signal handler here: allocation is fine
  // Empty when terminate was called with no exception in flight; the default message then stands.
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      message = ex.what();
    } catch (const std::string& s) {
      text = s;
      message = text;
    } catch (const char* s) {
      message = s != nullptr ? s : "unknown panic payload";
    } catch (...) {
      message = "unknown panic payload";
    }
  }
  if (!t_reported) write_report(message, "<unknown>:0:0");
  // Set before the abort that follows, so on_signal() does not report the same death again.
  t_reported = true;
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// Records the failure and returns; ending the process is left to the caller.
void on_fatal(std::string_view message, const std::source_location& where) {
  if (!t_reported) {
    char loc[1024];
    Buf l{loc, sizeof loc};
    l.put(std::string_view(where.file_name()));
    l.put(":", 1);
    l.put_u64(where.line());
    l.put(":", 1);
    l.put_u64(where.column());
    write_report(message, std::string_view(loc, l.len));
  }
  t_reported = true;
}

// A stack overflow leaves no room for a handler on the normal stack. SA_ONSTACK moves it to this
// block, which is never freed and easily holds write_report's buffers. The registration applies to
// the calling thread.
void install_alt_stack() {
  static char* stack = new char[256 * 1024];
  stack_t ss{};
  ss.ss_sp = stack;
  ss.ss_size = 256 * 1024;
  ::sigaltstack(&ss, nullptr);
}

}  // namespace

std::filesystem::path crash_dir() { return platform::paths::crashes_dir(); }

void install_panic_hook(std::string version) {
  const std::filesystem::path dir = crash_dir();
  std::error_code ec;
  // Done now because a signal handler cannot do it. An error is not raised; a report whose file
  // cannot be opened is dropped.
  std::filesystem::create_directories(dir, ec);
  const std::string d = dir.string();
  // Copying one byte less than the size keeps the static buffer's last zero as terminator, even
  // for a text that is cut.
  std::strncpy(g_dir, d.c_str(), sizeof g_dir - 1);
  std::strncpy(g_version, version.c_str(), sizeof g_version - 1);
  // A repeated call renews directory and version but stops here; installing twice would store
  // on_signal as its own predecessor and make the hand-over call itself endlessly.
  if (g_installed.exchange(true)) return;

  // Expects to run on the main thread, since the caller's name is what thread_name() later
  // compares with.
  prctl(PR_GET_NAME, g_main_comm, 0, 0, 0);
  install_alt_stack();
  for (int sig : kSignals) {
    struct sigaction sa {};
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, &g_previous[sig]);
  }
  g_previous_terminate = std::set_terminate(on_terminate);
  util::detail::g_fatal_hook.store(on_fatal);
}

// Leaves t_reported alone, so a later crash on this thread can still write its own report.
void write_panic_report(std::string_view message, std::string_view location) { write_report(message, location); }

}  // namespace zembra::crash
