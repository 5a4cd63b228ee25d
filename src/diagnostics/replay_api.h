#pragma once
// The Replay API: a small read-only HTTP service on 127.0.0.1 that lets local tools look at how answers
// were produced (the trace store, diagnostics/trace_store.h). One request at a time, on a thread of its
// own; routing looks only at the raw request target, byte for byte, and the method is not looked at.
//
//   GET /health                              {"status":"ok"}                 (no token needed)
//   GET /v1/diagnostics/traces               the 50 newest traces
//   GET /v1/diagnostics/trace/{trace_id}     one trace, or {"error":"trace not found",...}
//   anything else                            {"endpoints":[...],"error":"Not Found"}, status 200
//
// Every target but "/health" needs "Authorization: Bearer {token}": the token is new each run and is
// written, while the API listens, to "replay-api.token" in the runtime folder (mode 0600), where local
// tools read it. A client that is not on 127.x.x.x, or a missing or wrong token, gets 403 "Forbidden".
// A request must arrive within 5 s with its request line and headers in 8 KiB and a body of at most
// 64 KiB (413 otherwise), so that no client can hold the server.
//
//   diagnostics::start_replay_api(pool);   // setup: serves until the program's orderly end
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "util/result.h"

namespace zembra::diagnostics {

inline constexpr const char* kReplayHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultReplayPort = 9876;
inline constexpr const char* kReplayPortSetting = "ZEMBRA_REPLAY_PORT";
inline constexpr const char* kReplayTokenFile = "replay-api.token";
inline constexpr std::size_t kMaxRequestHeadBytes = 8 * 1024;
inline constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024;

struct ReplayApiOptions {
  std::uint16_t port = kDefaultReplayPort;  // 0: any free port (tests)
  std::filesystem::path token_file;         // written while listening, removed at the end
  std::chrono::milliseconds receive_limit{5000};  // for the whole request, from its connection on
};

// The port of ZEMBRA_REPLAY_PORT (1-65535; else, with a warning, 9876) and the token file in the
// runtime folder.
ReplayApiOptions replay_options_from_environment();

// Whether a client's address text may be served: at least four characters, beginning "127.".
bool client_allowed(std::string_view address);

// The reply to a request target that passed the client and token checks (always status 200).
std::string replay_reply_body(const db::DbPool& pool, std::string_view target);

class ReplayApi {
 public:
  // Listens on 127.0.0.1 at the options' port. Error: the system's text ("Address already in use").
  static Result<std::shared_ptr<ReplayApi>> bind(db::DbPool pool, ReplayApiOptions options);
  ~ReplayApi();
  ReplayApi(const ReplayApi&) = delete;
  ReplayApi& operator=(const ReplayApi&) = delete;

  std::uint16_t port() const;
  // Writes the token file, logs that it listens, answers requests until stop(), removes the token file.
  void serve();
  // Ends serve() soon, also when it has not begun yet (a request in progress is cut off). Any thread.
  void stop();

  struct Impl;

 private:
  explicit ReplayApi(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Binds and serves until stopped; a failed bind logs "[diagnostics] Failed to bind 127.0.0.1:{port} —
// {error}" and returns. Blocking.
void serve_replay_api(const db::DbPool& pool, const ReplayApiOptions& options);

// serve_replay_api on a background thread of its own with the environment's options; the program's
// orderly end stops it. Returns at once.
void start_replay_api(const db::DbPool& pool);

}  // namespace zembra::diagnostics
