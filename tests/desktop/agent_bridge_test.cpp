// Agent tasks in the real running program: a planning task against a scripted model at LLAMA_SERVER_HOST
// (completed; paused at its step limit and continued), and a file-read task that names the key escrow.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "agent/plan.h"
#include "support/desktop_program.h"
#include "support/event_stream.h"
#include "support/program_database.h"
#include "support/stub_server.h"

using nlohmann::json;
using zembra::test::BridgeClient;
using zembra::test::EventStream;
using zembra::test::Program;
using zembra::test::StubReply;
using zembra::test::StubRequest;
using zembra::test::StubServer;

namespace {

// Wraps the text in the part of a chat completion reply that carries the answer: one choice with
// one assistant message.
std::string completion(const std::string& content) {
  return json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}}.dump();
}

// Plays the model for each request, choosing the reply by the system prompt, which must be message
// 0 with the user text as message 1. Comparing with the agent's own prompt constants keeps the
// script in step when their wording changes. A request with another system prompt counts as a plan
// step and is echoed.
StubReply scripted(const StubRequest& req) {
  const json body = json::parse(req.body);
  const std::string system = body["messages"][0]["content"];
  const std::string user = body["messages"][1]["content"];
  if (system == zembra::agent::kPlanPrompt) return {.body = completion("1. Gather the numbers\n2. Draft the summary\n3. Check the draft")};
  if (system == zembra::agent::kVerifyPrompt) return {.body = completion("VERIFIED: looks right")};
  // Skips 6 characters of the user message and keeps 12, so the answer shows which goal reached
  // the synthesis: "Quarterly report" becomes "Quarterly re". A message shorter than 6 characters
  // would make substr throw.
  if (system == zembra::agent::kSynthesisPrompt) return {.body = completion("Summary for: " + body["messages"][1]["content"].get<std::string>().substr(6, 12))};
  return {.body = completion("did " + user)};
}

}  // namespace

TEST(AgentThroughTheBridge, PlanningTasksCompleteOrPauseAndContinueAndFileReadsStayInTheVault) {
  // Declared before the program so that it is destroyed after it, and the model address stays
  // served for the program's whole run.
  StubServer model;
  model.on_call("POST", "/v1/chat/completions", scripted);
  // The whole home is an indexed vault folder: the program's own files inside it stay unreadable.
  zembra::test::TempDir home;
  {
    zembra::test::ProgramDatabase db(home.path());
    auto pool = db.open();
    // The row is written and the pool closed before the program starts on the same home.
    ASSERT_TRUE(pool.execute("INSERT INTO indexed_folders (path) VALUES (?1)", {home.path().string()}));
    pool.close();
  }
  Program p({.home = home.path(), .env = {{"LLAMA_SERVER_HOST", model.url()}}});
  BridgeClient b(p);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  // Opened before the first task is created, so that early events of a task are not missed.
  EventStream events(b.base, b.token);
  // Matches on the task id as well as the name, since several tasks share this stream. On a
  // timeout it returns a null json; indexing that yields null, so the comparisons that follow fail
  // instead of crashing.
  auto event_for = [&](const std::string& name, const std::string& task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto e = events.wait_for([&](const EventStream::Event& e) { return e.name == name && e.data.value("taskId", "") == task; },
                             limit);
    return e ? e->data : json();
  };
  auto task_status = [&](const std::string& id) { return b.ok("task_get", {{"taskId", id}})["status"]; };

  // A planning task runs to its synthesised answer.
  const std::string goal = "Quarterly report";
  const std::string done = b.ok("task_create", {{"taskType", "PLANNING"}, {"payload", goal}}).get<std::string>();
  EXPECT_EQ(event_for("task-planning", done)["goal"], goal);
  json completed = event_for("task-completed", done);
  EXPECT_EQ(completed["phase"], "COMPLETED") << completed.dump();
  EXPECT_EQ(completed["output"], "Summary for: Quarterly re");
  // The completion event may arrive before the stored status changes, so the status is polled for
  // about 5 seconds, 100 rounds of 50 ms.
  for (int i = 0; i < 100 && task_status(done) != "COMPLETED"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(task_status(done), "COMPLETED");
  std::size_t progress = 0;
  for (const auto& e : events.events())
    if (e.name == "task-progress" && e.data.value("taskId", "") == done) ++progress;
  // The scripted plan has 3 lines: one progress event for the run plus two for each plan step
  // gives 7.
  EXPECT_EQ(progress, 1u + 3 * 2);

  // With three steps allowed the run pauses before its second plan step; continuing it finishes the
  // original goal.
  const std::string paused = b.ok("task_create", {{"taskType", "PLANNING"}, {"payload", goal}, {"maxSteps", 3}}).get<std::string>();
  json pause = event_for("agent-paused", paused);
  // The limit of 3 is used up by 1 + 2, the opening step and the first plan step with its two,
  // which leaves 2 of the 3 plan lines.
  EXPECT_EQ(pause["stepsComplete"], 3) << pause.dump();
  EXPECT_EQ(pause["remaining"], 2);
  EXPECT_EQ(pause["goal"], goal);
  for (int i = 0; i < 100 && task_status(paused) != "PAUSED"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(task_status(paused), "PAUSED");
  // The 5 extra steps raise the allowance to 8, enough for the 7 of a whole run.
  EXPECT_EQ(b.ok("agent_continue", {{"taskId", paused}, {"extraSteps", 5}}), "Task " + paused + " resumed (+5 steps)");
  json finished = event_for("task-completed", paused);
  // The same text as for the uninterrupted task shows that the goal survived the pause.
  EXPECT_EQ(finished["output"], "Summary for: Quarterly re") << finished.dump();

  // A file read naming the key escrow, with the whole home indexed, is refused; the task fails.
  const auto escrow = p.home / ".local" / "share" / "com.zembra.desktop" / "vault-key.escrow";
  std::filesystem::create_directories(escrow.parent_path());
  // An escrow the program has already written is left alone. The temporary stream closes at the
  // end of the statement, so the content is on file before a task asks for it.
  if (!std::filesystem::exists(escrow)) std::ofstream(escrow) << "{}";
  const std::string note = (p.home / "note.txt").string();
  std::ofstream(note) << "a note";
  const std::string read = b.ok("task_create", {{"taskType", "fs_read"}, {"payload", note}}).get<std::string>();
  // The control case: a plain file in the same indexed home can be read, so the refusal below
  // comes from the escrow path and not from a folder that was never indexed.
  EXPECT_EQ(event_for("task-completed", read)["output"], "a note");
  const std::string blocked = b.ok("task_create", {{"taskType", "fs_read"}, {"payload", escrow.string()}}).get<std::string>();
  json dead;
  // Waits up to about 20 seconds, 400 rounds of 50 ms, for an error text to be recorded. The last
  // reply is kept so that a failed assertion can print it.
  for (int i = 0; i < 400; ++i) {
    dead = b.ok("task_get", {{"taskId", blocked}});
    if (dead["error_msg"].is_string()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(dead["error_msg"].is_string()) << dead.dump();
  EXPECT_EQ(dead["error_msg"], "TOOL_ERR: fs_read path traversal blocked — '" + escrow.string() + "' is outside vault boundary");
}
