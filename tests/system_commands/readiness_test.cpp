// The readiness report against loopback stand-ins for the model server and llama-server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/commands.h"
#include "app/dispatch_harness.h"
#include "support/stub_server.h"
#include "support/test_env.h"
#include "system_commands/readiness.h"

namespace zembra {
namespace {
using nlohmann::json;
using system_commands::check_system_readiness;
using system_commands::ReadinessProbes;

// Checks the JSON report of check_system_readiness by controlling what it reads. Fixed probe
// functions supply disk space, memory and AVX2, while environment variables point its HTTP
// requests at two stub servers and choose the model name and the video memory. The fixture sets a
// neutral environment that single cases override for their own scope. The last test goes through
// the registered command instead, so there the machine itself provides the figures.
ReadinessProbes fixed_probes(uint64_t free_bytes, uint64_t memory, bool avx2) {
  return {[=] { return free_bytes; }, [=] { return memory; }, [=] { return avx2; }};
}

class Readiness : public ::testing::Test {
 protected:
  Readiness()
      : ollama_env_("OLLAMA_HOST", ollama_.url()),
        llama_env_("LLAMA_SERVER_URL", llama_.url()),
        vram_("ZEMBRA_VRAM_MB_OVERRIDE", std::nullopt),
        model_("ZEMBRA_MODEL", std::nullopt) {}

  // The servers must be declared before the environment overrides: members are constructed in
  // declaration order, and the overrides call url() on servers that already have to exist.
  test::StubServer ollama_, llama_;
  test::ScopedEnv ollama_env_, llama_env_, vram_, model_;
};

TEST_F(Readiness, BootstrapModelNeedsTheExactNameListedAndAHealthyServer) {
  // Entries with a numeric name or no name stand before the wanted one, so a ready result also
  // shows that malformed entries are skipped instead of spoiling the list.
  const std::string listed = R"({"models":[{"name":7},{"size":1},{"name":"qwen2.5:3b"},{"name":""}]})";
  struct Case {
    const char* what;
    std::optional<std::string> model_env;
    int tags_status;
    std::string tags_body;
    int health_status;
    bool ready;
  };
  // Readiness needs both answers: the listed name must match in full, so "qwen2.5" does not match
  // "qwen2.5:3b", and a 503 from the health route outweighs a listed model.
  const Case cases[] = {
      {"default model listed, server healthy", std::nullopt, 200, listed, 200, true},
      {"listed while llama-server still loads", std::nullopt, 200, listed, 503, false},
      {"name without its tag", std::string("qwen2.5"), 200, listed, 200, false},
      {"name set in the environment", std::string("qwen2.5:3b"), 200, listed, 200, true},
      {"another model", std::string("llama3.1:8b"), 200, listed, 200, false},
      {"empty name, listed empty", std::string(""), 200, listed, 200, true},
      {"model server error status", std::nullopt, 500, listed, 200, false},
      {"body not JSON", std::nullopt, 200, "qwen2.5:3b", 200, false},
      {"models is an object", std::nullopt, 200, R"({"models":{"name":"qwen2.5:3b"}})", 200, false},
      {"models missing", std::nullopt, 200, R"({"name":"qwen2.5:3b"})", 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnv model("ZEMBRA_MODEL", c.model_env);
    ollama_.on("GET", "/api/tags", {.status = c.tags_status, .body = c.tags_body});
    llama_.on("GET", "/health", {.status = c.health_status, .body = R"({"status":"ok"})"});
    // The stub lives through all the cases, so its request log is emptied here to make the count
    // below belong to this case alone.
    llama_.clear_requests();
    const auto r = check_system_readiness(fixed_probes(10ull << 30, 16ull << 30, true));
    EXPECT_EQ(r["bootstrap_model_ready"], c.ready);
    EXPECT_EQ(llama_.count("/health"), 1u);  // asked in every case
  }
}

TEST_F(Readiness, ServersDownGiveNotReadyAndNothingElseChanges) {
  // The stub is destroyed at the end of the inner block, which leaves a well-formed URL with no
  // server of ours behind it.
  std::string gone_url;
  {
    test::StubServer gone;
    gone_url = gone.url();
  }
  llama_.on("GET", "/health", {.status = 200});
  ollama_.on("GET", "/api/tags", {.body = R"({"models":[{"name":"qwen2.5:3b"}]})"});
  const auto probes = fixed_probes(6ull << 30, 8ull << 30, false);
  const json up = check_system_readiness(probes);
  EXPECT_EQ(up["bootstrap_model_ready"], true);
  for (const char* var : {"OLLAMA_HOST", "LLAMA_SERVER_URL"}) {
    SCOPED_TRACE(var);
    test::ScopedEnv down(var, gone_url);
    json r = check_system_readiness(probes);
    EXPECT_EQ(r["bootstrap_model_ready"], false);
    // With the expected difference evened out, comparing the whole objects shows that no other
    // member moved when a server was down.
    r["bootstrap_model_ready"] = true;
    EXPECT_EQ(r, up);
  }
  // The loop's overrides have ended, so llama-server is reachable again and only the model
  // server's address can cause the false result.
  test::ScopedEnv nonsense("OLLAMA_HOST", "");
  EXPECT_EQ(check_system_readiness(probes)["bootstrap_model_ready"], false);
}

TEST_F(Readiness, MachineThresholdsAndTheProfile) {
  constexpr uint64_t GiB = 1ull << 30;
  struct Case {
    uint64_t free_bytes, memory;
    bool avx2;
    std::optional<std::string> vram;
    std::string expected;
  };
  // The rows sit on the edges. Disk space must exceed 5 GiB, so 5368709120 bytes fail and one more
  // passes. Memory must reach 8 GiB, so one byte less fails and is reported as 7, because ram_gb
  // rounds down; 64.5 GiB likewise gives 64. An override that is not a number counts as 0 MB, tier
  // "none". The largest 64-bit value must print unsigned.
  const Case cases[] = {
      {5 * GiB, 8 * GiB, true, std::nullopt,
       R"({"disk_space_ok":false,"free_bytes":5368709120,"ram_ok":true,"ram_gb":8,"avx2_ok":true,)"
       R"("bootstrap_model_ready":false,"vram_mb":0,"gpu_tier":"none"})"},
      {5 * GiB + 1, 8 * GiB - 1, false, std::string("4096"),
       R"({"disk_space_ok":true,"free_bytes":5368709121,"ram_ok":false,"ram_gb":7,"avx2_ok":false,)"
       R"("bootstrap_model_ready":false,"vram_mb":4096,"gpu_tier":"mid"})"},
      {0, 0, true, std::string("8192"),
       R"({"disk_space_ok":false,"free_bytes":0,"ram_ok":false,"ram_gb":0,"avx2_ok":true,)"
       R"("bootstrap_model_ready":false,"vram_mb":8192,"gpu_tier":"high"})"},
      {~0ull, 64 * GiB + GiB / 2, true, std::string("not a number"),
       R"({"disk_space_ok":true,"free_bytes":18446744073709551615,"ram_ok":true,"ram_gb":64,"avx2_ok":true,)"
       R"("bootstrap_model_ready":false,"vram_mb":0,"gpu_tier":"none"})"},
  };
  // An empty model list keeps bootstrap_model_ready false in each row, although the health route
  // answers 200.
  ollama_.on("GET", "/api/tags", {.body = R"({"models":[]})"});
  llama_.on("GET", "/health", {.status = 200});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    test::ScopedEnv vram("ZEMBRA_VRAM_MB_OVERRIDE", c.vram);
    // Comparing the dumped text, not parsed objects, also fixes the order of the members.
    EXPECT_EQ(check_system_readiness(fixed_probes(c.free_bytes, c.memory, c.avx2)).dump(), c.expected);
  }
}

TEST_F(Readiness, TheCommandMeasuresThisMachine) {
  ollama_.on("GET", "/api/tags", {.body = R"({"models":[{"name":"qwen2.5:3b"}]})"});
  llama_.on("GET", "/health", {.status = 200});
  test::DispatchHarness h;
  main::register_all_commands(h.d());
  const json r = json::parse(h.call("check_system_readiness", "{}"));
  ASSERT_EQ(r.size(), 8u) << r.dump();
  EXPECT_TRUE(r["free_bytes"].is_number_unsigned());
  // The free space of the test machine is unknown, so the expected flag is worked out from the
  // reported number with the same 5 GiB limit.
  EXPECT_EQ(r["disk_space_ok"], r["free_bytes"].get<uint64_t>() > (5ull << 30));
  EXPECT_GT(r["ram_gb"].get<uint64_t>(), 0u);  // /proc/meminfo is readable here
  EXPECT_TRUE(r["avx2_ok"].is_boolean());
  EXPECT_EQ(r["bootstrap_model_ready"], true);
  // Holds on a machine with a graphics card too, since the tier is expected to be "none" whenever
  // the override is unset.
  EXPECT_EQ(r["gpu_tier"], "none");
  // Any payload is ignored.
  EXPECT_EQ(json::parse(h.call("check_system_readiness", R"({"x":1})")).size(), 8u);
}

}  // namespace
}  // namespace zembra
