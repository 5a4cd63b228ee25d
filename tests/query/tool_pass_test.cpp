// The tool pass of a chat turn: the model's tool blocks checked (catalogue, governor, overlay, confirmation),
// run by the safe-tool dispatcher, and the outcomes sent back to the model once; on a real database with
// a scripted model stand-in.
#include <gtest/gtest.h>

#include "governor/governor.h"
#include "overlays/commands.h"
#include "query/turn.h"
#include "turn_fixture.h"

namespace {
using namespace zembra;
using namespace std::chrono_literals;
using nlohmann::json;

class ToolPass : public test::TurnTest {};

// Sends the whole text as a single delta, then the marker that ends the stream.
std::vector<std::string> streamed(const std::string& text) {
  return {test::sse({{"content", text}}), "data: [DONE]\n\n"};
}

TEST_F(ToolPass, OverlayBlocksOneToolTheOtherRunsAndTheModelAnswersOnce) {
  services_.governor = std::make_shared<governor::Governor>();
  // Opens the session that vault_search needs; clearing it further down is what makes the same
  // call fail with VAULT_LOCKED.
  governor::set_session(*services_.governor);
  ASSERT_TRUE(pool_.execute("INSERT INTO documents (source_path, filename, hash_blake3) VALUES ('/v/q.txt', 'q.txt', 'h')"));
  // last_insert_rowid() is the id of the document inserted just above, so no other insert may come
  // between them on this connection. The subselect counts that document's existing chunks, which
  // gives index 0.
  ASSERT_TRUE(pool_.execute("INSERT INTO document_chunks (doc_id, chunk_index, content) VALUES (last_insert_rowid(), (SELECT COUNT(*) FROM document_chunks WHERE doc_id = last_insert_rowid()), 'Quarterly revenue rose 12%')"));
  // The list leaves out system_health, which is therefore blocked, and permits fs_read, which
  // shows that a permitted tool can still need confirmation.
  auto id = overlays::overlay_create(pool_, {.name = "Analyst", .system_prompt = "You analyse.",
                                             .allowed_tools = R"(["vault_search", "fs_read"])"});
  ASSERT_TRUE(id);
  ASSERT_TRUE(overlays::overlay_activate(pool_, *id));

  // Four blocks with four outcomes: blocked by the overlay, run, held for confirmation, and
  // unknown. `shell` is not in the overlay's list either, yet it is reported as unknown, so the
  // catalogue is checked before the overlay.
  const std::string first =
      "Let me look.\n```tool\n{\"id\":\"system_health\",\"args\":{}}\n```\n"
      "```tool\n{\"id\":\"vault_search\",\"args\":{\"query\":\"quarterly revenue\"}}\n```\n"
      "```tool\n{\"id\":\"fs_read\",\"args\":{\"path\":\"/etc/passwd\"}}\n```\n"
      "```tool\n{\"id\":\"shell\",\"args\":{}}\n```";
  test::StubServer llama;
  // The replies are served in order, one for each request: the first asks for tools, the second is
  // the final answer.
  llama.on_sequence("POST", "/v1/chat/completions",
                    {{.content_type = "text/event-stream", .chunks = streamed(first)},
                     {.content_type = "text/event-stream", .chunks = streamed("Revenue rose 12%. ```tool\n{\"id\":\"system_health\",\"args\":{}}\n```")}});
  test::ScopedEnv url("LLAMA_SERVER_URL", llama.url());

  auto r = run({.text = "why is the sky blue", .session_id = "s1"});
  ASSERT_TRUE(r) << r.error().message;
  // The second answer is the answer; its own tool block is never run.
  EXPECT_EQ(json::parse(*r)["response"], "Revenue rose 12%. ```tool\n{\"id\":\"system_health\",\"args\":{}}\n```");
  ASSERT_EQ(llama.count("/v1/chat/completions"), 2u);
  const json second = json::parse(llama.requests().at(1).body);
  EXPECT_EQ(second["max_tokens"], 768);
  const json& m = second["messages"];
  // The indexes below count back from the end, and n is unsigned, so fewer than five messages
  // would make n - 5 wrap to a huge index.
  ASSERT_GE(m.size(), 5u);
  const std::size_t n = m.size();
  // The model's first answer goes back whole, tool blocks included, followed by one tool message
  // per block in the order of the blocks.
  EXPECT_EQ(m[n - 5], json({{"content", first}, {"role", "assistant"}}));
  EXPECT_EQ(m[n - 4], json({{"content", "TOOL_ERROR[system_health]: TOOL_OVERLAY_BLOCKED: Active overlay does not permit 'system_health'."},
                            {"role", "tool"}}));
  EXPECT_EQ(m[n - 3], json({{"content", "TOOL_RESULT[vault_search]:\nQuarterly revenue rose 12%"}, {"role", "tool"}}));
  EXPECT_EQ(m[n - 2], json({{"content", "TOOL_ERROR[fs_read]: TOOL_BLOCKED: 'fs_read' requires user confirmation."},
                            {"role", "tool"}}));
  EXPECT_EQ(m[n - 1], json({{"content", "TOOL_ERROR[shell]: TOOL_UNKNOWN: 'shell' is not a registered tool."}, {"role", "tool"}}));
  // Of the four calls, fs_read alone asks the window for confirmation; the turn does not wait for
  // a reply but tells the model that the call was blocked.
  EXPECT_EQ(window_.payloads("tool-confirm-required").size(), 1u);
  const json confirm = window_.payloads("tool-confirm-required").at(0);
  EXPECT_EQ(confirm["toolId"], "fs_read");
  EXPECT_EQ(confirm["args"], json({{"path", "/etc/passwd"}}));
  EXPECT_EQ(confirm["description"], "Read a file from the vault-sandboxed filesystem.");
  EXPECT_EQ(confirm["sessionId"], "s1");
  // Only the executed call left a result hop.
  ASSERT_TRUE(wait_value("SELECT COUNT(*) FROM trace_hops WHERE hop_type = 'TOOL_RESULT_RECEIVED'", db::Value(std::int64_t{1})));

  // A locked vault: the governor refuses vault_search before the overlay is asked.
  governor::clear_session(*services_.governor);
  // Without this, at(1) below would still be the second request of the first turn.
  llama.clear_requests();
  llama.on_sequence("POST", "/v1/chat/completions",
                    {{.content_type = "text/event-stream", .chunks = streamed(first)},
                     {.content_type = "text/event-stream", .chunks = streamed("done")}});
  ASSERT_TRUE(run({.text = "why is the sky blue", .session_id = "s2"}));
  const json again = json::parse(llama.requests().at(1).body)["messages"];
  // Third from the end is again the vault_search outcome, the second of four tool messages. The
  // overlay still permits that tool, so the refusal comes from the cleared session.
  EXPECT_EQ(again[again.size() - 3]["content"],
            "TOOL_ERROR[vault_search]: VAULT_LOCKED: The vault is locked. Call identity_unlock first.");
}

}  // namespace
