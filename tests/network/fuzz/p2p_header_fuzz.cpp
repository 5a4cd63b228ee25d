// Fuzz target for the head of a received file stream (libFuzzer entry point): the 8-byte name length and
// the name that follow the stream's 16-byte token, as the file server reads them from a peer (the token
// itself is only looked up, never parsed). A test replays the seed inputs and past findings
// (tests/network/fuzz/p2p_header_corpus) through the same checks in the ordinary test run.
//
// Checks on every input: no crash and no read outside the input (the sanitizers see to both); a length
// above 4096 is refused; a name that is kept is valid UTF-8, one path component (no "/", "\" or NUL, not
// "", "." or ".."), no longer than the sent name with every byte replaced, and it ends the sent name when
// the sent name was valid UTF-8.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "network/p2p_header.h"
#include "util/utf8.h"

namespace fzp {

namespace p2p = zembra::p2p;

[[noreturn]] inline void fault(const char* what) {
  std::fprintf(stderr, "stream head fuzz: %s\n", what);
  std::abort();
}

inline void check_one(std::span<const std::uint8_t> input) {
  if (input.size() < 8) return;  // the stream ended inside the length: nothing is parsed
  std::uint64_t raw = 0;
  for (int i = 7; i >= 0; --i) raw = (raw << 8) | input[static_cast<std::size_t>(i)];
  const auto len = p2p::decode_name_length(input.first<8>());
  if (raw > p2p::kMaxNameBytes) {
    if (len) fault("a length above the maximum was taken");
    return;
  }
  if (!len || *len != raw) fault("a length within the maximum was not read as sent");
  if (input.size() - 8 < *len) return;  // the stream ended inside the name
  const auto sent = input.subspan(8, static_cast<std::size_t>(*len));
  const auto name = p2p::stored_name(sent);
  if (!name) return;
  if (name->empty() || *name == "." || *name == "..") fault("an empty or dot name was kept");
  if (name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) fault("a separator or NUL was kept");
  if (!zembra::utf8::is_valid(*name)) fault("a kept name is not valid UTF-8");
  if (name->size() > 3 * sent.size()) fault("a kept name grew beyond its replacement characters");
  const std::string_view text(reinterpret_cast<const char*>(sent.data()), sent.size());
  if (zembra::utf8::is_valid(text)) {
    // Trailing separators are ignored, and a drive prefix goes with the name's own start.
    std::string_view trimmed = text;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.remove_suffix(1);
    if (!trimmed.ends_with(*name)) fault("a valid name is not the end of the sent name");
  }
}

}  // namespace fzp

#ifdef ZEMBRA_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fzp::check_one(std::span(data, size));
  return 0;
}
#else
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/test_env.h"

// Seeds and past findings (tests/network/fuzz/p2p_header_corpus) pass the fuzz checks.
TEST(P2pHeaderFuzzCorpus, EveryStoredInputPassesTheChecks) {
  auto dir = zembra::test::source_dir() / "tests/network/fuzz/p2p_header_corpus";
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    fzp::check_one(bytes);
    ++n;
  }
  EXPECT_GT(n, 0);
}
#endif
