// Fuzz target for the tool-call block reader and the validator (libFuzzer entry point), plus a test that
// replays the seed inputs through the same checks in the ordinary test run.
//
// Checks on every input: no crash; no more calls than opening fences; every validated call names a
// catalogue tool; every refusal is one of the validator's three texts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/tools.h"

namespace fzt {

[[noreturn]] inline void fault(const char* what, std::string_view input) {
  std::fprintf(stderr, "tool-call fuzz check failed: %s\ninput: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

inline std::size_t fences(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t at = s.find("```tool"); at != std::string_view::npos; at = s.find("```tool", at + 7)) ++n;
  return n;
}

inline void check_one(std::string_view input) {
  const auto calls = zembra::tools::parse_tool_calls(input);
  if (calls.size() > fences(input)) fault("more calls than opening fences", input);
  const auto catalogue = zembra::tools::tool_catalogue();
  for (const auto& call : calls) {
    auto v = zembra::tools::validate_tool_call(call);
    if (v) {
      if (!catalogue.contains(v->call.id) || v->definition.id != call.id) fault("validated a call outside the catalogue", input);
    } else {
      const std::string& m = v.error().message;
      if (!m.starts_with("TOOL_UNKNOWN: ") && !m.starts_with("TOOL_SCHEMA_ERR: ") && !m.starts_with("TOOL_ARG_TOO_LONG: "))
        fault("refusal with another text", input);
    }
  }
}

}  // namespace fzt

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fzt::check_one(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef ZEMBRA_LIBFUZZER
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_env.h"

TEST(ToolCallFuzzCorpus, EveryStoredInputPassesTheChecks) {
  auto dir = zembra::test::source_dir() / "tests/tools/fuzz/corpus";
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    fzt::check_one(ss.str());
    ++n;
  }
  EXPECT_GT(n, 0);
}
#endif
