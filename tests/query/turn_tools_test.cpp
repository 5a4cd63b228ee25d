// The tool pass of a chat turn against a scripted stand-in of llama-server: calls checked by the
// catalogue, the governor, the active overlay's tool list and confirmation, the allowed ones run, the
// outcomes sent back for one more answer that is never parsed for calls.
#include <gtest/gtest.h>

#include "governor/governor.h"
#include "query/turn_stages.h"
#include "turn_fixture.h"

namespace {
using namespace zembra;
using namespace std::chrono_literals;
using nlohmann::json;

// Wraps a call in the fenced form in which the model asks for a tool. Plain json sorts its keys,
// so "args" comes before "id" whatever order the test writes.
std::string block(const json& call) { return "```tool\n" + call.dump() + "\n```"; }

std::vector<std::string> sse_answer(const std::string& text) {
  // The whole text travels in one content delta, followed by the end marker, so a tool block is
  // not split between chunks here.
  return {test::sse({{"content", text}}), "data: [DONE]\n\n"};
}

// Each turn here talks to the model up to twice: the first answer may hold tool calls, and the
// second is written with their outcomes. The fixture scripts both answers and reads both requests
// back.
class TurnTools : public test::TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    // This session unlocks the vault. Without it vault_stats is refused with VAULT_LOCKED, as the
    // locked case below shows.
    governor::set_session(*services_.governor);
  }
  // The model's first answer, then its second.
  void script(const std::string& first, const std::string& second) {
    // Replies are handed out in the order of the requests, so an extra request to the model would
    // take the answer meant for a later one.
    llama_.on_sequence("POST", "/v1/chat/completions",
                       {{.content_type = "text/event-stream", .chunks = sse_answer(first)},
                        {.content_type = "text/event-stream", .chunks = sse_answer(second)}});
  }
  json request(std::size_t n) {
    // Requests are counted from 1. A null value comes back when the nth has not arrived within a
    // second.
    auto r = llama_.wait_for("/v1/chat/completions", 1s, n);
    return r ? json::parse(r->body) : json();
  }
  // Must stay above url_: members are initialised in the order of declaration, and url_ reads this
  // server's address.
  test::StubServer llama_;
  test::ScopedEnv url_{"LLAMA_SERVER_URL", llama_.url()};
};

TEST_F(TurnTools, ConfirmationAllowedAndUnknownToolsInOnePass) {
  // Three calls with three fates in one answer: fs_read needs confirmation, vault_stats runs, and
  // teleport is not in the catalogue. A refused call does not stop the ones after it.
  const std::string first = "Let me look. " + block({{"id", "fs_read"}, {"args", {{"path", "/etc/hosts"}}}}) + " and " +
                            block({{"id", "vault_stats"}, {"args", json::object()}}) + " and " +
                            block({{"id", "teleport"}, {"args", json::object()}});
  const std::string second = "You have no documents yet. " + block({{"id", "vault_lock"}, {"args", json::object()}});
  script(first, second);

  auto r = run({.text = "check my vault for me", .session_id = "s1"});
  ASSERT_TRUE(r) << r.error().message;
  const json reply = json::parse(*r);
  EXPECT_EQ(reply["response"], second) << "the second answer's blocks are kept and never run";
  // Exactly two requests: the vault_lock block in the second answer starts no third round.
  ASSERT_EQ(llama_.count("/v1/chat/completions"), 2u);

  auto trace = pool_.query_row("SELECT trace_id, intent FROM traces");
  ASSERT_TRUE(trace && *trace);
  const std::string trace_id = (**trace)[0].as_text();
  const json one = request(1), two = request(2);
  // A question about the vault is a search, and a search asks for 512 tokens (a chat for 384).
  EXPECT_EQ((**trace)[1].as_text(), "SEARCH");
  EXPECT_EQ(one["max_tokens"], 512);
  // The second request has a larger limit than the first one.
  EXPECT_EQ(two["max_tokens"], 768);

  // One confirmation request, for fs_read only.
  ASSERT_EQ(window_.count("tool-confirm-required"), 1u);
  // The turn does not wait for the user's reply: it sends this event and tells the model in the
  // same pass that the call was blocked.
  EXPECT_EQ(window_.payloads("tool-confirm-required")[0],
            json({{"toolId", "fs_read"},
                  {"args", {{"path", "/etc/hosts"}}},
                  {"description", "Read a file from the vault-sandboxed filesystem."},
                  {"sessionId", "s1"},
                  {"traceId", trace_id}}));

  // The second request: the first answer, then one tool message per call in order.
  const json& messages = two["messages"];
  // The size is unsigned, so n - 4 on a shorter list would wrap round to a huge index.
  ASSERT_GE(messages.size(), 4u);
  const std::size_t n = messages.size();
  // The first answer goes back word for word, with its tool blocks, so the model can see which
  // calls the outcomes belong to.
  EXPECT_EQ(messages[n - 4], json({{"role", "assistant"}, {"content", first}}));
  EXPECT_EQ(messages[n - 3], json({{"role", "tool"},
                                   {"content", "TOOL_ERROR[fs_read]: TOOL_BLOCKED: 'fs_read' requires user confirmation."}}));
  const std::string stats = messages[n - 2]["content"];
  // The figures depend on the vault's contents, so only the header and the opening brace are
  // compared.
  EXPECT_TRUE(stats.starts_with("TOOL_RESULT[vault_stats]:\n{")) << stats;
  EXPECT_EQ(messages[n - 1], json({{"role", "tool"},
                                   {"content", "TOOL_ERROR[teleport]: TOOL_UNKNOWN: 'teleport' is not a registered tool."}}));

  // Hops: only the executed call gets TOOL_RESULT_RECEIVED, after the generation's TOOL_CALL_EMITTED and
  // before COMPLETED; the stored numbers run from 0 without gaps.
  auto hops = window_.payloads("thought-trace");
  ASSERT_GE(hops.size(), 4u);
  const std::size_t last = hops.size() - 1;
  EXPECT_EQ(hops[0]["hop_type"], "INTENT_CLASSIFIED");
  EXPECT_EQ(hops[last - 2]["tool_id"], "llm_generate");
  // output_bytes counts the tool's output alone, so the header line put before it in the message
  // is subtracted.
  EXPECT_EQ(hops[last - 1], json({{"hop_type", "TOOL_RESULT_RECEIVED"},
                                  {"tool_id", "vault_stats"},
                                  {"success", true},
                                  {"output_bytes", stats.size() - std::string("TOOL_RESULT[vault_stats]:\n").size()},
                                  {"elapsed_ms", 0}}));
  EXPECT_EQ(hops[last]["hop_type"], "COMPLETED");
  EXPECT_TRUE(wait_value("SELECT COUNT(*) FROM trace_hops", static_cast<std::int64_t>(hops.size())));
  // Taken with the row count above, a highest number of count - 1 means that distinct numbers
  // starting at 0 leave no gap.
  EXPECT_EQ(count("SELECT MAX(hop_seq) FROM trace_hops"), static_cast<std::int64_t>(last));
}

TEST_F(TurnTools, GovernorAndOverlayRefuseBeforeTheToolRuns) {
  struct Case {
    const char* name;
    bool unlocked;
    // No overlay and an empty list are opposites: without an overlay the list check does not
    // apply, while "[]" permits no tool.
    std::optional<std::string> allowed_tools;  // none: no active overlay
    std::string outcome;                       // the tool message for a vault_stats call
  } cases[] = {
      {"locked vault", false, std::nullopt,
       "TOOL_ERROR[vault_stats]: VAULT_LOCKED: The vault is locked. Call identity_unlock first."},
      {"empty list blocks every tool", true, "[]",
       "TOOL_ERROR[vault_stats]: TOOL_OVERLAY_BLOCKED: Active overlay does not permit 'vault_stats'."},
      {"an unreadable list fails closed", true, "not json",
       "TOOL_ERROR[vault_stats]: TOOL_OVERLAY_BLOCKED: Active overlay does not permit 'vault_stats'."},
      {"names compare exactly", true, R"(["Vault_Stats"])",
       "TOOL_ERROR[vault_stats]: TOOL_OVERLAY_BLOCKED: Active overlay does not permit 'vault_stats'."},
      {"listed", true, R"(["vault_stats"])", "TOOL_RESULT[vault_stats]:\n{"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A session of its own for each case: with one shared session, the fourth case's eighth message starts
    // the background fact extraction, whose request to the model could land among the next case's.
    const std::string session = "s" + std::to_string(++n);
    // Set or cleared in each case, because the governor's state carries over from the previous
    // one.
    if (c.unlocked) governor::set_session(*services_.governor);
    else governor::clear_session(*services_.governor);
    // Removes the previous case's overlay, which would otherwise stay active or clash with the id
    // 'o'.
    ASSERT_TRUE(pool_.execute("DELETE FROM overlays"));
    if (c.allowed_tools)
      ASSERT_TRUE(pool_.execute("INSERT INTO overlays (id, name, system_prompt, is_active, allowed_tools) VALUES "
                                "('o', 'n', 'You are terse.', TRUE, ?1)",
                                {*c.allowed_tools}));
    // Request numbers start again from 1, so request(2) below is this case's second request.
    llama_.clear_requests();
    window_.clear();
    script(block({{"id", "vault_stats"}, {"args", json::object()}}), "done");
    auto r = run({.text = "check my vault for me", .session_id = session});
    ASSERT_TRUE(r) << r.error().message;
    const json two = request(2);
    const std::string last = two["messages"].back()["content"];
    EXPECT_TRUE(last.starts_with(c.outcome)) << last;
    std::size_t results = 0;
    // Each comparison adds 0 or 1. A refused call reaches the model as an error message but leaves
    // no result hop.
    for (const auto& hop : window_.payloads("thought-trace")) results += hop["hop_type"] == "TOOL_RESULT_RECEIVED";
    EXPECT_EQ(results, last.starts_with("TOOL_RESULT") ? 1u : 0u);
  }
}

TEST_F(TurnTools, AFailedSecondCallFailsTheTurnWithNoRows) {
  // Even an unknown tool leads to a second request, since its error is an outcome to send back.
  // That request is the one that fails here.
  llama_.on_sequence("POST", "/v1/chat/completions",
                     {{.content_type = "text/event-stream",
                       .chunks = sse_answer(block({{"id", "teleport"}, {"args", json::object()}}))},
                      {.status = 500, .body = "boom"}});
  auto r = run({.text = "check my vault for me", .session_id = "s1"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "OLLAMA_ERROR 500 Internal Server Error: boom");
  // Neither the question nor the usable first answer is stored: rows are written only once the
  // turn has its final answer.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_messages"), 0);
  EXPECT_TRUE(wait_value("SELECT status FROM traces", "FAILED"));
}

}  // namespace

namespace {

class TurnCitations : public zembra::test::TurnTest {};

TEST_F(TurnCitations, VaultCitationsByAscendingChunkThenWeb) {
  using nlohmann::json;
  ASSERT_TRUE(pool_.execute("INSERT INTO documents (id, source_path, filename) VALUES (1, '/v/a.pdf', 'a.pdf')"));
  // Only document 1 gets a node id; the citation for document 2 must show null and not leave the
  // key out.
  ASSERT_TRUE(pool_.execute("UPDATE documents SET indexed_by_node_id = 'node-1' WHERE id = 1"));
  ASSERT_TRUE(pool_.execute("INSERT INTO documents (id, source_path, filename) VALUES (2, '/v/b.txt', 'b.txt')"));
  for (int id : {3, 7}) {
    // Chunk 3 belongs to document 2 and chunk 7 to document 1, so order by chunk id differs from
    // order by document id. The first parameter is used twice, as id and as chunk_index.
    ASSERT_TRUE(pool_.execute("INSERT INTO document_chunks (id, doc_id, chunk_index, content) VALUES (?1, ?2, ?1, 'x')", {id, id == 3 ? 2 : 1}));
  }
  zembra::query::ChatTurn turn(services_, {.text = "q", .session_id = "s1"});
  turn.query = "q";
  turn.model_id = "m";
  turn.model_label = "m";
  // The hidden part and the space after it must be gone from the stored and returned answer.
  turn.raw_answer = "<think>hidden</think> The answer.";
  turn.chunk_ids = {7, 3, 99};  // 99 no longer exists
  // A web citation is passed through as it is, without an indexed_by_node_id key. Its chunk_id of
  // -1 would sort first, but it must come after the vault's citations.
  turn.web_citations = {json{{"chunk_id", -1}, {"filename", "example.org"}, {"source_path", "https://example.org/x"}}};
  std::promise<zembra::query::StageOutcome> done;
  auto f = done.get_future();
  zembra::platform::shared_runtime().spawn([&]() -> asio::awaitable<void> {
    auto op = zembra::query::stages::complete_turn(turn);
    done.set_value(co_await std::move(op));
  });
  auto out = f.get();
  // The closing stage ends the turn, and its text is the reply itself, parsed below.
  ASSERT_EQ(out.step, zembra::query::StageStep::Answered) << out.text;
  const json expected_citations = {
      {{"chunk_id", 3}, {"filename", "b.txt"}, {"indexed_by_node_id", nullptr}, {"source_path", "/v/b.txt"}},
      {{"chunk_id", 7}, {"filename", "a.pdf"}, {"indexed_by_node_id", "node-1"}, {"source_path", "/v/a.pdf"}},
      {{"chunk_id", -1}, {"filename", "example.org"}, {"source_path", "https://example.org/x"}}};
  const json reply = json::parse(out.text);
  EXPECT_EQ(reply["citations"], expected_citations);
  EXPECT_EQ(reply["response"], "The answer.");
  auto stored = pool_.query_value("SELECT citations_json FROM chat_messages WHERE role = 'assistant'");
  ASSERT_TRUE(stored && *stored);
  // The stored row must hold the same list as the reply, so a reloaded chat shows the same
  // sources.
  EXPECT_EQ(json::parse((*stored)->as_text()), expected_citations);
  EXPECT_EQ(window_.payloads("chat-complete").at(0), reply);
}

}  // namespace
