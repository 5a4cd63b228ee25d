// The planning agent: plan lines, the model call (against the real llama-server with the tiny model and
// a scripted stand-in), and whole runs with their events, progress records, pause and texts.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "agent/execute.h"
#include "agent/plan.h"
#include "config/endpoints.h"
#include "agent/queue_fixture.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "support/tiny_llama_server.h"
#include "util/utf8.h"

namespace zembra {
namespace {

using nlohmann::json;
using test::ScopedEnv;
using test::StubReply;
using test::StubRequest;
using test::StubServer;

TEST(PlanSteps, NumberedLineTable) {
  struct Case {
    std::string line;
    std::optional<std::string> step;
  };
  const Case cases[] = {
      {"1. Search the web for prices", "Search the web for prices"},
      {"12) Compare", "Compare"},
      {"3:Summarise", "Summarise"},
      {"4.) Verify", "Verify"},
      {"7 . Write email", ". Write email"},
      {"1. Go", std::nullopt},
      {"1. Read", "Read"},
      {"2024 was a good year", "was a good year"},
      {"Step 2: Check the results", "check the results"},
      {"STEP 10) FINAL REPORT", "final report"},
      {"Step one: gather data", "one: gather data"},
      {"Step 2: Do", std::nullopt},
      {"Steps: gather data", std::nullopt},
      {"- item", std::nullopt},
      {"", std::nullopt},
      {" \t\u3000", std::nullopt},
      {"1. \u00e9\u00e9", "\u00e9\u00e9"},
      {"  3. padded  ", "padded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(agent::parse_numbered_step(c.line), c.step);
  }
  // Lines end at \n and a \r right before it is dropped, while the lone \r inside "Second\rthing"
  // stays. "Plan:" and the too short "3. Go" yield nothing, so four numbered lines give three
  // steps.
  EXPECT_EQ(agent::collect_plan_steps("Plan:\r\n1. First thing\r\n2. Second\rthing\n\n3. Go\nStep 4: last one"),
            (std::vector<std::string>{"First thing", "Second\rthing", "last one"}));
  // Pins the prompt's length in bytes, so an edit that adds or drops text is noticed here.
  EXPECT_EQ(agent::kVerifyPrompt.size(), 267u);
}

TEST(PlanHosts, DefaultsAndEmptyValues) {
  {
    // Unset: the program's own defaults, the same the rest of the program uses.
    ScopedEnv a{"OLLAMA_HOST", std::nullopt}, b{"LLAMA_SERVER_HOST", std::nullopt};
    // Compared with the functions in config, not with a literal, so a changed default needs no
    // change in this test.
    EXPECT_EQ(agent::ollama_host_or_default(), config::ollama_host());
    EXPECT_EQ(agent::llama_server_host_or_default(), config::llama_server_host());
  }
  {
    ScopedEnv a{"OLLAMA_HOST", "http://127.0.0.1:47001"}, b{"LLAMA_SERVER_HOST", "http://127.0.0.1:47002"};
    EXPECT_EQ(agent::ollama_host_or_default(), "http://127.0.0.1:47001");
    EXPECT_EQ(agent::llama_server_host_or_default(), "http://127.0.0.1:47002");
  }
  // A variable that is set but empty counts as set: the empty text comes back and no default takes
  // its place.
  ScopedEnv a{"OLLAMA_HOST", ""}, b{"LLAMA_SERVER_HOST", ""};
  EXPECT_EQ(agent::ollama_host_or_default(), "");
  EXPECT_EQ(agent::llama_server_host_or_default(), "");
}

// Builds a minimal chat reply with the text at choices[0].message.content. json::array makes
// choices a list whatever nlohmann::json would deduce from the nested braces.
std::string completion(const std::string& content) {
  return json{{"choices", json::array({{{"message", {{"role", "assistant"}, {"content", content}}}}})}}.dump();
}

TEST(ChatCompletion, RequestRepliesAndErrors) {
  StubServer stub;
  ScopedEnv host{"LLAMA_SERVER_HOST", stub.url()};
  // The blanks and the line break around the text have to be gone from the result.
  stub.on("POST", "/v1/chat/completions", {.body = completion("  answer \n")});
  auto r = agent::chat_completion({{"system", "sys"}, {"user", "u"}}, 0.3f);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "answer");
  // The body is compared as text. nlohmann::json sorts object keys, hence "content" before "role".
  // The temperature is passed as 0.3f, which widened to double would print as 0.30000001192092896,
  // so the plain 0.3 shows that it is not just widened.
  EXPECT_EQ(stub.requests().at(0).body,
            R"({"messages":[{"content":"sys","role":"system"},{"content":"u","role":"user"}],"stream":false,"temperature":0.3})");
  struct Case {
    StubReply reply;
    std::string want;
  };
  // A status other than success reports the code, its reason phrase and the body. Text that is not
  // JSON is LLM_PARSE. Valid JSON without a string at choices[0].message.content, be it an empty
  // list, a number or a top-level array, is LLM_EMPTY.
  const Case cases[] = {
      {{.status = 503, .body = "busy"}, "LLM_ERROR 503 Service Unavailable: busy"},
      {{.body = "not json"}, "LLM_PARSE: "},
      {{.body = R"({"choices":[]})"}, "LLM_EMPTY: no content in response"},
      {{.body = R"({"choices":[{"message":{"content":7}}]})"}, "LLM_EMPTY: no content in response"},
      {{.body = R"([1])"}, "LLM_EMPTY: no content in response"},
  };
  for (const Case& c : cases) {
    stub.on("POST", "/v1/chat/completions", c.reply);
    auto e = agent::chat_completion({{"system", "s"}, {"user", "u"}}, 0.1f);
    ASSERT_FALSE(e);
    // Prefixes are compared because the parse case ends in the JSON parser's own wording.
    EXPECT_TRUE(e.error().message.starts_with(c.want)) << e.error().message;
  }
  // The variable is read at each call.
  ScopedEnv closed{"LLAMA_SERVER_HOST", "http://127.0.0.1:" + std::to_string(test::free_loopback_port())};
  // The inner override now hides the stub's address, and its port was picked as free, so the
  // connection itself fails. That is reported apart from a server that answers with an error
  // status.
  auto down = agent::chat_completion({{"system", "s"}, {"user", "u"}}, 0.1f);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message.starts_with("LLM_UNREACHABLE: ")) << down.error().message;
}

TEST(ChatCompletion, TheRealLlamaServerAcceptsTheRequest) {
  // The -n 8 option caps the generated tokens, which keeps the run short.
  test::TinyLlamaServer server({"-n", "8"});
  ASSERT_TRUE(server.wait_healthy()) << server.log();
  ScopedEnv host{"LLAMA_SERVER_HOST", server.url()};
  auto r = agent::chat_completion({{"system", std::string(agent::kPlanPrompt)}, {"user", "Write a report"}}, 0.3f);
  ASSERT_TRUE(r) << r.error().message;
  // What the tiny model writes cannot be foretold, so the check is that trimming the result once
  // more changes nothing.
  EXPECT_EQ(*r, std::string(utf8::trim(*r)));
  // A request the server refuses (more than its context holds) is an LLM_ERROR with the status.
  std::string huge;
  // The loop builds 188,890 bytes: 100,000 for "word" and the blank, 88,890 for the digits of 0 to
  // 19999.
  for (int i = 0; i < 20000; ++i) huge += "word" + std::to_string(i) + " ";
  auto refused = agent::chat_completion({{"system", huge}, {"user", "u"}}, 0.3f);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("LLM_ERROR ")) << refused.error().message;
}

// A model stand-in that answers each phase by its system prompt.
struct ScriptedModel {
  std::string plan = "1. Collect the figures\n2. Compare them\n3. Write it up";
  std::vector<std::string> verdicts{"VERIFIED: fine"};  // in order; the last repeats
  // Any value but 200 makes the synthesis request fail with that status.
  int synthesis_status = 200;
  // verify_calls also picks the next verdict, so a test that swaps the verdicts between runs has
  // to set it back to 0.
  std::size_t verify_calls = 0, retry_calls = 0;
  std::mutex mu;

  // Tells the phases apart by the system message and echoes the user message in step results, so
  // that an expected output names the step and the attempt it came from. The lock covers the whole
  // body because the counters change here.
  StubReply answer(const StubRequest& req) {
    std::lock_guard lock(mu);
    const json body = json::parse(req.body);
    const std::string system = body["messages"][0]["content"];
    const std::string user = body["messages"][1]["content"];
    if (system == agent::kPlanPrompt) return {.body = completion(plan)};
    if (system == agent::kVerifyPrompt) {
      // The index stops at the last verdict: with two verdicts, calls one to three read entries 0,
      // 1 and 1. The list must not be empty, as size() - 1 would then wrap round.
      const std::string v = verdicts[std::min(verify_calls++, verdicts.size() - 1)];
      return {.body = completion(v)};
    }
    if (system == agent::kSynthesisPrompt) {
      if (synthesis_status != 200) return {.status = synthesis_status, .body = "down"};
      return {.body = completion("The final answer.")};
    }
    // A second attempt is known by the opening words of its prompt and answers with "better: ",
    // where a first attempt gets "done: ".
    if (system.starts_with("Your previous attempt")) {
      ++retry_calls;
      return {.body = completion("better: " + user)};
    }
    // Whatever matched no prompt above is taken for the execution of a step.
    return {.body = completion("done: " + user)};
  }
};

class PlanRun : public test::QueueTest {
 protected:
  // The base set-up comes first because it opens the database and fills the context that run()
  // hands on.
  void SetUp() override {
    QueueTest::SetUp();
    stub.on_call("POST", "/v1/chat/completions", [this](const StubRequest& r) { return model.answer(r); });
  }
  // Runs one planning task to its end and folds both outcomes into one string, with failures
  // marked by "ERR:". INSERT OR REPLACE lets a test call it again with the same id: the old row
  // goes as a whole, so columns not named here return to their defaults.
  std::string run(std::optional<std::string> goal, std::int64_t max_steps = 10) {
    EXPECT_TRUE(pool.execute("INSERT OR REPLACE INTO task_queue (id, task_type, payload, status, max_steps) "
                             "VALUES ('p', 'PLANNING', ?1, 'RUNNING', ?2)",
                             {goal, max_steps}));
    // The goal is moved only now, since the INSERT above still needed it.
    agent::ClaimedTask t{"p", "PLANNING", std::move(goal), 0, max_steps, 0};
    auto op = agent::execute_task(ctx, t, cancel);
    // get() blocks until the coroutine has ended, so the local task outlives it.
    auto r = asio::co_spawn(platform::shared_runtime().executor(), std::move(op), asio::use_future).get();
    return r ? *r : "ERR:" + r.error();
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : events.events()) out.push_back(e.name);
    return out;
  }
  // The order of these members matters: the stub's handler uses the model, and the host override
  // needs the stub's address. Members are destroyed in reverse, so the stub goes before the model
  // it calls.
  ScriptedModel model;
  StubServer stub;
  ScopedEnv host{"LLAMA_SERVER_HOST", stub.url()};
  std::shared_ptr<platform::http::CancelToken> cancel = std::make_shared<platform::http::CancelToken>();
};

TEST_F(PlanRun, PlansExecutesVerifiesAndSynthesises) {
  EXPECT_EQ(run("  Compare Q3 and Q4  "), "The final answer.");
  // Seven progress events: one for the finished plan, then an EXECUTING and a VERIFYING event for
  // each of the three steps.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"task-planning", "task-progress", "task-progress", "task-progress",
                                                     "task-progress", "task-progress", "task-progress", "task-progress",
                                                     "task-completed"}));
  const auto p = events.payloads("task-progress");
  EXPECT_EQ(events.payloads("task-planning")[0], json({{"goal", "Compare Q3 and Q4"}, {"phase", "PLANNING"}, {"taskId", "p"}}));
  // Planning itself is step 1, so the plan's three entries run as steps 2, 3 and 4.
  EXPECT_EQ(p[0], json({{"maxSteps", 10}, {"phase", "PLANNING"},
                        {"plan", {"Collect the figures", "Compare them", "Write it up"}}, {"step", 1}, {"taskId", "p"}}));
  EXPECT_EQ(p[1], json({{"currentStep", "Collect the figures"}, {"maxSteps", 10}, {"phase", "EXECUTING"}, {"step", 2}, {"taskId", "p"}}));
  EXPECT_EQ(p[2], json({{"maxSteps", 10}, {"phase", "VERIFYING"}, {"step", 2}, {"taskId", "p"}}));
  // Index 5 is the third entry's EXECUTING event: one plan event, then two events for each of the
  // two entries before it.
  EXPECT_EQ(p[5], json({{"currentStep", "Write it up"}, {"maxSteps", 10}, {"phase", "EXECUTING"}, {"step", 4}, {"taskId", "p"}}));
  EXPECT_EQ(events.payloads("task-completed")[0], json({{"output", "The final answer."}, {"phase", "COMPLETED"}, {"taskId", "p"}}));
  // The record holds the last step alone, as each step's record takes the place of the one before.
  EXPECT_EQ(column("p", "progress"),
            R"({"output_preview":"done: Write it up","phase":"EXECUTING","step":4,"verified":true})");
  EXPECT_EQ(column("p", "step_index"), "4");
  EXPECT_EQ(column("p", "payload"), "  Compare Q3 and Q4  ");  // the input stays

  // The requests: plan (0.3), then per step execute (0.5) and verify (0.1), then synthesis (0.4).
  const auto reqs = stub.requests();
  ASSERT_EQ(reqs.size(), 1u + 3 * 2 + 1);
  auto body = [&](std::size_t i) { return json::parse(reqs[i].body); };
  EXPECT_EQ(body(0)["temperature"], 0.3);
  EXPECT_EQ(body(0)["messages"][1]["content"], "Compare Q3 and Q4");
  // The first executed step gets the goal and the plan as its context; there are no results yet.
  EXPECT_EQ(body(1)["messages"][0]["content"],
            "You are executing step 2 of an agent plan. Context so far:\n\nGoal: Compare Q3 and Q4\n\nPlan:\n"
            "1. Collect the figures\n2. Compare them\n3. Write it up\n\nExecute the following step precisely and "
            "concisely. Output ONLY the result.");
  EXPECT_EQ(body(2)["messages"][1]["content"], "Step: Collect the figures\n\nResult:\ndone: Collect the figures");
  // The synthesis gets the same context grown by each step's text and result, in the order they
  // ran.
  EXPECT_EQ(body(7)["messages"][1]["content"],
            "Goal: Compare Q3 and Q4\n\nPlan:\n1. Collect the figures\n2. Compare them\n3. Write it up"
            "\n\nStep 2: Collect the figures\nResult: done: Collect the figures"
            "\n\nStep 3: Compare them\nResult: done: Compare them"
            "\n\nStep 4: Write it up\nResult: done: Write it up");
  // The three keys are messages, stream and temperature.
  for (std::size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(body(i).size(), 3u);
  auto out = printed();
  // goal_len=17 is the trimmed goal, without the two blanks on either side. In "step 2/4" the
  // total is the planning step plus three entries, not the limit of 10.
  for (const char* l : {"[PLANNING] task=p goal_len=17", "[PLANNING] task=p plan_steps=3",
                        "[PLANNING] task=p executing step 2/4: Collect the figures",
                        "[PLANNING] task=p step 4 VERIFIED (attempt 1)"})
    EXPECT_NE(std::find(out.begin(), out.end(), l), out.end()) << l;
}

TEST_F(PlanRun, VerdictsRetriesAndFallbacks) {
  model.plan = "1. Only step here";
  struct Case {
    std::vector<std::string> verdicts;
    std::size_t retries;
    std::string summary_result;  // the step's final result
  };
  const Case cases[] = {
      {{"verified: lower case counts"}, 0, "done: Only step here"},
      {{"**VERIFIED**: marked up does not", "VERIFIED"}, 1, "better: Only step here"},
      {{"\u200bVERIFIED: neither does a leading non-blank", "VERIFIED"}, 1, "better: Only step here"},
      {{"v\u0131\u0307rified"}, 1, "[UNVERIFIED after 2 retries] better: Only step here"},
      {{"ver\u0131f\u0131ed: dotless i upper-cases to I"}, 0, "done: Only step here"},
      {{"RETRY: wrong", "RETRY: still wrong"}, 1, "[UNVERIFIED after 2 retries] better: Only step here"},
  };
  model.synthesis_status = 500;  // the output is then the step summaries
  for (const Case& c : cases) {
    model.verdicts = c.verdicts;
    // Without the reset a case would start at a later verdict than its first.
    model.verify_calls = model.retry_calls = 0;
    EXPECT_EQ(run("goal"), "**Step 2**: Only step here\n" + c.summary_result);
    EXPECT_EQ(model.retry_calls, c.retries);
  }
  auto out = printed();
  EXPECT_NE(std::find(out.begin(), out.end(), "[PLANNING] task=p step 2 RETRY (2/2): RETRY: still wrong"), out.end());

  // Two steps and a failed synthesis: the summaries joined by a blank line.
  model.plan = "1. First step\n2. Second step";
  model.verdicts = {"VERIFIED"};
  // With more than one step the fallback keeps their order and numbers them from 2, like the run
  // itself.
  EXPECT_EQ(run("goal"), "**Step 2**: First step\ndone: First step\n\n**Step 3**: Second step\ndone: Second step");
}

TEST_F(PlanRun, PausesWhenTheNextStepReachesTheLimit) {
  // The limit is tested before a step starts: planning is step 1, the first entry runs as step 2,
  // and step 3 equals the limit and is held back. The pause is returned as a normal result, not as
  // an error.
  EXPECT_EQ(run("goal", 3), "PAUSED: reached step limit (3 steps). Use 'Continue +5 Steps' to resume.");
  EXPECT_EQ(status("p"), "PAUSED");
  EXPECT_EQ(column("p", "step_index"), "3");
  // stepsComplete carries the number of the step held back, 3. remaining counts plan entries not
  // yet run: one of three ran, so 2.
  EXPECT_EQ(events.payloads("agent-paused"),
            (std::vector<json>{{{"goal", "goal"}, {"maxSteps", 3}, {"remaining", 2}, {"stepsComplete", 3}, {"taskId", "p"}}}));
  EXPECT_EQ(events.count("task-completed"), 0u);

  // At a limit of 2 the run pauses right after planning, whose record was saved first.
  events.clear();
  EXPECT_TRUE(run("goal", 2).starts_with("PAUSED: reached step limit (2 steps)"));
  EXPECT_EQ(column("p", "progress"),
            R"({"phase":"PLANNING","step_count":3,"steps":["Collect the figures","Compare them","Write it up"]})");
  EXPECT_EQ(column("p", "step_index"), "2");
  // No entry ran, so all three remain.
  EXPECT_EQ(events.payloads("agent-paused")[0]["remaining"], 3);
}

TEST_F(PlanRun, FailuresAndPreview) {
  // A blank goal and a NULL payload end alike, before a plan is asked for.
  EXPECT_EQ(run("  "), "ERR:PLANNING: empty goal payload");
  EXPECT_EQ(run(std::nullopt), "ERR:PLANNING: empty goal payload");
  // None of these lines opens with a number or "Step", so the reply yields an empty plan, which is
  // an error.
  model.plan = "Sure! Here you go.\n- a\n- b";
  EXPECT_EQ(run("goal"), "ERR:PLANNING: LLM produced no steps for goal: goal");
  {
    events.clear();
    ScopedEnv closed{"LLAMA_SERVER_HOST", "http://127.0.0.1:" + std::to_string(test::free_loopback_port())};
    ASSERT_TRUE(pool.execute("UPDATE task_queue SET progress = NULL WHERE id = 'p'"));
    const std::string r = run("goal");
    EXPECT_TRUE(r.starts_with("ERR:LLM_UNREACHABLE: ")) << r;
    // With the model out of reach no progress is saved, although the planning event has already
    // been sent.
    EXPECT_EQ(column("p", "progress"), "<none>");
    EXPECT_EQ(events.count("task-planning"), 1u);
  }
  // A result of 150 bytes is previewed by its first 100; a cut inside a character moves back before it.
  model.plan = "1. Long answer please";
  // Replaces the fixture's handler. The lambda has several returns that must agree on one type,
  // hence the spelled-out StubReply.
  stub.on_call("POST", "/v1/chat/completions", [this](const StubRequest& r) {
    const json body = json::parse(r.body);
    if (body["messages"][0]["content"] == agent::kPlanPrompt) return StubReply{.body = completion(model.plan)};
    if (body["messages"][0]["content"] == agent::kVerifyPrompt) return StubReply{.body = completion("VERIFIED")};
    return StubReply{.body = completion(std::string(99, 'a') + "\u00e9" + std::string(49, 'b'))};
  });
  run("goal");
  const json rec = json::parse(column("p", "progress"));
  EXPECT_EQ(rec["output_preview"], std::string(99, 'a'));
}

// The plan is answered at once and the step's reply is held for five seconds, so the cancellation
// at 500 ms falls into the wait for the step.
TEST_F(PlanRun, NothingIsWrittenOnceTheRunIsAbandoned) {
  stub.on_call("POST", "/v1/chat/completions", [this](const StubRequest& r) {
    const json body = json::parse(r.body);
    if (body["messages"][0]["content"] == agent::kPlanPrompt) return StubReply{.body = completion("1. Slow step here")};
    return StubReply{.body = completion("late"), .delay = std::chrono::seconds(5)};
  });
  std::thread limit([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cancel->cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run("goal"), "ERR:cancelled");
  // A std::thread that is still joinable when destroyed ends the program, so the join comes before
  // anything else can leave the test.
  limit.join();
  // Three seconds lie between the cancellation at 0.5 s and the reply at 5 s, so passing means the
  // pending call was cut off and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(json::parse(column("p", "progress"))["phase"], "PLANNING");  // only the planning record
  EXPECT_EQ(events.count("task-completed"), 0u);
}

}  // namespace
}  // namespace zembra
