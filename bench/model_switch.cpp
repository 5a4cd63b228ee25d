// Switching the chat model in the running program: the time from `set_active_model` through the bridge
// to the `model-ready` event of the restarted llama-server, and the resident memory of the program and of
// llama-server afterwards. Runs the real program headless, the real bin/llama-server with the tiny
// generated model, and a loopback stand-in for the model server whose /api/show names that file.
// llama-server listens on a free loopback port of this run (the program follows LLAMA_SERVER_URL).
//
// Counters: program_rss_mb and llama_server_rss_mb (VmRSS once the last switch is ready). The manual time
// of each iteration is one switch (stop, production pause and health polling included).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "ratio.h"
#include "support/desktop_program.h"
#include "support/event_stream.h"
#include "support/stub_server.h"
#include "support/tiny_llama_server.h"

namespace {
using Clock = zembra::test::EventStream::Clock;
using nlohmann::json;

// When a "model-ready" of `model` arrived at or after `since`.
std::optional<Clock::time_point> ready_at(zembra::test::EventStream& events, const std::string& model,
                                          Clock::time_point since, std::chrono::seconds limit) {
  auto e = events.wait_for(
      [&](const zembra::test::EventStream::Event& e) {
        return e.name == "model-ready" && e.at >= since && e.data.is_object() && e.data.value("model", "") == model;
      },
      limit);
  if (!e) return std::nullopt;
  return e->at;
}

double rss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// The llama-server process that `parent` started.
std::optional<pid_t> llama_server_child(pid_t parent) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    long ppid = 0;
    if (!(stat >> pid >> comm >> state >> ppid)) continue;
    if (ppid == parent && comm == "(llama-server)") return static_cast<pid_t>(std::stol(pid));
  }
  return std::nullopt;
}

void BM_SetActiveModelUntilReady(benchmark::State& state) {
  zembra::test::StubServer models;
  const std::string gguf = zembra::test::tiny_llama_model().string();
  models.on("GET", "/api/tags",
            {.body = json{{"models",
                           {{{"name", "qwen2.5:3b"}}, {{"name", "nomic-embed-text:latest"}},
                            {{"name", "tiny-a:latest"}}, {{"name", "tiny-b:latest"}}}}}
                         .dump()});
  models.on("POST", "/api/show", {.body = json{{"modelfile", "FROM " + gguf + "\n"}}.dump()});

  zembra::test::Program program({.env = {{"OLLAMA_HOST", models.url()}}});
  auto [base, token] = program.ui();
  if (base.empty()) {
    state.SkipWithError("the program printed no UI line");
    return;
  }
  zembra::test::EventStream events(base, token);
  // The program's own first launch (the default model, after its model check) comes first.
  const auto started = Clock::now();
  if (!ready_at(events, "qwen2.5:3b", started - std::chrono::hours(1), std::chrono::seconds(180))) {
    state.SkipWithError("the first llama-server launch never became ready");
    return;
  }

  int n = 0;
  for (auto _ : state) {
    const std::string model = (n++ % 2 == 0) ? "tiny-a:latest" : "tiny-b:latest";
    const auto t0 = Clock::now();
    auto r = program.ipc(base, token, "set_active_model", json{{"model", model}}.dump());
    if (!r || r->status != 200) {
      state.SkipWithError("set_active_model failed");
      return;
    }
    auto ready = ready_at(events, model, t0, std::chrono::seconds(180));
    if (!ready) {
      state.SkipWithError("no model-ready after set_active_model");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(*ready - t0).count());
  }
  const pid_t pid = program.child->pid();
  state.counters["program_rss_mb"] = rss_mb(pid);
  if (auto llama = llama_server_child(pid)) state.counters["llama_server_rss_mb"] = rss_mb(*llama);
}
BENCHMARK(BM_SetActiveModelUntilReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(zembra::bench::sized(4, 1));

}  // namespace

// No baseline of its own: the figures are the times above.
ZEMBRA_BENCH_MAIN_WITH_RATIOS();
