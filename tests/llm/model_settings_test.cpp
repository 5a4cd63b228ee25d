// Endpoint settings, the active chat model, and the context-size rule.
#include <gtest/gtest.h>

#include <map>

#include "config/endpoints.h"
#include "llm/active_model.h"
#include "llm/context_size.h"
#include "support/test_env.h"

namespace {
using namespace zembra;

TEST(Endpoints, EnvironmentValuesAreUsedExactlyAsSet) {
  // read is a plain function pointer that is called again after each change of the variable, so a
  // value remembered from the first call would make the test fail.
  struct Case {
    const char* var;
    std::string (*read)();
    const char* fallback;
  };
  const Case cases[] = {
      {"OLLAMA_HOST", config::ollama_host, "http://127.0.0.1:11434"},
      {"LLAMA_SERVER_URL", config::llama_server_url, "http://127.0.0.1:8080"},
      {"LLAMA_SERVER_HOST", config::llama_server_host, "http://localhost:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var);
    {
      // The inner scope ends before the next values are set, so each setting starts from the
      // restored environment.
      test::ScopedEnv unset(c.var, std::nullopt);
      EXPECT_EQ(c.read(), c.fallback);
    }
    // Set but empty is not the same as unset: the empty text is returned as it is. Blanks, a
    // trailing slash and text that is no URL also pass through unchecked.
    for (const char* value : {"", "http://10.0.0.7:9000/", " http://x ", "not a url"}) {
      test::ScopedEnv set(c.var, value);
      EXPECT_EQ(c.read(), value);
    }
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte. Such a value is treated as
    // unset.
    test::ScopedEnv bad(c.var, "http://\xc3\x28");  // not valid UTF-8
    EXPECT_EQ(c.read(), c.fallback);
  }
}

TEST(Endpoints, TheTwoLlamaServerSettingsAreIndependent) {
  test::ScopedEnv url("LLAMA_SERVER_URL", "http://127.0.0.1:9999");
  test::ScopedEnv host("LLAMA_SERVER_HOST", std::nullopt);
  // Only the first variable is set, and the second reader must not borrow from it: it returns its
  // own default, with localhost as the host.
  EXPECT_EQ(config::llama_server_url(), "http://127.0.0.1:9999");
  EXPECT_EQ(config::llama_server_host(), "http://localhost:8080");
}

TEST(Endpoints, OurServersListenWhereTheSettingsPoint) {
  const struct {
    const char* url;
    std::optional<std::pair<std::string, int>> want;
  } cases[] = {
      {"http://127.0.0.1:8080", std::pair<std::string, int>{"127.0.0.1", 8080}},
      {"http://localhost:47001/", std::pair<std::string, int>{"localhost", 47001}},
      {"127.0.0.1:11434", std::pair<std::string, int>{"127.0.0.1", 11434}},
      {"http://[::1]:9000/api", std::pair<std::string, int>{"::1", 9000}},
      {"http://127.0.0.1", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:70000", std::nullopt},
      {"http://127.0.0.1:80x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = config::url_host_port(c.url);
    // An ASSERT, because the next line reads want whenever got has a value; a mismatch has to end
    // the test first.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (got) EXPECT_EQ(std::make_pair(got->host, int(got->port)), *c.want) << c.url;
  }
  {
    // With both variables unset, the listen addresses come from the default URLs, so server and
    // client agree without any configuration.
    test::ScopedEnv url("LLAMA_SERVER_URL", std::nullopt);
    test::ScopedEnv host("OLLAMA_HOST", std::nullopt);
    EXPECT_EQ(config::llama_server_port(), 8080);
    EXPECT_EQ(config::ollama_listen_address().host, "127.0.0.1");
    EXPECT_EQ(config::ollama_listen_address().port, 11434);
  }
  test::ScopedEnv url("LLAMA_SERVER_URL", "http://127.0.0.1:47002");
  test::ScopedEnv host("OLLAMA_HOST", "http://127.0.0.1:47003");
  EXPECT_EQ(config::llama_server_port(), 47002);
  EXPECT_EQ(config::ollama_listen_address().port, 47003);
}

TEST(ActiveModel, StoredValueWinsOtherwiseTheTierDefault) {
  using llm::model_manager::default_chat_model;
  // The second argument selects the tier: true means low, with the smaller model. It matters only
  // when nothing is stored, as the loop below shows.
  EXPECT_EQ(default_chat_model(std::nullopt, true), "qwen2.5:3b");
  EXPECT_EQ(default_chat_model(std::nullopt, false), "llama3.1:8b");
  for (bool low : {true, false}) {
    EXPECT_EQ(default_chat_model(std::string("mistral:7b"), low), "mistral:7b");
    EXPECT_EQ(default_chat_model(std::string(""), low), "");  // an empty stored value is still a value
  }
}

TEST(ActiveModel, ReadsTheSettingAndTreatsAFailedReadAsUnset) {
  const std::string fallback = llm::model_manager::default_chat_model(std::nullopt);
  // std::less<> lets find() take the string_view key directly, without building a string first.
  std::map<std::string, std::string, std::less<>> store;
  // Records the keys that were asked for, to show that one call makes exactly one read, and of the
  // right key.
  std::vector<std::string> asked;
  llm::SettingsReader reader = [&](std::string_view key) -> Result<std::optional<std::string>> {
    asked.emplace_back(key);
    if (auto it = store.find(key); it != store.end()) return it->second;
    return std::nullopt;
  };
  EXPECT_EQ(llm::model_manager::get_active_chat_model(reader), fallback);
  EXPECT_EQ(asked, std::vector<std::string>{"active_chat_model"});
  store["active_chat_model"] = "phi3:mini";
  EXPECT_EQ(llm::model_manager::get_active_chat_model(reader), "phi3:mini");

  // The reader's error is not passed on: the caller gets the same default as for a missing row.
  llm::SettingsReader broken = [](std::string_view) -> Result<std::optional<std::string>> {
    return fail("database disk image is malformed");
  };
  EXPECT_EQ(llm::model_manager::get_active_chat_model(broken), fallback);
}

TEST(ActiveModel, ProcessDefaultFollowsTheTierSeenAtFirstUse) {
  // The low-tier flag is taken once per process; this test program never sets the VRAM override before it.
  if (std::getenv("ZEMBRA_VRAM_MB_OVERRIDE") != nullptr) GTEST_SKIP() << "override set for the whole run";
  EXPECT_EQ(llm::model_manager::default_chat_model(std::nullopt), "qwen2.5:3b");
  // A later change of the override has no effect, since the flag has been taken by now at the
  // latest. Code that needs another tier must pass it explicitly, as the two-argument calls above
  // do.
  test::ScopedEnv high("ZEMBRA_VRAM_MB_OVERRIDE", "8192");
  EXPECT_EQ(llm::model_manager::default_chat_model(std::nullopt), "qwen2.5:3b");  // kept for the process
}

TEST(ContextSize, StoredChoiceOrAutomaticSizeByMemory) {
  using llm::model_manager::parse_ctx_size;
  struct Case {
    std::optional<std::string> setting;
    uint64_t ram_mb;
    uint32_t expect;
  };
  // Unusable values appear with different memory sizes to show that they fall back to the
  // automatic size and not to a fixed one: "4096" gives 8192 at 8000 MB but 16384 at 16000 MB.
  // Blanks around the number are trimmed, Unicode ones included, but one inside it, as in "8 192",
  // makes it unusable.
  const Case cases[] = {
      {std::nullopt, 8000, 8192},
      {std::nullopt, 12287, 8192},
      {std::nullopt, 12288, 16384},
      {std::nullopt, 64000, 16384},
      {"32768", 4000, 32768},
      {"8192", 64000, 8192},
      {"16384", 100, 16384},
      {"4096", 8000, 8192},
      {"4096", 16000, 16384},
      {"big", 8000, 8192},
      {"", 16000, 16384},
      {"+", 8000, 8192},
      {"-8192", 8000, 8192},
      {"  16384\n", 8000, 16384},
      {"\t16384\r\n", 8000, 16384},
      {"\xe3\x80\x80"
       "16384\xc2\xa0",
       8000, 16384},  // ideographic space, no-break space
      {"+8192", 16000, 8192},
      {"0008192", 16000, 8192},
      {"016384", 8000, 16384},
      {"4294967296", 8000, 8192},  // 2^32
      {"4294975488", 8000, 8192},  // 2^32 + 8192 must not wrap to 8192
      {"8192x", 16000, 16384},
      {"8 192", 16000, 16384},
  };
  for (const auto& c : cases) {
    // The view points into the case's own string, which lives for the whole loop.
    const std::optional<std::string_view> s =
        c.setting ? std::optional<std::string_view>(*c.setting) : std::nullopt;
    EXPECT_EQ(parse_ctx_size(s, c.ram_mb), c.expect) << c.setting.value_or("<none>") << " ram " << c.ram_mb;
  }
}

TEST(ContextSize, TotalMemoryMatchesProcMeminfo) {
  const std::string meminfo = test::read_file("/proc/meminfo");
  uint64_t kb = 0;
  // The kernel reports kB and the function returns whole MB, rounded down: 16303428 kB gives
  // 15921.
  ASSERT_EQ(std::sscanf(meminfo.c_str(), "MemTotal: %lu kB", &kb), 1);
  EXPECT_EQ(llm::model_manager::total_ram_mb(), kb / 1024);
}

}  // namespace
