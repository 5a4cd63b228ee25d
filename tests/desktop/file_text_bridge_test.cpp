// The file-reading commands and the purge through the real headless program's bridge.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/desktop_program.h"
#include "support/test_env.h"

namespace fs = std::filesystem;
using zembra::test::Program;

TEST(FileTextBridge, DocumentsGiveTheirTextBytesTheirBase64AndTheDatabaseIsRefused) {
  Program p;
  auto [base, token] = p.ui();
  ASSERT_FALSE(base.empty()) << "the program printed no UI line";
  const fs::path docs = zembra::test::build_dir() / "test-fixtures" / "documents";
  auto call = [&](const std::string& command, const std::string& path) {
    auto r = p.ipc(base, token, command, nlohmann::json{{"path", path}}.dump());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    if (!r) return std::make_pair(0L, nlohmann::json());
    return std::make_pair(static_cast<long>(r->status), nlohmann::json::parse(r->body));
  };

  auto [docx_status, docx] = call("extract_file_text", (docs / "paragraphs.docx").string());
  EXPECT_EQ(docx_status, 200);
  EXPECT_EQ(docx, "One\nTwo\n");
  auto [pdf_status, pdf] = call("extract_file_text", (docs / "three-pages.pdf").string());
  EXPECT_EQ(pdf_status, 200);
  EXPECT_NE(pdf.dump().find("Page three text"), std::string::npos);

  const fs::path bin = p.home / "blob.bin";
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
  auto [missing_status, missing] = call("extract_file_text", (p.home / "nope.txt").string());
  EXPECT_EQ(missing_status, 400);
  EXPECT_EQ(missing, "Cannot read file " + (p.home / "nope.txt").string() + ": No such file or directory");

  // The purge answers with its count once setup has registered the database.
  auto purge = p.ipc(base, token, "vault_purge_stale", "{}");
  for (int i = 0; i < 100 && purge && purge->body.find("state not managed") != std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    purge = p.ipc(base, token, "vault_purge_stale", "{}");
  }
  ASSERT_TRUE(purge.has_value());
  EXPECT_EQ(purge->status, 200);
  EXPECT_EQ(purge->body, "0");
}
