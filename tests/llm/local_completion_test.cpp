// Streamed answers from llama-server: the real server with the tiny generated model, and loopback
// stand-ins for the replies a real model rarely gives (errors mid-stream, reasoning only, split bytes).
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "llm/inference.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/http.h"
#include "platform/log.h"
#include "support/chat_tokens.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "support/tiny_llama_server.h"
#include "test_app.h"

namespace {
using namespace zembra;
using namespace std::chrono_literals;
using nlohmann::json;
using test::joined_tokens;

// One user turn, shared by most of these tests. The log test also measures its dumped form, so
// changing the text changes the character count expected there.
const std::vector<json> kQuestion{{{"role", "user"}, {"content", "Hello there, how are you?"}}};
constexpr const char* kStartingUp =
    "OLLAMA_UNREACHABLE: AI engine is starting up. Please wait a moment and try again. If this persists, "
    "restart "
    "ZEMBRA.";

// A clock whose sleeps return at once and can run a hook (to bring a server up "during" a wait).
class HookClock : public platform::ManualClock {
 public:
  // Gets a 1-based count that already includes the current sleep. Left empty, the clock just
  // records.
  std::function<void(size_t sleep_number)> on_sleep;
  // The base call comes first because it records the sleep. Calling the hook before it would pass
  // a count one too low, and a hook waiting for sleep 3 would run during the fourth.
  void sleep_for(Duration d) override {
    platform::ManualClock::sleep_for(d);
    if (on_sleep) on_sleep(sleeps().size());
  }
};

// Messages of the warnings this module logged, in order.
std::vector<std::string> warnings(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    // Filtering on the target as well as the level keeps warnings from other modules out of the
    // exact list comparisons below.
    if (r.level == log::Level::Warn && r.target == "zembra_desktop::llm::inference") out.push_back(r.message);
  }
  return out;
}

// Builds one server-sent event holding a single choice. The trailing blank line ends the event, so
// results can be concatenated to put several events into one network chunk.
std::string sse(const json& delta) {
  return "data: " + json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump() + "\n\n";
}

// Asks the server the same question without streaming (greedy), as the reference answer.
std::string direct_answer(const std::string& base, const json& body) {
  platform::http::Request req;
  req.method = "POST";
  req.url = base + "/v1/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  // The streaming flag is set on a copy, so the caller's body stays as it was.
  json b = body;
  b["stream"] = false;
  req.body = b.dump();
  req.timeout = 60s;
  auto res = platform::http::send(req);
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. A transport failure is recorded here and an empty string is returned below.
  EXPECT_TRUE(res && res->ok()) << (res ? res->body : res.error().message);
  return res ? json::parse(res->body)["choices"][0]["message"]["content"].get<std::string>() : "";
}

// Temperature 0.0 makes the output greedy, which is what allows the streamed text to be compared
// with a second, separate request to the same server.
TEST(LocalCompletion, StreamsTheRealServersAnswerAsChatTokensInOrder) {
  test::TinyLlamaServer server;
  ASSERT_TRUE(server.wait_healthy()) << server.log();
  test::ScopedEnv url("LLAMA_SERVER_URL", server.url());
  platform::RecordingEventSink sink;
  HookClock clock;

  auto answer = llm::inference::stream_local_completion(test::test_app(&sink, &clock), "session-7",
                                                        "You are terse.", kQuestion, 0.0, 48);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_FALSE(answer->empty());
  EXPECT_GT(sink.count("chat-token"), 1u);               // one event per piece, not one for the whole
  EXPECT_EQ(joined_tokens(sink, "session-7"), *answer);  // every piece, in arrival order
  // The server was healthy before the call, so the retry path, with its notice and its waits, must
  // not be touched.
  EXPECT_EQ(sink.count("model-loading"), 0u);
  EXPECT_TRUE(clock.sleeps().empty());

  // The same greedy request answered whole by the server gives the same text.
  const json reference{{"messages", {{{"role", "system"}, {"content", "You are terse."}}, kQuestion[0]}},
                       {"max_tokens", 48},
                       {"temperature", 0.0},
                       {"cache_prompt", true}};
  EXPECT_EQ(*answer, direct_answer(server.url(), reference));
}

TEST(LocalCompletion, RidesOutAServerThatStartsDuringTheWaits) {
  // The port is chosen before anything listens on it, so the URL can be set now and the early
  // attempts are refused. The server later starts on this same port.
  const int port = test::free_loopback_port();
  test::ScopedEnv url("LLAMA_SERVER_URL", "http://127.0.0.1:" + std::to_string(port));
  // Held outside the hook so that the server outlives the sleep that starts it and can still
  // answer attempt 4.
  std::unique_ptr<test::TinyLlamaServer> server;
  HookClock clock;
  clock.on_sleep = [&](size_t n) {  // refused on attempts 1 to 3; up and healthy before attempt 4
    if (n == 3) {
      server = std::make_unique<test::TinyLlamaServer>(std::vector<std::string>{}, port);
      // A failed ASSERT inside the lambda leaves just the lambda. The test then goes on and the
      // completion result shows the failure.
      ASSERT_TRUE(server->wait_healthy()) << server->log();
    }
  };
  platform::RecordingEventSink sink;
  log::Capture capture;
  auto answer = llm::inference::stream_local_completion(test::test_app(&sink, &clock), "s", "", kQuestion,
                                                        std::nullopt, 16);
  ASSERT_TRUE(answer) << answer.error().message;
  // Three waits of 3 s each: one after each refusal, none after the attempt that connects.
  EXPECT_EQ(clock.sleeps(), (std::vector<platform::Clock::Duration>(3, 3s)));
  EXPECT_EQ(warnings(capture), (std::vector<std::string>{
                                   "[inference] engine starting up (attempt 1/5) \u2014 waiting 3s",
                                   "[inference] engine starting up (attempt 2/5) \u2014 waiting 3s",
                                   "[inference] engine starting up (attempt 3/5) \u2014 waiting 3s",
                               }));
  // Fatal because the next lines read the first event and the first payload, which must exist.
  ASSERT_EQ(sink.count("model-loading"), 1u);
  EXPECT_EQ(sink.events().front().name, "model-loading");  // sent after the first refusal, before any token
  EXPECT_EQ(sink.payloads("model-loading")[0], (json{{"model", "resuming..."}}));
  EXPECT_EQ(joined_tokens(sink, "s"), *answer);
}

// Nothing ever listens on the chosen port, so each attempt is refused and the retry limit decides
// the result.
TEST(LocalCompletion, GivesUpAfterFiveRefusedAttempts) {
  test::ScopedEnv url("LLAMA_SERVER_URL", "http://127.0.0.1:" + std::to_string(test::free_loopback_port()));
  platform::RecordingEventSink sink;
  HookClock clock;
  log::Capture capture;
  auto answer = llm::inference::stream_local_completion(test::test_app(&sink, &clock), "s", "sys", kQuestion,
                                                        std::nullopt, 16);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, kStartingUp);
  // Five attempts have four gaps between them, so 4 waits of 3 s, 12 s on the manual clock and no
  // real waiting. A fifth wait would delay the error for nothing.
  EXPECT_EQ(clock.sleeps(), (std::vector<platform::Clock::Duration>(4, 3s)));
  EXPECT_EQ(warnings(capture).size(), 4u);  // attempts 1 to 4; the fifth ends the call
  // Four waits but a single notice: it is sent once per call, not once per refusal.
  EXPECT_EQ(sink.count("model-loading"), 1u);

  // Without a window the same happens, silently.
  HookClock quiet;
  // A null sink stands for the missing window. The separate clock starts with no recorded sleeps,
  // so its count covers this call alone.
  auto again = llm::inference::stream_local_completion(test::test_app(nullptr, &quiet), "s", "sys", kQuestion,
                                                       std::nullopt, 16);
  EXPECT_EQ(again.error().message, kStartingUp);
  EXPECT_EQ(quiet.sleeps().size(), 4u);
}

TEST(LocalCompletion, RealServerRefusalComesBackWithStatusAndBody) {
  test::TinyLlamaServer server({"--ctx-size", "64"});  // a prompt longer than the context is refused
  ASSERT_TRUE(server.wait_healthy()) << server.log();
  test::ScopedEnv url("LLAMA_SERVER_URL", server.url());
  platform::RecordingEventSink sink;
  std::string long_text;
  // Two hundred different words, far more than the 64-token context can hold.
  for (int i = 0; i < 200; ++i) long_text += "word" + std::to_string(i) + " ";
  auto answer = llm::inference::stream_local_completion(
      test::test_app(&sink), "s", "sys", {{{"role", "user"}, {"content", long_text}}}, std::nullopt, 8);
  ASSERT_FALSE(answer);
  // The message is the status line followed by the raw body. The body's exact JSON belongs to the
  // server, so the test checks the opening and then looks for the error type inside.
  EXPECT_TRUE(answer.error().message.starts_with("OLLAMA_ERROR 400 Bad Request: {"))
      << answer.error().message;
  EXPECT_NE(answer.error().message.find("exceed_context_size_error"), std::string::npos);
  EXPECT_EQ(sink.count("chat-token"), 0u);
}

TEST(LocalCompletion, ErrorStatusProbesTheSlots) {
  test::StubServer stub;
  log::Capture capture;
  stub.on("POST", "/v1/chat/completions",
          {.status = 503, .body = "Loading model", .content_type = "text/plain"});
  // One of the two slots is processing, which gives the "other slots busy: 1" part of the warning.
  stub.on("GET", "/slots",
          {.status = 200, .body = R"([{"id":0,"is_processing":true},{"id":1,"is_processing":false}])"});
  test::ScopedEnv url("LLAMA_SERVER_URL", stub.url());
  HookClock clock;
  auto answer = llm::inference::stream_local_completion(test::test_app(nullptr, &clock), "s", "sys",
                                                        kQuestion, std::nullopt, 16);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "OLLAMA_ERROR 503 Service Unavailable: Loading model");
  EXPECT_EQ(stub.count("/slots"), 1u);
  // The message dumps to 53 bytes and "sys" adds 3, so chars is 56 and the estimate is 56 / 4 = 14
  // tokens. The division is integer division, so it rounds down.
  const size_t chars = 3 + kQuestion[0].dump().size();  // "sys" and the message's compact JSON
  EXPECT_EQ(warnings(capture),
            std::vector<std::string>{"[inference] llama-server 503 Service Unavailable \u2014 prompt ~" +
                                     std::to_string(chars / 4) + " tokens (" + std::to_string(chars) +
                                     " chars), max_tokens 16, other slots busy: 1 \u2014 Loading model"});
  EXPECT_EQ(stub.count("/v1/chat/completions"), 1u);  // a reply of any status is not retried
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST(LocalCompletion, SendsTheRequestBodyUnchangedOnEveryAttempt) {
  test::StubServer stub;
  // The stub is registered under the doubled slash because the base URL below ends in "/" and the
  // path is appended without normalising.
  stub.on("POST", "//v1/chat/completions",
          {.status = 200,
           .body = sse({{"content", "ok"}}) + "data: [DONE]\n\n",
           .content_type = "text/event-stream"});
  test::ScopedEnv url("LLAMA_SERVER_URL", stub.url() + "/");  // used as set: the path gets a doubled "/"
  const std::vector<json> convo{{{"role", "user"}, {"content", "Hi"}},
                                {{"role", "assistant"}, {"content", "Hello"}},
                                {{"role", "user"}, {"content", "Again"}}};
  // Two passes: with 0.25 the body must carry that temperature, and with no value the key must be
  // absent rather than null.
  for (const std::optional<double> temperature : {std::optional<double>(0.25), std::optional<double>()}) {
    // Drops the previous pass's request, so that the size check and index 0 refer to the current
    // one.
    stub.clear_requests();
    auto answer = llm::inference::stream_local_completion(test::test_app(), "s", "", convo, temperature, 321);
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(stub.requests().size(), 1u);
    const auto req = stub.requests()[0];
    EXPECT_EQ(req.path, "//v1/chat/completions");
    // Whole-object equality also catches extra keys. The system message comes first and is sent
    // even when its text is empty, then the turns follow in their given order.
    json expect{{"messages", {{{"role", "system"}, {"content", ""}}, convo[0], convo[1], convo[2]}},
                {"stream", true},
                {"max_tokens", 321},
                {"cache_prompt", true}};
    if (temperature) expect["temperature"] = *temperature;
    EXPECT_EQ(json::parse(req.body), expect);  // no "model" key
  }
}

TEST(LocalCompletion, StreamReplies) {
  const std::string multi = "Größe 🙂";
  const std::string piece_a = sse({{"content", multi}});
  // find gives the byte offset of the emoji's first byte, so adding 2 leaves two of its bytes in
  // each chunk. The JSON dump writes UTF-8 unescaped, which is why the emoji can be found. The
  // first chunk also ends in mid-line, so bytes have to be held until the line is complete.
  const size_t cut = piece_a.find("🙂") + 2;  // inside the four bytes of the emoji
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // When this is empty, error holds the exact message expected. The tokens are checked in both
    // outcomes, since pieces may be sent before a failure.
    std::optional<std::string> answer;  // nullopt: failure
    std::string error;
    std::vector<std::string> tokens;
  };
  // An event framed like the others but with an error object in place of choices, delivered under
  // HTTP status 200.
  const std::string err =
      R"(data: {"error":{"code":500,"message":"generation failed","type":"server_error"}})"
      "\n\n";
  // The escaped bytes are a UTF-8 em dash. The fragments "hmm, " and "ok" are joined after the
  // notice, and the whole text is expected as one token, not one per fragment.
  const std::string thinking =
      "*(thinking only \xE2\x80\x94 increase context or disable thinking mode)*\n\nhmm, ok";
  // Some inputs carry more than their names say. The CRLF case opens with an event that has no
  // choices, which must yield nothing, and its DONE line has no blank line after it. In the DONE
  // case "two" arrives in the same chunk as the end marker and is still ignored, while the spaces
  // around "one" are kept. The error case fails although "par" and "tial" were already sent. In
  // the last case a role-only delta and an empty content string produce no token.
  const Case cases[] = {
      {"character split over chunks",
       {piece_a.substr(0, cut), piece_a.substr(cut), "data: [DONE]\n\n"},
       multi,
       "",
       {multi}},
      {"CRLF and no-space lines",
       {"data:{\"x\":1}\r\n\r\n" + sse({{"content", "a"}}), sse({{"content", "b"}}) + "data: [DONE]\r\n"},
       "ab",
       "",
       {"a", "b"}},
      {"DONE ends the answer",
       {sse({{"content", " one "}}) + "data: [DONE]\n\n" + sse({{"content", "two"}})},
       " one ",
       "",
       {" one "}},
      {"ends without DONE", {sse({{"content", "x"}})}, "x", "", {"x"}},
      {"error object inside the stream",
       {sse({{"content", "par"}}), sse({{"content", "tial"}}) + err},
       std::nullopt,
       "STREAM_ERR: generation failed",
       {"par", "tial"}},
      {"reasoning only",
       {sse({{"reasoning_content", "hmm, "}}), sse({{"reasoning_content", "ok"}}), "data: [DONE]\n\n"},
       thinking,
       "",
       {thinking}},
      {"reasoning dropped when there is content",
       {sse({{"reasoning_content", "hmm"}}) + sse({{"content", "yes"}}) + "data: [DONE]\n\n"},
       "yes",
       "",
       {"yes"}},
      {"nothing at all",
       {sse({{"role", "assistant"}}) + sse({{"content", ""}}) + "data: [DONE]\n\n"},
       std::nullopt,
       "OLLAMA_EMPTY: No content in response.",
       {}},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    test::StubServer stub;
    stub.on("POST", "/v1/chat/completions",
            {.status = 200, .content_type = "text/event-stream", .chunks = c.chunks, .chunk_delay = 5ms});
    test::ScopedEnv url("LLAMA_SERVER_URL", stub.url());
    platform::RecordingEventSink sink;
    auto answer = llm::inference::stream_local_completion(test::test_app(&sink), "q1", "sys", kQuestion,
                                                          std::nullopt, 8);
    if (c.answer) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(*answer, *c.answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.error);
    }
    std::vector<std::string> tokens;
    for (const auto& p : sink.payloads("chat-token")) tokens.push_back(p.at("t"));
    // Comparing the list rather than the joined text also checks where pieces begin and end: "a",
    // "b" must not arrive as "ab".
    EXPECT_EQ(tokens, c.tokens);

    // No window "main": the same result, no events.
    auto quiet =
        llm::inference::stream_local_completion(test::test_app(), "q1", "sys", kQuestion, std::nullopt, 8);
    EXPECT_EQ(quiet.has_value(), answer.has_value());
  }
}

// The 10 s gap between chunks leaves time to stop the stub after "first" has arrived and before
// "never" is sent.
TEST(LocalCompletion, BrokenStreamIsAStreamError) {
  test::StubServer stub;
  stub.on("POST", "/v1/chat/completions",
          {.status = 200,
           .content_type = "text/event-stream",
           .chunks = {sse({{"content", "first"}}), sse({{"content", "never"}})},
           .chunk_delay = 10s});
  test::ScopedEnv url("LLAMA_SERVER_URL", stub.url());
  platform::RecordingEventSink sink;
  // A second thread is needed because the completion call blocks this one until the stream ends.
  // Waiting for the first token ensures the drop comes after the reply has begun.
  std::thread stopper([&] {
    sink.wait_for("chat-token", 10s);
    stub.stop();  // the connection drops in the middle of the reply
  });
  auto answer =
      llm::inference::stream_local_completion(test::test_app(&sink), "s", "sys", kQuestion, std::nullopt, 8);
  // Joined before any ASSERT can return: destroying a thread that is still joinable terminates the
  // program, and the lambda uses the local stub and sink by reference.
  stopper.join();
  ASSERT_FALSE(answer);
  // Just the prefix is compared, because the rest of the text describes the transport failure and
  // is not fixed here.
  EXPECT_TRUE(answer.error().message.starts_with("STREAM_ERR: ")) << answer.error().message;
  EXPECT_EQ(sink.count("chat-token"), 1u);  // what was already sent stays sent
}

}  // namespace
