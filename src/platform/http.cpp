// libcurl behind a small blocking interface: the multi interface drives one easy handle so that a
// cancel token and the time-out-to-headers are checked at least every 50 ms.
#include "platform/http.h"
#include "platform/own_thread.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "platform/background.h"

namespace zembra::platform::http {
namespace {

// These texts double as error kinds: is_timeout(), is_cancelled() and is_connect_error() look for
// them at the start of a message. An error built without its prefix, or with words put before it,
// is no longer recognised.
constexpr std::string_view kTimeout = "timed out";
constexpr std::string_view kRefused = "connection refused";
constexpr std::string_view kConnect = "cannot connect";
constexpr std::string_view kCancelled = "cancelled";

// curl_global_init must run before other libcurl use and is not thread-safe in every build, so
// call_once lets the first transfer do it while others wait.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII header names and schemes compare without regard to case. The casts matter: tolower on a
// negative char is undefined.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The state of one exchange, handed to on_header and on_body as their user pointer, so it must
// stay in place until perform_once returns. The request and callbacks are borrowed and must live
// as long.
struct Transfer {
  const Request* request = nullptr;
  const HeadCallback* on_head = nullptr;
  const ChunkCallback* on_chunk = nullptr;
  bool streaming = false;
  Response response;
  // The status of the head now being read. It reaches response.status only when that head turns
  // out to be the one to report, so a 100 or a followed redirect does not show up there.
  int pending_status = 0;
  bool head_done = false;
  bool stopped = false;  // a callback asked to stop
  bool too_large = false;  // the body passed the request's cap
  // Redirects are followed by us, not by libcurl (requests with an address filter): a redirect's head
  // stops the transfer and its target is kept here.
  bool manual_redirects = false;
  std::string redirect_to{};
  // When the last byte (of a header or the body) came in: the idle limit counts from it.
  std::chrono::steady_clock::time_point last_byte{};
  // Body bytes received since the current window of the minimum rate began.
  std::uint64_t window_bytes = 0;
};

std::optional<std::string> location_of(const Transfer& t) {
  for (const auto& [k, v] : t.response.headers)
    if (iequals(k, "location")) return v;
  return std::nullopt;
}

// A 3xx without a Location, such as a usual 304, counts as a final answer. The answer is right
// only once the whole head has been read, since Location may be its last line.
bool will_follow(const Transfer& t, int status) {
  if (!t.request->follow_redirects || status < 300 || status >= 400) return false;
  return location_of(t).has_value();
}

// Marks the head as final and, when streaming, shows it to the caller. False means the caller
// wants no more, and the libcurl callback must then return 0 to end the transfer.
bool finish_head(Transfer& t) {
  t.head_done = true;
  t.response.status = t.pending_status;
  t.response.reason = std::string(reason_phrase(t.pending_status));
  if (t.streaming && t.on_head != nullptr && *t.on_head && !(*t.on_head)(t.response)) {
    t.stopped = true;
    return false;
  }
  return true;
}

// libcurl calls this once per header line, the status line and the closing blank line included.
// Returning anything but n aborts the transfer with CURLE_WRITE_ERROR; stopped tells perform_once
// that this was intended.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_byte = std::chrono::steady_clock::now();
  std::string_view line = trim(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a 1xx, a redirect, or an authentication round).
    t.response.headers.clear();
    t.head_done = false;
    // From "HTTP/1.1 404 Not Found" the rest is "404 Not Found" and the status 404. A line without
    // a space leaves an empty rest and status 0.
    std::string_view rest = line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    t.pending_status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    return n;
  }
  if (line.empty()) {
    // An interim response is not the answer: head_done stays false, so the limit on waiting for
    // headers keeps running.
    if (t.pending_status / 100 == 1) return n;
    if (will_follow(t, t.pending_status)) {
      // libcurl follows this redirect itself; the head is passed over, so on_head does not see it.
      if (!t.manual_redirects) return n;
      t.response.status = t.pending_status;
      t.redirect_to = *location_of(t);
      t.stopped = true;
      return 0;
    }
    // on_body may also finish a head, and the flag keeps on_head from being called twice for one
    // response.
    if (!t.head_done && !finish_head(t)) return 0;
    return n;
  }
  // Split at the first colon only, so a value such as a time of day keeps its own colons. A line
  // without a colon is dropped.
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos)
    t.response.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  t.last_byte = std::chrono::steady_clock::now();
  t.window_bytes += n;
  // Makes sure on_head comes before the first on_chunk, and that a refusal there keeps the body
  // from being delivered.
  if (!t.head_done && !finish_head(t)) return 0;
  if (t.streaming) {
    if (t.on_chunk != nullptr && *t.on_chunk && !(*t.on_chunk)(std::string_view(data, n))) {
      t.stopped = true;
      return 0;
    }
  } else {
    // Checked before appending, so the kept body never passes the cap; 0 means no cap. With a cap
    // of 100 and 90 bytes held, 10 more are taken and 11 are refused. Streamed bodies are not held
    // to it.
    const std::uint64_t cap = t.request->max_body_bytes;
    if (cap != 0 && t.response.body.size() + n > cap) {
      t.too_large = true;
      return 0;
    }
    t.response.body.append(data, n);
  }
  return n;
}

// Turns a libcurl code into a message whose opening words the is_ functions below can recognise.
// The detail from the error buffer is preferred, as it is more exact than the general text for the
// code.
std::unexpected<Error> error_for(CURLcode code, const char* detail) {
  std::string d = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return fail(std::string(kTimeout) + ": " + d);
    case CURLE_COULDNT_CONNECT:
      // libcurl has one code for each failed connection, so a refusal can be told apart only by
      // the word in its detail.
      if (d.find("refused") != std::string::npos) return fail(std::string(kRefused) + ": " + d);
      return fail(std::string(kConnect) + ": " + d);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fail(std::string(kConnect) + ": " + d);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return fail("TLS error: " + d);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fail("invalid request: " + d);
    default:
      return fail("transport error: " + d);
  }
}

// Lets only http and https through, before a transfer is created. The handle and the scheme string
// belong to this function and are freed at the end, after the message has copied the scheme.
Result<void> check_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail("transport error: out of memory");
  Result<void> out;
  // With no flags, libcurl already refuses a URL without a scheme or with one it does not support;
  // the scheme test below stops those it does support, such as ftp.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    out = fail("invalid request: malformed URL");
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
      out = fail("invalid request: URL without a scheme");
    } else if (!iequals(scheme, "http") && !iequals(scheme, "https")) {
      out = fail(std::string("invalid request: unsupported URL scheme \"") + scheme + "\" (only http and https)");
    }
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  return out;
}

// Loopback never goes through a proxy, whatever the environment says.
std::string no_proxy_list() {
  // Setting CURLOPT_NOPROXY makes libcurl ignore the environment's list, so that list is added
  // here. The lower-case variable wins, and an empty one is passed over.
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"})
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list += ',';
      list += v;
      break;
    }
  return list;
}

// One exchange with libcurl. `resolve` (when not empty) pins the host to the addresses already checked.
Result<Response> perform_once(const Request& request, Transfer& t, const CancelToken* cancel,
                              const std::string& resolve) {
  // Refuses bad input first, then sets up the handle, drives it until it ends or a limit is hit,
  // frees everything and only then picks the result. Every early return after curl_easy_init has
  // to free the handle and the header list itself.
  global_init();
  if (auto ok = check_url(request.url); !ok) return std::unexpected(ok.error());
  // The method goes into the request line as it is, where a space or line break would start
  // another part of the request.
  if (request.method.empty() || request.method.find_first_of(" \r\n") != std::string::npos)
    return fail("invalid request: bad method");
  if (cancel != nullptr && cancel->cancelled()) return fail(std::string(kCancelled));
  if (platform::stopping()) return fail(std::string(kCancelled) + ": the program is ending");

  CURL* e = curl_easy_init();
  if (e == nullptr) return fail("transport error: cannot create a transfer");
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  bool has_content_type = false;
  for (const auto& [k, v] : request.headers) {
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      curl_easy_cleanup(e);
      curl_slist_free_all(headers);
      return fail("invalid request: header with a line break or colon in its name");
    }
    if (iequals(k, "content-type")) has_content_type = true;
    // libcurl reads "Name:" as an order to leave the header out; "Name;" is its form for sending
    // one with an empty value.
    headers = curl_slist_append(headers, v.empty() ? (k + ";").c_str() : (k + ": " + v).c_str());
  }
  // An empty Expect stops libcurl from asking for a 100 Continue and waiting for it before it
  // sends a larger body.
  headers = curl_slist_append(headers, "Expect:");
  // With POSTFIELDS set, libcurl would add a form content type by itself; this keeps it out when
  // the caller named none.
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  const std::string no_proxy = no_proxy_list();

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its time limits, which would not be sound in a program
  // with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  // Only one side may follow redirects: with manual_redirects on_header stops at the redirect, and
  // libcurl must not go on to a host that was not checked.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects && !t.manual_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_slist* pinned = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  if (pinned != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, pinned);
  // A limit of zero is not passed on and leaves libcurl's default: none for the whole transfer,
  // its own for connecting.
  if (request.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    // POSTFIELDS alone makes the request a POST, so other methods, a GET with a body included,
    // need their name set. A GET without a body needs nothing, as it is the default.
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // libcurl keeps this pointer and does not copy the body, so the request must stay unchanged
    // until the transfer ends. The explicit size lets the body hold NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  CURLM* m = curl_multi_init();
  curl_multi_add_handle(m, e);
  const auto start = std::chrono::steady_clock::now();
  // Counting from the start makes the idle limit cover the silence before the first byte too.
  t.last_byte = start;
  auto window_start = start;
  t.window_bytes = 0;
  // Set when the loop gives up by itself. It then takes precedence over whatever libcurl would
  // report.
  std::optional<std::unexpected<Error>> early;
  int running = 1;
  for (;;) {
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      early = fail("transport error: transfer failed");
      break;
    }
    if (running == 0) break;
    if (cancel != nullptr && cancel->cancelled()) {
      early = fail(std::string(kCancelled));
      break;
    }
    if (platform::stopping()) {
      // The program is ending: no transfer holds its end up.
      early = fail(std::string(kCancelled) + ": the program is ending");
      break;
    }
    // A redirect that libcurl follows leaves head_done false, so this limit covers the whole chain
    // up to the final head.
    if (request.headers_timeout.count() > 0 && !t.head_done &&
        std::chrono::steady_clock::now() - start >= request.headers_timeout) {
      early = fail(std::string(kTimeout) + ": no response headers within " +
                   std::to_string(request.headers_timeout.count()) + " ms");
      break;
    }
    if (request.idle_timeout.count() > 0 && std::chrono::steady_clock::now() - t.last_byte >= request.idle_timeout) {
      early = fail(std::string(kTimeout) + ": nothing received for " + std::to_string(request.idle_timeout.count()) +
                   " ms");
      break;
    }
    if (request.min_bytes_per_second > 0 && request.min_rate_window.count() > 0 && !t.head_done) {
      window_start = std::chrono::steady_clock::now();  // the windows begin with the body
      t.window_bytes = 0;
    } else if (request.min_bytes_per_second > 0 && request.min_rate_window.count() > 0 &&
               std::chrono::steady_clock::now() - window_start >= request.min_rate_window) {
      // The window is in milliseconds, hence the division: 1000 bytes/s over a window of 5000 ms
      // wants 5000 bytes, and 4999 end the transfer. Each full window is judged alone, so an
      // earlier fast one does not make up for a slow one.
      const std::uint64_t wanted =
          request.min_bytes_per_second * static_cast<std::uint64_t>(request.min_rate_window.count()) / 1000;
      if (t.window_bytes < wanted) {
        early = fail(std::string(kTimeout) + ": less than " + std::to_string(request.min_bytes_per_second) +
                     " bytes/s for " + std::to_string(request.min_rate_window.count()) + " ms");
        break;
      }
      window_start = std::chrono::steady_clock::now();
      t.window_bytes = 0;
    }
    // Waits on libcurl's own sockets and returns sooner when one is ready; the 50 ms bound is what
    // brings the checks above round again on a silent connection.
    curl_multi_poll(m, nullptr, 0, 50, nullptr);
  }
  CURLcode code = CURLE_OK;
  if (!early) {
    int left = 0;
    // The transfer's result comes only through this message, which must be read before the handle
    // is removed, as that invalidates it.
    while (CURLMsg* msg = curl_multi_info_read(m, &left))
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  }
  curl_multi_remove_handle(m, e);
  curl_multi_cleanup(m);
  curl_easy_cleanup(e);
  // libcurl does not copy these lists, so they are freed only after the handle that uses them.
  curl_slist_free_all(headers);
  curl_slist_free_all(pinned);

  if (early) return *early;
  // Tested before the code, since on_body's refusal also shows up as CURLE_WRITE_ERROR and would
  // read as a transport error.
  if (t.too_large) return fail("response too large: more than " + std::to_string(request.max_body_bytes) + " bytes");
  // A stop asked for by a callback, or made at a redirect to be followed by perform(), is a
  // success and returns what was received.
  if (code != CURLE_OK && !(t.stopped && code == CURLE_WRITE_ERROR)) return error_for(code, errbuf);
  // Reached for a redirect stopped in on_header, for instance, whose head was never finished.
  if (!t.head_done) {
    if (t.pending_status == 0) return fail("transport error: no HTTP response");
    t.response.status = t.pending_status;
    t.response.reason = std::string(reason_phrase(t.pending_status));
  }
  return std::move(t.response);
}

// The parts of a URL that the address check needs.
struct Target {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;
};

// Gives the host and port in the form that checked_resolve_entry needs. The port is filled in from
// the scheme when the URL has none, so https gives 443, because a resolve entry must name one.
Result<Target> target_of(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail("transport error: out of memory");
  Result<Target> out = fail("invalid request: malformed URL");
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    std::string h = host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    // inet_pton does not read a zone id, so it is cut off before the host is checked.
    if (auto zone = h.find('%'); zone != std::string::npos) h.resize(zone);
    out = Target{h, port};
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// Every address the URL's host stands for (the host itself when it is numeric), each asked of the filter
// before anything is sent: one refused address refuses the request. The reply pins the host to these
// addresses (libcurl's resolve entry), so a second look-up cannot lead elsewhere; a proxy, when one is
// configured, is reached as usual, and only for a host whose every address was allowed.
Result<std::string> checked_resolve_entry(const std::string& url,
                                          const std::function<bool(const std::string&)>& allow) {
  auto target = target_of(url);
  if (!target) return std::unexpected(target.error());
  const auto refused = [] { return fail(std::string(kConnect) + ": address refused"); };
  // Large enough for either family; only the return value of inet_pton counts. Other spellings of
  // an IPv4 address go on to getaddrinfo, and the filter is asked about the result.
  in6_addr numeric{};
  if (inet_pton(AF_INET, target->host.c_str(), &numeric) == 1 || inet_pton(AF_INET6, target->host.c_str(), &numeric) == 1) {
    if (!allow(target->host)) return refused();
    // An empty entry means nothing to pin: a numeric host needs no look-up.
    return std::string();
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or getaddrinfo would list each address once for every type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(target->host.c_str(), nullptr, &hints, &found); rc != 0 || found == nullptr)
    return fail(std::string(kConnect) + ": cannot resolve " + target->host + ": " + gai_strerror(rc));
  std::vector<std::string> addresses;
  bool all_allowed = true;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (raw == nullptr || inet_ntop(a->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (!allow(text)) all_allowed = false;
    const std::string entry = a->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
    if (std::find(addresses.begin(), addresses.end(), entry) == addresses.end()) addresses.push_back(entry);
  }
  ::freeaddrinfo(found);
  // An answer without a usable address is refused too, as nothing in it was checked.
  if (!all_allowed || addresses.empty()) return refused();
  // The form is host:port:address,address, with IPv6 addresses in brackets, for example
  // name:443:A,[B].
  std::string entry = target->host + ":" + target->port + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) entry += (i == 0 ? "" : ",") + addresses[i];
  return entry;
}

// The absolute form of a redirect's Location against the URL it came from.
Result<std::string> redirect_target(const std::string& from, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail("transport error: out of memory");
  Result<std::string> out = fail("invalid request: malformed redirect location");
  char* url = nullptr;
  // Setting a second URL on the same handle resolves it against the first: from /a/b, the location
  // c gives /a/c. Unsupported schemes are let through here and refused by check_url at the next
  // hop.
  if (curl_url_set(u, CURLUPART_URL, from.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &url, 0) == CURLUE_OK)
    out = std::string(url);
  curl_free(url);
  curl_url_cleanup(u);
  return out;
}

// A request with an address filter follows its redirects here, checking each hop's host before it is
// reached (at most 10, as libcurl would); any other request is one exchange.
Result<Response> perform(const Request& request, Transfer& t, const CancelToken* cancel) {
  if (!request.allow_address) return perform_once(request, t, cancel, {});
  // A copy, because a redirect changes the URL and perhaps the method and body, while the caller's
  // request stays as it was.
  Request hop = request;
  for (int redirects = 0;; ++redirects) {
    if (auto ok = check_url(hop.url); !ok) return std::unexpected(ok.error());
    auto resolve = checked_resolve_entry(hop.url, request.allow_address);
    if (!resolve) return std::unexpected(resolve.error());
    // A fresh state for each hop, so that no header, flag or redirect target carries over from the
    // one before. The time limits start anew with it.
    Transfer ht;
    ht.request = &hop;
    ht.on_head = t.on_head;
    ht.on_chunk = t.on_chunk;
    ht.streaming = t.streaming;
    ht.manual_redirects = true;
    auto r = perform_once(hop, ht, cancel, *resolve);
    // Without a redirect target this is the final response, also when the request asks not to
    // follow redirects.
    if (!r || ht.redirect_to.empty()) return r;
    // Ten redirects have been followed by now, so the eleventh fails: at most 11 requests are
    // sent.
    if (redirects == 10) return fail("transport error: Maximum (10) redirects followed");
    auto next = redirect_target(hop.url, ht.redirect_to);
    if (!next) return std::unexpected(next.error());
    const int status = ht.response.status;
    // 303 turns the request into a GET, as do 301 and 302 for a POST. Other cases, such as 307 and
    // 308, repeat the method and body.
    if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.clear();
    }
    hop.url = std::move(*next);
  }
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Blocks until the body is complete. An HTTP error status such as 404 is still a Response; an
// Error means that the exchange itself failed.
Result<Response> send(const Request& request, const CancelToken* cancel) {
  Transfer t;
  t.request = &request;
  return perform(request, t, cancel);
}

// The body goes to on_chunk piece by piece and response.body stays empty. When a callback returns
// false the transfer ends early, yet the result is a Response and not an Error.
Result<Response> send_streaming(const Request& request, const HeadCallback& on_head, const ChunkCallback& on_chunk,
                                 const CancelToken* cancel) {
  Transfer t;
  t.request = &request;
  t.streaming = true;
  t.on_head = &on_head;
  t.on_chunk = &on_chunk;
  return perform(request, t, cancel);
}

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Three bytes out for each byte in is the worst case, so the string does not grow again.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high half of the byte comes first: & is 0x26 and becomes %26. Characters beyond ASCII
      // are encoded byte by byte, so é in UTF-8 gives %C3%A9.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The phrase comes from this table and not from the server, as HTTP/2 sends none. An unlisted
// status gives an empty text, which status_text() replaces.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // curl_getdate needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(text);
  const time_t t = curl_getdate(copy.c_str(), nullptr);
  // curl_getdate reports failure as -1, so dates before 1970 also give nullopt.
  if (t < 0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::string status_text(int status) {
  std::string_view r = reason_phrase(status);
  return std::to_string(status) + " " + (r.empty() ? std::string("<unknown status code>") : std::string(r));
}

bool is_timeout(const Error& e) { return std::string_view(e.message).starts_with(kTimeout); }
bool is_cancelled(const Error& e) { return std::string_view(e.message).starts_with(kCancelled); }
// Also true when the name could not be resolved or the address filter refused, since both messages
// begin with kConnect.
bool is_connect_error(const Error& e) {
  return std::string_view(e.message).starts_with(kRefused) || std::string_view(e.message).starts_with(kConnect);
}

}  // namespace zembra::platform::http

namespace zembra::platform::own_thread {
// Every caller shares this one counter; it is created on the first call, which is thread-safe for
// a local static.
std::atomic<int>& in_flight_counter() {
  static std::atomic<int> n{0};
  return n;
}
}  // namespace zembra::platform::own_thread
