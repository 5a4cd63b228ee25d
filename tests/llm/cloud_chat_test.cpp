// chat_completion: the route by `chat_provider`, the exact cloud requests (sent to loopback stand-ins of
// the two services), the single trimmed chat-token, every cloud error, and the API key kept out of errors.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "llm/inference.h"
#include "platform/events.h"
#include "platform/log.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "support/tiny_llama_server.h"
#include "test_app.h"

namespace {
using namespace zembra;
using namespace std::chrono_literals;
using nlohmann::json;

// One fixed key for the whole file, so that error messages and log lines can be searched for it.
constexpr const char* kKey = "sk-test-5eCr3t-key-0123456789";

// In-memory settings for chat_completion. They note the keys in the order they are read, which
// lets a test prove which settings a route looks at, and can be switched to fail every read.
struct Settings {
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> asked;
  bool broken = false;
  // The returned function holds a pointer to this object, so the Settings must outlive it. It has
  // three outcomes: an error, a stored value, or nullopt for a key that is not set.
  llm::SettingsReader reader() {
    return [this](std::string_view key) -> Result<std::optional<std::string>> {
      // Noted before the failure check, so a read that fails is recorded as well.
      asked.emplace_back(key);
      if (broken) return fail("database is locked");
      if (auto it = values.find(key); it != values.end()) return it->second;
      return std::nullopt;
    };
  }
};

// Holds no system message: the system prompt is passed separately, and the two cloud routes place
// it differently in their requests.
const std::vector<json> kConvo{{{"role", "user"}, {"content", "Who are you?"}},
                               {{"role", "assistant"}, {"content", "An assistant."}},
                               {{"role", "user"}, {"content", "And?"}}};

// Takes json rather than a string so that a test can also send null or a number as the content.
json openai_reply(const json& content) {
  return {{"id", "x"},
          {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
}
json anthropic_reply(const json& text) {
  return {{"id", "msg"}, {"type", "message"}, {"content", {{{"type", "text"}, {"text", text}}}}};
}

// Calls chat_completion with a fixed session, model and system prompt, so the tests vary just the
// settings, the temperature and the token limit. A null window is allowed and the answer is still
// returned.
Result<std::string> ask(Settings& s, platform::EventSink* window,
                        std::optional<double> temperature = std::nullopt, uint32_t max_tokens = 77) {
  auto reader = s.reader();
  return llm::inference::chat_completion(test::test_app(window), reader, "sess-1", "llama3.1:8b", "Be kind.",
                                         kConvo, temperature, max_tokens);
}

TEST(CloudChat, OpenAiCompatibleRequestAndAnswer) {
  test::StubServer svc;
  svc.on("POST", "/v1/chat/completions", {.body = openai_reply("  \n Hello from the cloud.\t ").dump()});
  for (const std::optional<double> temperature : {std::optional<double>(0.4), std::optional<double>()}) {
    SCOPED_TRACE(temperature ? "with temperature" : "without temperature");
    // The stub server is shared by both passes; without clearing, the count of one request and the
    // look at requests()[0] would cover the earlier pass too.
    svc.clear_requests();
    Settings s;
    // The base URL ends in "/v1///". All three slashes are dropped before "/chat/completions" is
    // added, which gives "/v1/chat/completions".
    s.values = {{"chat_provider", "openai_compat"},
                {"chat_api_base_url", svc.url() + "/v1///"},
                {"chat_api_key", kKey}};
    platform::RecordingEventSink sink;
    auto answer = ask(s, &sink, temperature);
    ASSERT_TRUE(answer) << answer.error().message;
    // The reply was "  \n Hello from the cloud.\t ": spaces, the newline and the tab are trimmed
    // at both ends, while the blanks inside stay.
    EXPECT_EQ(*answer, "Hello from the cloud.");
    // A cloud answer is not streamed. The whole trimmed text goes out as one chat-token event,
    // with the session under "q" and the text under "t", matching the returned value.
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(sink.events()[0].name, "chat-token");
    EXPECT_EQ(sink.events()[0].payload, (json{{"q", "sess-1"}, {"t", "Hello from the cloud."}}));
    // Fixes both the set and the order of the settings read. The Anthropic base URL is not asked
    // for on this route.
    EXPECT_EQ(s.asked, (std::vector<std::string>{"chat_provider", "chat_api_base_url", "chat_api_key",
                                                 "chat_model_override"}));

    ASSERT_EQ(svc.requests().size(), 1u);
    const auto req = svc.requests()[0];
    EXPECT_EQ(req.path, "/v1/chat/completions");  // every trailing "/" of the base URL removed
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // The system prompt becomes the first message, ahead of the three from the conversation, and
    // the model is the caller's because no override is set.
    json expect{
        {"model", "llama3.1:8b"},
        {"messages", {{{"role", "system"}, {"content", "Be kind."}}, kConvo[0], kConvo[1], kConvo[2]}},
        {"stream", false}};
    // Without a temperature the key is missing from the request altogether; a null value would
    // make this comparison fail.
    if (temperature) expect["temperature"] = *temperature;
    EXPECT_EQ(json::parse(req.body), expect);  // no max_tokens
  }
}

// No key is set here. The request is still sent and answered, and the model override replaces the
// caller's "llama3.1:8b".
TEST(CloudChat, OpenAiCompatibleOverrideAndEmptyKey) {
  test::StubServer svc;
  svc.on("POST", "/chat/completions", {.body = openai_reply("fine").dump()});
  Settings s;
  // This base URL has no "/v1", and none is added: the request goes to "/chat/completions"
  // directly under it.
  s.values = {
      {"chat_provider", "openai_compat"}, {"chat_api_base_url", svc.url()}, {"chat_model_override", "gpt-x"}};
  auto answer = ask(s, nullptr);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "fine");
  const auto req = svc.requests().at(0);
  EXPECT_EQ(json::parse(req.body)["model"], "gpt-x");
  const auto auth = req.header("Authorization");
  ASSERT_TRUE(auth);
  // Both forms pass because blanks at the end of a header value may be stripped in transit.
  EXPECT_TRUE(*auth == "Bearer " || *auth == "Bearer") << *auth;  // nothing after "Bearer"
}

TEST(CloudChat, AnthropicRequestAndAnswer) {
  test::StubServer svc;
  svc.on("POST", "/v1/messages", {.body = anthropic_reply(" Bonjour. ").dump()});
  for (const bool with_override : {false, true}) {
    SCOPED_TRACE(with_override ? "override" : "default model");
    svc.clear_requests();
    Settings s;
    // The single "/" at the end of the base URL must not show up as a double slash, or the stub's
    // "/v1/messages" route would not match.
    s.values = {
        {"chat_provider", "claude"}, {"chat_api_key", kKey}, {"anthropic_api_base_url", svc.url() + "/"}};
    if (with_override) s.values["chat_model_override"] = "claude-other";
    platform::RecordingEventSink sink;
    auto answer = ask(s, &sink, 0.2, 12);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "Bonjour.");
    EXPECT_EQ(sink.payloads("chat-token"), (std::vector<json>{{{"q", "sess-1"}, {"t", "Bonjour."}}}));
    const auto req = svc.requests().at(0);
    // On this route the key travels in "x-api-key" and there is no Authorization header, the
    // reverse of the OpenAI-compatible route.
    EXPECT_EQ(req.header("x-api-key"), kKey);
    EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(req.header("Authorization"));
    // The caller passes a limit of 12 and the model "llama3.1:8b", and neither reaches the
    // service: the limit is 4096 and the model is the built-in default or the override. The system
    // prompt is a top-level field here, not a message.
    const json expect{{"model", with_override ? "claude-other" : "claude-sonnet-4-6"},
                      {"max_tokens", 4096},  // whatever the caller asked for
                      {"system", "Be kind."},
                      {"messages", kConvo},  // no system message added
                      {"temperature", 0.2}};
    EXPECT_EQ(json::parse(req.body), expect);  // no "stream"
  }
}

// Covers the error families of the cloud route: CLOUD_ERROR for a refusing status, CLOUD_PARSE for
// a body that is not JSON, and CLOUD_EMPTY for valid JSON without text content. Two of the bodies
// repeat the key, so it would leak if the body were quoted unchanged.
TEST(CloudChat, CloudErrorsNeverCarryTheKey) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expect_prefix;
  };
  // For a refusing status the message is the code, its reason phrase, a colon and the body. An
  // empty body therefore leaves "CLOUD_ERROR 500 Internal Server Error: " with the colon and space
  // still there.
  const Case cases[] = {
      {"refused by the service", 401, std::string(R"({"error":"Incorrect API key provided: )") + kKey + "\"}",
       R"(CLOUD_ERROR 401 Unauthorized: {"error":"Incorrect API key provided: [redacted]"})"},
      {"rate limited", 429, "slow down", "CLOUD_ERROR 429 Too Many Requests: slow down"},
      {"server error, empty body", 500, "", "CLOUD_ERROR 500 Internal Server Error: "},
      {"not JSON", 200, std::string("oops ") + kKey, "CLOUD_PARSE: "},
      {"content null", 200, openai_reply(nullptr).dump(), "CLOUD_EMPTY: no content in response"},
      {"content a number", 200, openai_reply(5).dump(), "CLOUD_EMPTY: no content in response"},
      {"no choices", 200, R"({"choices":[]})", "CLOUD_EMPTY: no content in response"},
      {"JSON but not an object", 200, "[1]", "CLOUD_EMPTY: no content in response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, since the reply is set per route and differs from case to case.
    test::StubServer svc;
    svc.on("POST", "/chat/completions", {.status = c.status, .body = c.body});
    Settings s;
    s.values = {{"chat_provider", "openai_compat"}, {"chat_api_base_url", svc.url()}, {"chat_api_key", kKey}};
    platform::RecordingEventSink sink;
    // Must exist before ask() runs, or records written during the call would be missed.
    log::Capture capture;
    auto answer = ask(s, &sink);
    ASSERT_FALSE(answer);
    for (const auto& r : capture.records()) {
      EXPECT_NE(r.target, "zembra_desktop::llm::inference") << r.message;  // the cloud routes log nothing
      EXPECT_EQ(r.line.find(kKey), std::string::npos) << r.line;
    }
    EXPECT_TRUE(answer.error().message.starts_with(c.expect_prefix)) << answer.error().message;
    // These two families have fully known texts and are compared whole. CLOUD_PARSE is checked by
    // its prefix alone, because what follows it is not fixed by the test.
    if (c.expect_prefix.starts_with("CLOUD_ERROR") || c.expect_prefix.starts_with("CLOUD_EMPTY")) {
      EXPECT_EQ(answer.error().message, c.expect_prefix);
    }
    EXPECT_EQ(answer.error().message.find(kKey), std::string::npos);
    // A failed request sends no chat-token, so the window does not show an error as if it were an
    // answer.
    EXPECT_EQ(sink.count("chat-token"), 0u);
  }

  // Anthropic answers without a text part.
  test::StubServer svc;
  // The content list is not empty, but its single part is a "tool_use" without text. That counts
  // as no content, with the same message as on the other route.
  svc.on("POST", "/v1/messages", {.body = R"({"content":[{"type":"tool_use","id":"t"}]})"});
  Settings s;
  s.values = {{"chat_provider", "claude"}, {"anthropic_api_base_url", svc.url()}};
  EXPECT_EQ(ask(s, nullptr).error().message, "CLOUD_EMPTY: no content in response");
}

TEST(CloudChat, UnreachableService) {
  // A port picked as free, so a connection to it is expected to be refused.
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  for (const auto& [provider, key] :
       {std::pair{"openai_compat", "chat_api_base_url"}, std::pair{"claude", "anthropic_api_base_url"}}) {
    // Three different failures end in the same CLOUD_UNREACHABLE prefix: a refused connection, a
    // scheme other than HTTP, and text that is no URL. Each is tried with both providers, which
    // gives six combinations.
    for (const std::string& base : {dead, std::string("ftp://example.invalid"), std::string("not a url")}) {
      SCOPED_TRACE(std::string(provider) + " " + base);
      Settings s;
      s.values = {{"chat_provider", provider}, {key, base}, {"chat_api_key", kKey}};
      auto answer = ask(s, nullptr);
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().message.starts_with("CLOUD_UNREACHABLE: ")) << answer.error().message;
      EXPECT_EQ(answer.error().message.find(kKey), std::string::npos);
    }
  }
}

TEST(CloudChat, EmptyAnswerAfterTrimmingIsStillAnAnswer) {
  test::StubServer svc;
  // " \n " is text and trims to "", which succeeds and is sent as an event. A null content, by
  // contrast, gives CLOUD_EMPTY: what matters is whether text was present, not whether any is
  // left.
  svc.on("POST", "/chat/completions", {.body = openai_reply(" \n ").dump()});
  Settings s;
  s.values = {{"chat_provider", "openai_compat"}, {"chat_api_base_url", svc.url()}};
  platform::RecordingEventSink sink;
  auto answer = ask(s, &sink);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "");
  EXPECT_EQ(sink.payloads("chat-token"), (std::vector<json>{{{"q", "sess-1"}, {"t", ""}}}));
}

// Every provider value but exactly "claude" and "openai_compat" (and a failed read) streams locally.
TEST(CloudChat, OtherProvidersTakeTheLocalRoute) {
  test::StubServer local;
  // The local route reads an event stream, unlike the cloud routes, so this stub replies in chunks
  // that end with [DONE].
  local.on("POST", "/v1/chat/completions",
           {.status = 200,
            .content_type = "text/event-stream",
            .chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"local\"}}]}\n\n", "data: [DONE]\n\n"}});
  test::StubServer cloud;
  test::ScopedEnv url("LLAMA_SERVER_URL", local.url());
  // The provider is compared exactly: another letter case, a trailing space or a shortened name is
  // not a match and falls back to the local server.
  const std::optional<std::string> providers[] = {std::nullopt, "ollama",        "Claude", "claude ",
                                                  "openai",     "OPENAI_COMPAT", ""};
  for (const auto& p : providers) {
    SCOPED_TRACE(p.value_or("<unset>"));
    local.clear_requests();
    Settings s;
    // Both cloud addresses lead to one stub without routes. A request sent to the wrong place
    // would be recorded there and fail the check at the end of the test.
    s.values = {{"chat_api_base_url", cloud.url()}, {"anthropic_api_base_url", cloud.url()}};
    if (p) s.values["chat_provider"] = *p;
    platform::RecordingEventSink sink;
    auto answer = ask(s, &sink, std::nullopt, 55);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "local");
    // Once the provider has ruled out the cloud, no other setting is read; in particular the API
    // key is not fetched.
    EXPECT_EQ(s.asked, std::vector<std::string>{"chat_provider"});
    ASSERT_EQ(local.requests().size(), 1u);
    // Here the caller's token limit is passed on, and no model name is sent.
    EXPECT_EQ(json::parse(local.requests()[0].body)["max_tokens"], 55);
    EXPECT_FALSE(json::parse(local.requests()[0].body).contains("model"));
  }
  // A settings error is not passed to the caller: the failed provider read is treated like a
  // missing value, and the chat is answered locally.
  Settings broken;
  broken.broken = true;
  auto answer = ask(broken, nullptr);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(*answer, "local");
  EXPECT_TRUE(cloud.requests().empty());
}

TEST(CloudChat, LocalRouteAnswersFromTheRealServer) {
  test::TinyLlamaServer server;
  ASSERT_TRUE(server.wait_healthy()) << server.log();
  test::ScopedEnv url("LLAMA_SERVER_URL", server.url());
  Settings s;
  platform::RecordingEventSink sink;
  auto answer = ask(s, &sink, 0.0, 12);
  ASSERT_TRUE(answer) << answer.error().message;
  std::string joined;
  // The local route sends the text in pieces as it arrives. Put together they must equal the
  // returned answer exactly, with no piece lost or repeated and no difference from trimming.
  for (const auto& p : sink.payloads("chat-token")) joined += p.at("t").get<std::string>();
  EXPECT_EQ(joined, *answer);
}

}  // namespace
