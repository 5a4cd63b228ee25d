#pragma once
// A chat turn's surroundings for tests: a real encrypted database, the Orchestrator with a sensor folder
// of its own, a recording window, a manual clock, loopback stand-ins for the rewrite and embedding servers,
// and a way to run a turn to its end from a test thread.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "db/db_fixture.h"
#include "platform/events.h"
#include "platform/runtime.h"
#include "query/turn.h"
#include "support/stub_server.h"
#include "support/test_env.h"

namespace zembra::test {

inline std::string sse(const nlohmann::json& delta) {
  return "data: " + nlohmann::json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump() + "\n\n";
}

class TurnTest : public DbTest {
 protected:
  TurnTest()
      : rewrite_url_("LLAMA_SERVER_HOST", rewrite_.url()), embed_url_("OLLAMA_HOST", embed_.url()) {}

  void SetUp() override {
    pool_ = open();
    ASSERT_TRUE(pool_.valid());
    // Web search providers at a closed loopback port: a turn never reaches outside the machine.
    web_search::Settings search;
    search.brave_url = search.ddg_lite_url = "http://127.0.0.1:1";
    search.searxng_instances = {"http://127.0.0.1:1"};
    auto o = orchestrator::new_orchestrator(std::nullopt, std::nullopt, search);
    ASSERT_TRUE(o);
    o->sensor_root = home_.path() / "sys";
    auto& rt = platform::shared_runtime();
    services_.app.main_window = [this] { return &window_; };
    services_.app.clock = &clock_;
    services_.orchestrator = orchestrator::make_shared_orchestrator(rt.executor(), std::move(*o));
    services_.pool = pool_;
    services_.governor = std::make_shared<governor::Governor>();
    services_.spell = std::make_shared<spell::SpellCorrectorSlot>(rt.executor());
  }

  // A sensor reading of `celsius` (hot above 80).
  void set_temperature(int celsius) {
    write_file(home_.path() / "sys" / "class" / "hwmon" / "hwmon0" / "temp1_input", std::to_string(celsius * 1000));
  }

  Result<std::string> run(query::TurnRequest request) { return run_with(services_, std::move(request)); }
  static Result<std::string> run_with(const query::TurnServices& services, query::TurnRequest request) {
    std::promise<Result<std::string>> done;
    auto f = done.get_future();
    platform::shared_runtime().spawn([&]() -> asio::awaitable<void> {
      auto turn = query::run_query_pipeline(services, request);
      done.set_value(co_await std::move(turn));
    });
    return f.get();
  }

  // Polls until `sql` gives a first value equal to `want` (spawned tasks write after the turn).
  bool wait_value(const std::string& sql, const db::Value& want, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto v = pool_.query_value(sql);
      if (v && *v && (*v)->raw() == want.raw()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::int64_t count(const std::string& sql) {
    auto v = pool_.query_value(sql);
    return v && *v ? (*v)->as_int() : -1;
  }

  StubServer rewrite_;  // LLAMA_SERVER_HOST: the follow-up rewrite
  StubServer embed_;    // OLLAMA_HOST: the intent-memory embedding
  ScopedEnv rewrite_url_, embed_url_;
  db::DbPool pool_;
  platform::RecordingEventSink window_;
  platform::ManualClock clock_;
  query::TurnServices services_;
};

}  // namespace zembra::test
