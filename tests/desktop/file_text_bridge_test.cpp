// The file-reading commands and the purge through the real headless program's bridge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using zembra::test::BridgeClient;
using zembra::test::Program;

// Documents go through text extraction and a binary file through base64, then both commands are
// pointed at the program's own database. Refusals arrive as status 400 with a message that repeats
// the path, so the lambda returns the status along with the answer.
TEST(FileTextBridge, DocumentsGiveTheirTextBytesTheirBase64AndTheDatabaseIsRefused) {
  Program p;
  BridgeClient b(p);
  ASSERT_FALSE(b.base.empty()) << "the program printed no UI line";
  const fs::path docs = zembra::test::build_dir() / "test-fixtures" / "documents";
  auto call = [&](const std::string& command, const std::string& path) { return b.call(command, {{"path", path}}); };

  // Each paragraph ends in a newline, the last one too.
  auto [docx_status, docx] = call("extract_file_text", (docs / "paragraphs.docx").string());
  EXPECT_EQ(docx_status, 200);
  EXPECT_EQ(docx, "One\nTwo\n");
  auto [pdf_status, pdf] = call("extract_file_text", (docs / "three-pages.pdf").string());
  EXPECT_EQ(pdf_status, 200);
  // Text from page three shows that extraction goes past the first page.
  EXPECT_NE(pdf.dump().find("Page three text"), std::string::npos);

  const fs::path bin = p.home / "blob.bin";
  // The explicit length 10 keeps the leading zero byte, which would otherwise end the string at
  // once. Three groups of three bytes give 12 characters, and the last byte gives "+w==".
  zembra::test::write_file(bin, std::string("\x00\xFF\x10zembra\xFB", 10));
  auto [b64_status, b64] = call("read_file_base64", bin.string());
  EXPECT_EQ(b64_status, 200);
  EXPECT_EQ(b64, "AP8QemVtYnJh+w==");

  const fs::path db = p.home / ".local/share/com.zembra.desktop/zembra.db";
  for (const char* command : {"extract_file_text", "read_file_base64"}) {
    auto [status, refused] = call(command, db.string());
    EXPECT_EQ(status, 400);
    EXPECT_EQ(refused, "Cannot read file " + db.string() + ": access to this path is not allowed");
  }
  // Same prefix as the refusal above, but the system's reason follows it.
  auto [missing_status, missing] = call("extract_file_text", (p.home / "nope.txt").string());
  EXPECT_EQ(missing_status, 400);
  EXPECT_EQ(missing, "Cannot read file " + (p.home / "nope.txt").string() + ": No such file or directory");

  // The purge answers with its count.
  EXPECT_EQ(b.send("vault_purge_stale"), std::make_pair(200, std::string("0")));
}
