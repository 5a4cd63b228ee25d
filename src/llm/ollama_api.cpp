/*
 * Builds the HTTP requests to the model server and turns its JSON replies into typed values. The
 * request functions hand back the raw reply, and separate parse functions read its body, so a
 * caller checks the status in between. Parsing does not throw on malformed text: bad JSON and
 * wrongly typed members become empty optionals. A pull is the exception to this split, because its
 * reply arrives in pieces and is cut into lines and parsed while the transfer runs. The TCP probe
 * stands apart and uses plain sockets without any HTTP.
 */
#include "llm/ollama_api.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zembra::llm::ollama_api {
namespace http = platform::http;

namespace {

http::Request json_request(std::string method, std::string url, const nlohmann::ordered_json& body,
                           std::chrono::milliseconds timeout) {
  http::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = body.dump();
  req.timeout = timeout;
  return req;
}

// Text is taken only from a JSON string; any other T goes through the unsigned branch, so this
// fits std::string and uint64_t.
template <class T>
std::optional<T> member(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) return it->get<std::string>();
  } else {
    if (it->is_number_unsigned()) return it->get<uint64_t>();
    // Accepts a non-negative number held as a signed integer. Negative numbers and fractions fall
    // through to nullopt.
    if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  }
  return std::nullopt;
}

}  // namespace

Result<http::Response> tags(std::string_view base, std::chrono::milliseconds timeout) {
  http::Request req;
  req.url = std::string(base) + "/api/tags";
  req.timeout = timeout;
  return http::send(req);
}

std::optional<std::vector<ModelEntry>> parse_models(std::string_view tags_body) {
  // With exceptions off, a parse failure gives a discarded value, which is not an object, so the
  // next test covers both cases.
  const auto doc = nlohmann::json::parse(tags_body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto models = doc.find("models");
  if (models == doc.end() || !models->is_array()) return std::nullopt;
  std::vector<ModelEntry> out;
  for (const auto& m : *models) {
    if (!m.is_object()) continue;
    auto name = member<std::string>(m, "name");
    if (!name) continue;
    // The values are matched by position, so their order must stay that of the fields in
    // ModelEntry.
    out.push_back({std::move(*name), member<std::string>(m, "digest"), member<uint64_t>(m, "size"),
                   member<std::string>(m, "modified_at")});
  }
  return out;
}

// "qwen2.5" matches "qwen2.5:3b" but not "qwen2.5-coder:7b", because the character after the
// prefix must be a colon. The size test comes first and keeps that index inside the name. The
// result points into `models` and is valid only while that vector lives unchanged.
const ModelEntry* find_model(const std::vector<ModelEntry>& models, std::string_view model) {
  for (const auto& m : models) {
    const std::string_view name = m.name;
    if (name == model ||
        (name.size() > model.size() && name.starts_with(model) && name[model.size()] == ':')) {
      return &m;
    }
  }
  return nullptr;
}

bool has_model(const std::vector<ModelEntry>& models, std::string_view model) {
  return find_model(models, model) != nullptr;
}

std::string blob_file_name(std::string_view digest) {
  std::string out(digest);
  for (char& c : out)
    if (c == ':') c = '-';
  return out;
}

Result<http::Response> show(std::string_view base, std::string_view model,
                            std::chrono::milliseconds timeout) {
  nlohmann::ordered_json body;
  body["name"] = model;
  return http::send(json_request("POST", std::string(base) + "/api/show", body, timeout));
}

std::optional<std::string> parse_modelfile(std::string_view show_body) {
  const auto doc = nlohmann::json::parse(show_body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  return member<std::string>(doc, "modelfile");
}

std::optional<PullLine> parse_pull_line(std::string_view line) {
  auto doc = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  PullLine out;
  out.status = member<std::string>(doc, "status");
  out.completed = member<uint64_t>(doc, "completed");
  out.total = member<uint64_t>(doc, "total");
  out.error = member<std::string>(doc, "error");
  // Moved last, because the member reads above need the document intact.
  out.raw = std::move(doc);
  return out;
}

Result<http::Response> pull(std::string_view base, std::string_view model, std::chrono::milliseconds timeout,
                            const std::function<bool(const PullLine&)>& on_line,
                            const http::CancelToken* cancel) {
  nlohmann::ordered_json body;
  body["name"] = model;
  body["stream"] = true;
  const auto req = json_request("POST", std::string(base) + "/api/pull", body, timeout);
  // Stays 0 until the head callback sets it, and the chunk callback relies on it to tell progress
  // lines from an error text.
  int status = 0;
  std::string buffer, error_body;
  auto res = http::send_streaming(
      req,
      [&](const http::Response& head) {
        status = head.status;
        return true;
      },
      [&](std::string_view chunk) {
        if (status < 200 || status >= 300) {
          error_body.append(chunk);
          return true;
        }
        buffer.append(chunk);
        size_t start = 0;
        // Chunks can end in the middle of a line. With {"a":1}, a newline and {"b" in the buffer,
        // the newline is at 7, the first line is parsed, start becomes 8 and {"b" waits for the
        // next chunk. Lines that are not JSON objects are skipped and the pull goes on.
        for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
          if (auto line = parse_pull_line(std::string_view(buffer).substr(start, nl - start))) {
            if (on_line && !on_line(*line)) return false;
          }
        }
        // Erased once after the loop, so the views and offsets used inside it stay valid.
        buffer.erase(0, start);
        return true;
      },
      cancel);
  if (!res) return res;
  // The chunk callback has consumed the error text, so it is put back where a caller of a plain
  // request would find it.
  if (!res->ok()) res->body = std::move(error_body);
  return res;
}

Result<http::Response> remove(std::string_view base, std::string_view model,
                              std::chrono::milliseconds timeout) {
  nlohmann::ordered_json body;
  body["name"] = model;
  return http::send(json_request("DELETE", std::string(base) + "/api/delete", body, timeout));
}

bool is_gone(const http::Response& reply) { return reply.ok() || reply.status == 404; }

bool is_listening(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  // Lets the look-up return both IPv4 and IPv6 addresses; the loop tries them in turn until one
  // accepts.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool open = false;
  for (addrinfo* a = found; a != nullptr && !open; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and poll can limit the wait for each address.
    // Close-on-exec keeps the descriptor out of programs this process starts.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      open = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // A result of 0 means the time ran out and -1 an error; both leave `open` false.
      if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // A refused connection also wakes poll, so being ready proves nothing yet. SO_ERROR gives
        // the real outcome, and 0 means connected.
        open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return open;
}

}  // namespace zembra::llm::ollama_api
