// Fuzz target for the JSON record reader (libFuzzer entry point), plus a test that replays the seed
// inputs and past findings through the same checks in the ordinary test run.
//
// Checks on every input: no crash; a free JSON value we accept is accepted alike by nlohmann-json,
// writes back to text that reads to the same value; a record we accept writes back to text that
// reads to the same record.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/record.h"

namespace fz {

struct Inner {
  std::string id;
  std::optional<double> x;
  bool operator==(const Inner&) const = default;
};
constexpr auto record_description(std::type_identity<Inner>) {
  using namespace zembra::records;
  return record<Inner>("Inner", field("id", &Inner::id), field("x", &Inner::x));
}

enum class Kind { A, B };
constexpr auto enum_description(std::type_identity<Kind>) {
  using namespace zembra::records;
  return enumeration<Kind>("Kind", variant(Kind::A, "A"), variant(Kind::B, "B"));
}

struct Outer {
  std::string name;
  std::int64_t n = 0;
  std::uint8_t small = 0;
  double d = 0;
  bool flag = false;
  Kind kind = Kind::A;
  std::vector<Inner> items;
  std::optional<std::uint32_t> maybe;
  nlohmann::json extra;
  zembra::records::Bytes raw;
  bool operator==(const Outer&) const = default;
};
constexpr auto record_description(std::type_identity<Outer>) {
  using namespace zembra::records;
  return record<Outer>("Outer", field("name", &Outer::name), field("n", &Outer::n), field("small", &Outer::small),
                       field("d", &Outer::d), defaulted("flag", &Outer::flag), defaulted("kind", &Outer::kind),
                       defaulted("items", &Outer::items), field("maybe", &Outer::maybe), defaulted("extra", &Outer::extra),
                       defaulted("raw", &Outer::raw));
}

[[noreturn]] inline void fault(const char* what, std::string_view input) {
  std::fprintf(stderr, "record fuzz check failed: %s\ninput: %.*s\n", what, static_cast<int>(input.size()), input.data());
  std::abort();
}

inline int depth_of(std::string_view s) {
  int depth = 0, max = 0;
  bool in_string = false;
  for (std::size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    if (in_string) {
      if (c == '\\') ++k;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      max = std::max(max, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return max;
}

inline bool has_nonfinite(const nlohmann::json& j) {
  if (j.is_number_float()) return !std::isfinite(j.get<double>());
  if (j.is_structured())
    for (const auto& e : j)
      if (has_nonfinite(e)) return true;
  return false;
}

inline void check_one(std::string_view input) {
  using namespace zembra::records;
  // Free values, compared with nlohmann-json's own reading.
  auto ours = from_json<nlohmann::json>(input);
  nlohmann::json theirs = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
  // nlohmann-json also takes a leading byte-order mark, numbers beyond the float range (as infinity)
  // and a NUL byte as the end of the text; our rules refuse all three.
  const bool theirs_looser = input.starts_with("\xEF\xBB\xBF") || has_nonfinite(theirs) ||
                             input.find('\0') != std::string_view::npos;
  if (ours) {
    if (theirs.is_discarded()) fault("accepted text that nlohmann-json refuses", input);
    if (*ours != theirs) fault("value differs from nlohmann-json's", input);
    std::string written = to_json(*ours);
    auto again = from_json<nlohmann::json>(written);
    if (!again || *again != *ours) fault("written value does not read back", input);
  } else if (!theirs.is_discarded() && !theirs_looser && depth_of(input) <= kMaxDepth) {
    fault("refused text that nlohmann-json accepts", input);
  }
  // Records.
  auto rec = from_json<Outer>(input);
  if (rec) {
    std::string written = to_json(*rec);
    auto again = from_json<Outer>(written);
    if (!again) fault("written record does not read back", input);
    bool finite = std::isfinite(rec->d);
    for (const auto& i : rec->items) finite = finite && (!i.x || std::isfinite(*i.x));
    if (finite && !(*again == *rec)) fault("record changed through writing", input);
  } else if (rec.error().message.empty()) {
    fault("failure without a text", input);
  }
  (void)from_json<std::vector<float>>(input);
  (void)from_json<std::optional<std::uint16_t>>(input);
}

}  // namespace fz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fz::check_one(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

#ifndef ZEMBRA_LIBFUZZER
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/test_env.h"

// Seeds and past findings (tests/records/fuzz/corpus) pass the fuzz checks.
TEST(RecordFuzzCorpus, EveryStoredInputPassesTheChecks) {
  auto dir = zembra::test::source_dir() / "tests/records/fuzz/corpus";
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    fz::check_one(ss.str());
    ++n;
  }
  EXPECT_GT(n, 0);
}
#endif
