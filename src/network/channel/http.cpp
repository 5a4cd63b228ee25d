/*
 * Performs one HTTP/1.1 request over an authenticated channel and collects the reply within size
 * and time limits. The request is written as one text, then the head is read up to its blank line,
 * and the bytes read beyond it start the body, whose end is found by chunks, by length or by the
 * close of the connection. The status goes into the caller's reply before the body is read, so
 * problems with the body are recorded beside a valid status, while failures before that point
 * become errors. Each request uses a connection of its own.
 */
#include "network/channel/http.h"


#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

namespace zembra::network::channel {
namespace {

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

std::string host_header(const BaseUrl& to) {
  // The host is stored without brackets, so an IPv6 address gets them back here.
  return to.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", to.host, to.port)
                                                : fmt::format("{}:{}", to.host, to.port);
}

// "HTTP/1.1 204 No Content" -> 204.
std::optional<int> status_of(std::string_view head) {
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  if (!line.starts_with("HTTP/1.")) return std::nullopt;
  const auto sp = line.find(' ');
  // Three digits must fit after the space: in "HTTP/1.1 204" the space is at 8 and the length is
  // 12, just enough.
  if (sp == std::string_view::npos || line.size() < sp + 4) return std::nullopt;
  int status = 0;
  const char* first = line.data() + sp + 1;
  auto [ptr, ec] = std::from_chars(first, first + 3, status);
  // The end pointer rejects a number that stops early, as in "20x", and the range rejects signed
  // ones such as "-12".
  if (ec != std::errc() || ptr != first + 3 || status < 100 || status > 999) return std::nullopt;
  return status;
}

// Whether `a` and `b` are the same text when ASCII case is ignored.
bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of header `name` (case-insensitive) in a reply head, the first one; nullopt when absent.
std::optional<std::string_view> header_of(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the status line. The result is a view into `head` and
  // lasts only as long as that text.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t begin = pos + 2;
    const std::size_t end = head.find("\r\n", begin);
    const std::string_view line = head.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && ascii_iequal(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return value;
    }
    pos = end;
  }
  return std::nullopt;
}

bool ends_with_chunked(std::string_view coding) {
  while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
  constexpr std::string_view kChunked = "chunked";
  // The size is checked first, since the subtraction would wrap for a shorter value. "gzip,
  // chunked" passes as well: only the final coding is looked at.
  return coding.size() >= kChunked.size() && ascii_iequal(coding.substr(coding.size() - kChunked.size()), kChunked);
}

// A chunked body, decoded as its bytes arrive.
class Dechunker {
 public:
  // Appends what `in` decodes to to `body`; an error text for a malformed stream or a body past `max`
  // (then "too large").
  std::optional<std::string> feed(std::string_view in, std::string& body, std::size_t max) {
    // "4\r\nabcd\r\n0\r\n\r\n" passes through Size (4), Data (abcd), DataEnd (empty line), Size
    // (0) and Trailer (empty line) to Done. The state lives in members, so the input may be split
    // at any byte. Whatever follows Done is ignored.
    while (!in.empty() && state_ != State::Done) {
      if (state_ == State::Data) {
        // The minimum is taken in 64 bits, before narrowing, so a huge announced chunk cannot be
        // cut down to a wrong small number.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
        // Each append is checked first, so the body never exceeds `max` and this subtraction
        // cannot wrap. The text is compared in read_body and must stay the same there.
        if (take > max - body.size()) return std::string("too large");
        body.append(in.substr(0, take));
        in.remove_prefix(take);
        left_ -= take;
        if (left_ == 0) state_ = State::DataEnd;
        continue;
      }
      const std::size_t nl = in.find('\n');
      const std::string_view part = in.substr(0, nl);
      // The limit counts the part kept from earlier calls too, so a line that never ends cannot
      // grow without bound.
      if (line_.size() + part.size() > kMaxLine) return std::string("chunk line too long");
      line_.append(part);
      // No line end yet: the part stays in line_ and the next call continues it.
      if (nl == std::string_view::npos) return std::nullopt;
      in.remove_prefix(nl + 1);
      // A bare "\n" is accepted as a line end as well.
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      std::string line = std::move(line_);
      // A moved-from string has no specified content, so it is emptied explicitly before the next
      // line is gathered.
      line_.clear();
      if (auto e = end_of_line(line)) return e;
    }
    return std::nullopt;
  }
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, Data, DataEnd, Trailer, Done };
  static constexpr std::size_t kMaxLine = 4096;

  std::optional<std::string> end_of_line(std::string_view line) {
    switch (state_) {
      case State::Size: {
        // A chunk extension after ';' is cut off, so "1a;x=y" gives 26 bytes.
        const std::string_view digits = line.substr(0, line.find(';'));
        std::uint64_t size = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), size, 16);
        // Fifteen hexadecimal digits are 60 bits and always fit the 64-bit size. Checking the end
        // pointer refuses trailing text, spaces included.
        if (digits.empty() || digits.size() > 15 || ec != std::errc() || ptr != digits.data() + digits.size())
          return std::string("bad chunk size");
        left_ = size;
        // Size 0 marks the last chunk, after which only trailer lines and the closing empty line
        // follow.
        state_ = size == 0 ? State::Trailer : State::Data;
        return std::nullopt;
      }
      case State::DataEnd:
        if (!line.empty()) return std::string("bad chunk end");
        state_ = State::Size;
        return std::nullopt;
      case State::Trailer:
        // Trailer fields are read and dropped; only the empty line ends the stream.
        if (line.empty()) state_ = State::Done;
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  State state_ = State::Size;
  std::string line_;
  std::uint64_t left_ = 0;
};

// Reads the body of a 2xx reply into `out` (up to `max`); `first` holds the bytes that came with the head.
asio::awaitable<void> read_body(Stream& stream, std::string_view head, std::string first, std::size_t max, HttpReply& out) {
  enum class Framing { Length, Chunked, Close } framing = Framing::Close;
  std::uint64_t length = 0;
  // Transfer-Encoding is looked at first and wins over a Content-Length. With neither header the
  // body runs until the connection closes.
  if (auto coding = header_of(head, "transfer-encoding")) {
    if (!ends_with_chunked(*coding)) {
      out.body_error = "unsupported transfer encoding";
      co_return;
    }
    framing = Framing::Chunked;
  } else if (auto value = header_of(head, "content-length")) {
    auto [ptr, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    // The whole value has to be digits: a sign, a list such as "5, 5" or a number too large for 64
    // bits is refused.
    if (value->empty() || ec != std::errc() || ptr != value->data() + value->size()) {
      out.body_error = "bad Content-Length";
      co_return;
    }
    framing = Framing::Length;
    // An announced length beyond the limit is refused before any more of the body is read.
    if (length > max) {
      out.too_large = true;
      co_return;
    }
  }
  Dechunker dechunker;
  // Takes `bytes` in; false once the body is complete or cannot be.
  auto take = [&](std::string_view bytes) -> bool {
    switch (framing) {
      case Framing::Length: {
        // The body never grows past `length`, so this cannot wrap; bytes beyond the announced
        // length are dropped.
        const std::size_t room = static_cast<std::size_t>(length) - out.body.size();
        out.body.append(bytes.substr(0, room));
        return out.body.size() < length;
      }
      case Framing::Chunked:
        if (auto e = dechunker.feed(bytes, out.body, max)) {
          if (*e == "too large")
            out.too_large = true;
          else
            out.body_error = *e;
          return false;
        }
        return !dechunker.done();
      case Framing::Close:
        if (bytes.size() > max - out.body.size()) {
          out.too_large = true;
          return false;
        }
        out.body.append(bytes);
        return true;
    }
    return false;
  };
  // A body of length 0 is complete without a read. In the other cases the bytes that came with the
  // head are taken first, and they may already finish the body.
  bool more = (framing != Framing::Length || length > 0) && take(first);
  std::array<char, 16384> buf{};
  while (more) {
    auto read_op = stream.async_read_some(asio::buffer(buf), kTuple);
    auto [ec, n] = co_await std::move(read_op);
    // Received bytes are used before the error is looked at, so a body that they complete counts
    // as a success.
    if (n > 0) more = take(std::string_view(buf.data(), n));
    if (!more) break;
    if (ec) {
      if (ec == asio::error::eof && framing == Framing::Close) break;  // the close ends this body
      out.body_error = ec == asio::error::eof ? std::string("connection closed before the end of the body") : ec.message();
      break;
    }
  }
  // A partial or oversized body is never handed out, and its memory is released.
  if (out.too_large || !out.body_error.empty()) {
    out.body.clear();
    out.body.shrink_to_fit();
  }
}

// Whether what came so far can still be the start of a status line.
bool may_be_http(std::string_view head) {
  constexpr std::string_view kStart = "HTTP/1.";
  // Only the part received so far is compared: "HT" may still become a status line, "SSH" cannot.
  // An empty head passes too.
  const std::size_t n = std::min(head.size(), kStart.size());
  return head.substr(0, n) == kStart.substr(0, n);
}

// Sends `text` and reads the reply into `out` (its status as soon as the head is read, so that a caller
// whose deadline ends during the body still knows it).
asio::awaitable<Result<void>> send_and_read(Stream& stream, std::string text, const HttpRequest& request, HttpReply& out) {
  auto write_op = asio::async_write(stream, asio::buffer(text), kTuple);
  if (auto [ec, n] = co_await std::move(write_op); ec) co_return fail(fmt::format("send request: {}", ec.message()));
  const std::size_t max_head = request.max_reply_head;
  std::string head;
  std::array<char, 4096> buf{};
  std::size_t head_end = std::string::npos;
  // The whole head is searched each time, so a blank line split between two reads is still found.
  while ((head_end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() >= max_head) co_return fail("reply head too large");
    // Keeps the head within its limit: at 5000 bytes the first read may bring 4096 and the next at
    // most 904. Body bytes that arrive along with the head count as well.
    const std::size_t room = std::min(buf.size(), max_head - head.size());
    auto read_op = stream.async_read_some(asio::buffer(buf.data(), room), kTuple);
    auto [ec, n] = co_await std::move(read_op);
    head.append(buf.data(), n);
    // A peer that speaks something else is turned away at its first wrong byte instead of at the
    // deadline.
    if (!may_be_http(head)) co_return fail("reply is not HTTP");
    if (ec) {
      // head_end stays npos on this way out, which is how the code below knows that the head is
      // incomplete.
      if (head.find("\r\n") != std::string::npos) break;  // the status line arrived before the end
      co_return fail(fmt::format("read reply: {}", ec == asio::error::eof ? "early eof" : ec.message()));
    }
  }
  const auto status = status_of(head);
  if (!status) co_return fail("reply is not HTTP");
  out.status = *status;
  // With max_body 0 the caller wants only the status, and the body of a reply that is not ok() is
  // not read either.
  if (request.max_body == 0 || !out.ok()) co_return Result<void>{};
  if (head_end == std::string::npos) {  // closed within the head
    out.body_error = "connection closed before the end of the head";
    co_return Result<void>{};
  }
  // `first` is copied before the head is cut. The +4 skips the blank line, while the +2 keeps the
  // line end of the last header.
  std::string first = head.substr(head_end + 4);
  head.resize(head_end + 2);
  co_await read_body(stream, head, std::move(first), request.max_body, out);
  co_return Result<void>{};
}

}  // namespace

std::optional<BaseUrl> parse_base_url(std::string_view url) {
  if (!url.starts_with("http://")) return std::nullopt;
  url.remove_prefix(7);
  BaseUrl out;
  // Trailing slashes go, so that the request path can be appended directly: "/api//" becomes
  // "/api" and a lone "/" becomes empty.
  if (const auto slash = url.find('/'); slash != std::string_view::npos) {
    std::string_view prefix = url.substr(slash);
    url = url.substr(0, slash);
    while (prefix.ends_with('/')) prefix.remove_suffix(1);
    out.prefix = std::string(prefix);
  }
  std::string_view port;
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Inside brackets colons belong to the address: "[::1]:8080" gives host "::1" and port text
    // "8080".
    out.host = std::string(url.substr(1, close - 1));
    const std::string_view rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const auto colon = url.rfind(':');
    // Without a colon, rfind returns npos and the substr yields the whole text as the host.
    out.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) port = url.substr(colon + 1);
  }
  if (out.host.empty()) return std::nullopt;
  // When the port is absent or empty, as in "host:", the port that BaseUrl starts with stays.
  if (!port.empty()) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(value);
  }
  return out;
}

asio::awaitable<Result<HttpReply>> http_request(Credentials credentials, BaseUrl to, HttpRequest request) {
  // One deadline for everything: the connect and the handshake get what is left of it, then the request
  // and the reply.
  const auto start = std::chrono::steady_clock::now();
  const auto limit = request.deadline;
  auto connect_op = connect(to.host, to.port, std::move(credentials), {.connect_limit = limit, .handshake_limit = limit});
  auto stream = co_await std::move(connect_op);
  // Passed on unchanged, so callers can still use is_handshake_failure on it.
  if (!stream) co_return std::unexpected(stream.error());
  std::string text = fmt::format("{} {}{} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", request.method, to.prefix,
                                 request.path, host_header(to));
  // A POST without a body still sends "Content-Length: 0", which tells the server not to wait for
  // one.
  if (!request.body.empty() || request.method == "POST")
    text += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n",
                        request.content_type.empty() ? "application/octet-stream" : request.content_type,
                        request.body.size());
  text += "\r\n";
  text += request.body;
  const auto used = std::chrono::steady_clock::now() - start;
  // With a deadline of 5000 ms and 1200 ms used, 3800 ms remain for the exchange. If nothing is
  // left this is zero, not negative, and the timer fires at once.
  const auto left = used < limit ? limit - used : std::chrono::steady_clock::duration::zero();
  // Lives in this frame because send_and_read fills it by reference, and its status is needed even
  // when the exchange is cut off.
  HttpReply reply;
  auto exchange_op = send_and_read(**stream, std::move(text), request, reply);
  auto limited = within(**stream, std::move(exchange_op), left);
  auto done = co_await std::move(limited);
  if (!done) {
    // Status 0 means that no complete head was processed, so there is nothing to return but an
    // error.
    if (reply.status == 0) co_return fail(fmt::format("no reply within {} ms", limit.count()));
    // The deadline ended during the body: the status stands, the body does not.
    if (request.max_body > 0 && reply.ok() && !reply.too_large) {
      reply.body.clear();
      reply.body.shrink_to_fit();
      // Replaces the error that closing the stream caused in read_body, so the caller sees the
      // deadline as the reason. A reply already marked too_large keeps that mark instead.
      reply.body_error = fmt::format("the body did not arrive within {} ms", limit.count());
    }
    // within has waited for the exchange to end even though time ran out, so nothing writes to
    // reply any more.
    co_return reply;
  }
  if (!*done) co_return std::unexpected(done->error());
  // The reply is complete by now, so saying goodbye gets only a short limit.
  auto bye = (*stream)->shutdown(std::chrono::milliseconds(200));
  co_await std::move(bye);
  co_return reply;
}

// Runs the coroutine on an io_context of its own, on the calling thread, and blocks until it has
// finished. It should not be called from a thread that has other asynchronous work to serve.
Result<HttpReply> http_request_blocking(const Credentials& credentials, const BaseUrl& to, const HttpRequest& request) {
  asio::io_context io;
  std::optional<Result<HttpReply>> out;
  asio::co_spawn(io, http_request(credentials, to, request),
                 [&out](std::exception_ptr e, Result<HttpReply> r) {
                   // An exception that escapes the coroutine becomes an ordinary error here and
                   // does not reach the caller.
                   if (e) {
                     out = fail("request failed");
                   } else {
                     out = std::move(r);
                   }
                 });
  io.run();
  // `out` stays empty only if run() returned without the completion handler having been called.
  return out ? std::move(*out) : fail("request failed");
}

}  // namespace zembra::network::channel
