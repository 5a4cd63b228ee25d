// Fuzz target for the one-pass DOCX main document reader (libFuzzer entry point), plus a test that replays
// the seed inputs and past findings through the same checks in the ordinary test run.
//
// Checks on every input, read as the XML of word/document.xml: no crash and no read or write outside the
// part (the sanitizers see to both; deep nesting costs heap, never stack); a refusal names the part and an
// offset inside it; where pugixml's tree walk also reads the part, the text is the same; where the tree walk
// refuses it, so does the reader, and where only the reader refuses it, for one of the faults pugixml lets
// through (references it does not know, text or markup around the root, a document type declaration, "<"
// in an attribute value, a NUL character).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <span>
#include <string>
#include <string_view>

#include "../docx_tree_walk.h"
#include "extractor/readers.h"

namespace fzd {

[[noreturn]] inline void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "docx document fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

// The faults only the one-pass reader refuses.
inline bool stricter_than_pugixml(std::string_view what) {
  for (std::string_view s : {"malformed entity reference", "text after the root element", "text before the root element",
                             "markup after the root element", "document type declarations are not supported",
                             "'<' in an attribute value", "NUL character", "malformed markup outside the root element"})
    if (what == s) return true;
  return false;
}

inline void check_one(std::span<const std::uint8_t> input) {
  const std::string xml(reinterpret_cast<const char*>(input.data()), input.size());
  auto scanned = zembra::extractor::docx_document_text(xml, "word/document.xml");
  auto walked = zembra::extractor::tree_walk::document_text(xml);
  const bool has_nul = xml.find('\0') != std::string::npos;  // pugixml reads only up to a NUL
  if (scanned) {
    if (!walked && !has_nul) fault("read a part the tree walk refuses", walked.error().message);
    if (walked && *walked != *scanned) fault("text differs from the tree walk's", *scanned);
    return;
  }
  const std::string& message = scanned.error().message;
  if (message == "DOCX parse error: word/document.xml is not a WordprocessingML document") {
    if (walked) fault("refused as not WordprocessingML what the tree walk reads", *walked);
    return;
  }
  static const std::regex shape(R"(DOCX parse error: word/document\.xml: (.+) at offset ([0-9]+))");
  std::smatch m;
  if (!std::regex_match(message, m, shape)) fault("refusal of the wrong shape", message);
  if (std::stoull(m[2]) > xml.size()) fault("offset past the end of the part", message);
  if (walked && !has_nul && !stricter_than_pugixml(m[1].str())) fault("refused a part the tree walk reads", message);
}

}  // namespace fzd

#ifdef ZEMBRA_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fzd::check_one(std::span(data, size));
  return 0;
}
#else
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/test_env.h"

// Seeds and past findings (tests/extractor/fuzz/corpus) pass the fuzz checks.
TEST(DocxDocumentFuzzCorpus, EveryStoredInputPassesTheChecks) {
  auto dir = zembra::test::source_dir() / "tests/extractor/fuzz/corpus";
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    fzd::check_one(bytes);
    ++n;
  }
  EXPECT_GT(n, 0);
}
#endif
