// The Replay API of the real headless program: an inventory question asked through the bridge with the
// event stream open, then its trace read back over the API with the token the program wrote, checked
// against the thought-trace events the window received and the answer the bridge returned.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "diagnostics/replay_api.h"
#include "platform/http.h"
#include "support/desktop_program.h"
#include "support/event_stream.h"
#include "util/blake3.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace http = zembra::platform::http;

namespace fs = std::filesystem;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(ReplayApiProgram, ServesTheTraceOfAChatAsTheWindowSawIt) {
  zembra::test::Program program;
  zembra::test::BridgeClient b(program, 30s);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  zembra::test::EventStream events(b.base, b.token);
  ASSERT_TRUE(events.wait_connected(10s));
  ASSERT_EQ(b.call("identity_set_pin", {{"pin", "2468"}}, 20s).first, 200);

  const std::string session = "replay-e2e";
  auto [status, reply] = b.call("submit_query", {{"text", "how many files are in my vault?"}, {"sessionId", session}}, 120s);
  ASSERT_EQ(status, 200) << reply;
  const std::string answer = json::parse(reply.get<std::string>())["response"];

  const std::string api = "http://127.0.0.1:" + std::to_string(program.ports.replay);
  auto get = [&](const std::string& target, std::optional<std::string> token, const char* method = "GET") {
    http::Request req;
    req.method = method;
    req.url = api + target;
    if (token) req.headers = {{"Authorization", "Bearer " + *token}};
    req.timeout = 10s;
    auto r = http::send(req);
    EXPECT_TRUE(r) << target << ": " << (r ? "" : r.error().message);
    return r ? *r : http::Response{};
  };

  // Without a token only /health answers.
  auto health = get("/health", std::nullopt);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(get("/health", std::nullopt, "POST").body, R"({"status":"ok"})");
  auto refused = get("/v1/diagnostics/traces", std::nullopt);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "Forbidden");

  std::string token;
  std::ifstream(program.home / "run" / zembra::diagnostics::kReplayTokenFile) >> token;
  ASSERT_EQ(token.size(), 64u);

  // The chat's trace, completed once its spawned completion has run.
  json trace;
  ASSERT_TRUE(zembra::test::eventually([&] {
    json list = json::parse(get("/v1/diagnostics/traces", token).body, nullptr, false);
    if (!list.is_array()) return false;
    for (const auto& t : list)
      if (t["session_id"] == session) trace = t;
    return trace.is_object() && trace["status"] == "COMPLETED";
  }, 30s, 200ms)) << trace;
  EXPECT_FALSE(trace["intent"].get<std::string>().empty());
  EXPECT_FALSE(trace["model_id"].get<std::string>().empty());

  // Its hops are the thought-trace events, in order; its audit rows the question and the answer.
  std::vector<json> seen;
  for (const auto& e : events.events())
    if (e.name == "thought-trace") seen.push_back(e.data);
  ASSERT_FALSE(seen.empty());
  json detail;
  ASSERT_TRUE(zembra::test::eventually([&] {
    detail = json::parse(get("/v1/diagnostics/trace/" + trace["trace_id"].get<std::string>(), token).body);
    return detail["hops"].size() == seen.size() && detail["audit"].size() == 2;
  }, 30s, 200ms)) << detail.dump(2);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(detail["hops"][i]["hop_seq"], i);
    EXPECT_EQ(detail["hops"][i]["payload"], seen[i]) << i;
  }
  EXPECT_EQ(detail["audit"][0]["role"], "user");
  EXPECT_EQ(detail["audit"][1]["role"], "assistant");
  EXPECT_EQ(detail["audit"][1]["content_hash"], zembra::util::blake3_hex(answer));
  EXPECT_EQ(detail["trace"]["session_id"], session);

  // A made-up id: the compact not-found object echoing it.
  EXPECT_EQ(get("/v1/diagnostics/trace/no-such-trace", token).body,
            R"({"error":"trace not found","trace_id":"no-such-trace"})");

  // The orderly end removes the token file.
  program.child->stop(10s);
  EXPECT_FALSE(std::filesystem::exists(program.home / "run" / zembra::diagnostics::kReplayTokenFile));
}

// A port already taken: one warning, and the program starts and answers all the same.
TEST(ReplayApiProgram, APortAlreadyTakenLeavesTheProgramRunning) {
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 4), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  zembra::test::Program program({.ports = {.replay = port}});
  zembra::test::BridgeClient b(program, 30s);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  EXPECT_EQ(b.ok("identity_has_pin"), 0);
  const std::string warning = fmt::format("[diagnostics] Failed to bind 127.0.0.1:{} \u2014 Address already in use", port);
  const std::string plain = fmt::format("[diagnostics] Failed to bind 127.0.0.1:{} — Address already in use", port);
  std::string log;
  ASSERT_TRUE(zembra::test::eventually([&] {
    log = zembra::test::program_log(program.home);
    return log.find(plain) != std::string::npos || log.find(warning) != std::string::npos;
  }, 20s, 100ms)) << log;
  program.child->stop(10s);
  log = zembra::test::program_log(program.home);
  EXPECT_EQ(occurrences(log, "Failed to bind 127.0.0.1:"), 1u);
  EXPECT_FALSE(std::filesystem::exists(program.home / "run" / zembra::diagnostics::kReplayTokenFile));
  ::close(held);
}

}  // namespace
