// The embedded asset bundle: request-to-key rules, fallback, decompression and the HTML policy.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/log.h"
#include "ui_host/app_config.h"
#include "ui_host/assets.h"
#include "asset_fixture.h"

namespace zembra::ui_host {
namespace {

using test::brotli;
using test::csp_source;

// Two inline scripts surround one loaded by src. The page therefore has two hashes of its own,
// while the hash of /a.js belongs to the global list.
const std::string kIndex = "<html><script>boot()</script><script src=\"/a.js\"></script><script>two()</script></html>";
const std::string kBigScript = [] {
  std::string s;
  // The numbers jump about (0, 7919, and at i = 14 back to 6137), so the text does not shrink to
  // almost nothing, and its first 100 compressed bytes are an incomplete stream.
  for (int i = 0; s.size() < 50'000; ++i) s += "console.log(" + std::to_string(i * 7919 % 104729) + ");\n";
  return s;
}();

class AssetBundleTest : public ::testing::Test {
 protected:
  // Three files get damaged stored bytes: one is no stream, one is cut short and one has extra
  // bytes after its end. The PNG needs an explicit length because it contains a zero byte, where a
  // plain literal would stop.
  test::AssetFixture fixture{
      {{"/index.html", kIndex},
       {"/chat.html", "<html>chat</html>"},
       {"/accounting.txt", "payload"},
       {"/dir/index.html", "<html>dir</html>"},
       {"/a.js", kBigScript},
       {"/broken.js", "x"},
       {"/truncated.js", "y"},
       {"/trailing.js", "z"},
       {"/logo.png", std::string("\x89PNG\0\1", 6)}},
      {{"/broken.js", "not a brotli stream at all"},
       {"/truncated.js", brotli(kBigScript).substr(0, 100)},
       {"/trailing.js", brotli("z") + "garbage"}},
      {{"/index.html", {csp_source("boot()"), csp_source("two()")}}},
      {csp_source(kBigScript)}};
  // Declared after the fixture, whose table it is built from.
  AssetBundle bundle{fixture.table(), std::string(app_config::kContentSecurityPolicy)};
};

TEST_F(AssetBundleTest, RequestPathsBecomeKeysWithTheirFallbacks) {
  // The query or fragment is cut off before the lookup, and surplus slashes and dots are removed.
  // A key that is not found is also tried with .html and with /index.html, so /chat gives
  // /chat.html and /dir gives /dir/index.html. What still has no match, including a path that
  // climbs above the root, gets the home page.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/chat", "/chat.html"},
      {"/chat/", "/chat.html"},
      {"/chat.html", "/chat.html"},
      {"/chat?q=hello", "/chat.html"},
      {"/accounting.txt?_rsc=1x2y", "/accounting.txt"},
      {"/accounting.txt#frag", "/accounting.txt"},
      {"/accounting.txt?a#b", "/accounting.txt"},
      {"//chat", "/chat.html"},
      {"/./chat", "/chat.html"},
      {"/dir", "/dir/index.html"},
      {"/dir/", "/dir/index.html"},
      {"/no/such/page", "/index.html"},
      {"/../../etc/passwd", "/index.html"},
  };
  for (const auto& [path, key] : cases) {
    auto served = bundle.serve(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, key) << path;
    EXPECT_EQ(served->body, *bundle.get(key)) << path;
  }
}

TEST_F(AssetBundleTest, FallbackToIndexLogsTheMissingKeyAtDebugLevel) {
  // Capturing from trace level up makes the count below strict: /chat, which is resolved through
  // .html, must leave no record at all. The one record names the key without its query.
  log::Capture capture("trace");
  ASSERT_TRUE(bundle.serve("/missing?x=1"));
  ASSERT_TRUE(bundle.serve("/chat"));
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].message, "Asset `/missing` not found; fallback to index.html");
}

TEST_F(AssetBundleTest, GetDecompressesEveryTimeAndTreatsDamagedStreamsAsAbsent) {
  EXPECT_EQ(bundle.get("/a.js"), kBigScript);  // many 4 KiB rounds
  EXPECT_EQ(bundle.get("/a.js"), kBigScript);
  EXPECT_EQ(bundle.get("/logo.png"), std::string("\x89PNG\0\1", 6));
  // Besides the three damaged files and an unknown key, this covers wrong case and a missing
  // slash: get() takes the key exactly as written and does none of the path clean-up that serve()
  // does.
  for (const char* key : {"/broken.js", "/truncated.js", "/trailing.js", "/nope", "/A.JS", "a.js"}) {
    EXPECT_FALSE(bundle.get(key)) << key;
  }
  // A damaged asset is not found either, so the request falls back to the home page.
  EXPECT_EQ(bundle.serve("/broken.js")->key, "/index.html");
}

TEST_F(AssetBundleTest, IterateHandsOutTheStoredStreamsInTableOrder) {
  auto all = bundle.iterate();
  // All nine files are listed, the damaged ones too, because the streams are handed out without
  // being decompressed.
  ASSERT_EQ(all.size(), 9u);
  // The fixture fills its table from a sorted map, and the dot in /a.js sorts before the c in
  // /accounting.txt.
  EXPECT_EQ(all.front().first, "/a.js");
  std::string stored(reinterpret_cast<const char*>(all.front().second.data()), all.front().second.size());
  EXPECT_EQ(stored, brotli(kBigScript));
}

TEST_F(AssetBundleTest, ScriptHashesAreTheGlobalOnesThenThePagesOwn) {
  // The views refer to temporary strings that live until this comparison ends; keeping the vector
  // in a variable first would leave them dangling.
  EXPECT_EQ(bundle.script_hashes("/index.html"),
            (std::vector<std::string_view>{csp_source(kBigScript), csp_source("boot()"), csp_source("two()")}));
  // A page without an entry of its own still gets the global hashes, and so does a key that is not
  // HTML.
  EXPECT_EQ(bundle.script_hashes("/chat.html"), std::vector<std::string_view>{csp_source(kBigScript)});
  EXPECT_EQ(bundle.script_hashes("/a.js").size(), 1u);
}

TEST_F(AssetBundleTest, HtmlResponsesCarryThePolicyCompletedWithThePageScripts) {
  auto served = bundle.serve("/");
  ASSERT_TRUE(served->csp);
  std::string policy(app_config::kContentSecurityPolicy);
  // Completing the policy joins directives with "; " and leaves no semicolon at the end, so the
  // built-in one is removed before the expected text is put together.
  policy.pop_back();  // the closing semicolon
  EXPECT_EQ(*served->csp, policy + "; script-src 'self' " + csp_source(kBigScript) + " " + csp_source("boot()") + " " +
                              csp_source("two()"));
  EXPECT_EQ(served->mime_type, "text/html; charset=utf-8");
  EXPECT_FALSE(bundle.serve("/a.js")->csp);
  EXPECT_EQ(bundle.serve("/a.js")->mime_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(*bundle.serve("/chat")->csp, policy + "; script-src 'self' " + csp_source(kBigScript));
}

TEST(CompleteCsp, AddsOrExtendsTheScriptDirective) {
  const std::vector<std::string_view> sources = {"'sha256-A'", "'sha256-B'"};
  // A missing script-src is added at the end, starting with 'self'. An existing one is extended
  // where it stands, ahead of img-src in the third case, and 'self' is added only if it is not
  // there yet.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"default-src 'self';", "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-B'"},
      {"default-src 'self'; script-src 'unsafe-eval'",
       "default-src 'self'; script-src 'unsafe-eval' 'self' 'sha256-A' 'sha256-B'"},
      {"script-src 'self' blob:; img-src data:", "script-src 'self' blob: 'sha256-A' 'sha256-B'; img-src data:"},
      {"", "script-src 'self' 'sha256-A' 'sha256-B'"},
  };
  for (const auto& [policy, expected] : cases) EXPECT_EQ(complete_csp(policy, sources), expected) << policy;
  EXPECT_EQ(complete_csp("default-src 'self'", {}), "default-src 'self'; script-src 'self'");
}

TEST(AssetBundleEmpty, WithoutAnIndexARequestEndsWithAssetNotFound) {
  test::AssetFixture only_css({{"/style.css", "body{}"}}, {}, {}, {});
  AssetBundle bundle(only_css.table(), "default-src 'self'");
  auto served = bundle.serve("/chat");
  ASSERT_FALSE(served);
  // The error names the path that was asked for, not /index.html, the last key tried.
  EXPECT_EQ(served.error().message, "asset not found: /chat");
  EXPECT_EQ(bundle.serve("/style.css")->body, "body{}");
}

// The table compiled into the program: its hashes belong to its scripts and pages.
TEST(EmbeddedAssets, EveryHashBelongsToAScriptOfTheBundle) {
  const AssetTable& table = embedded_asset_table();
  // The policy can be empty because this test reads only files and hashes.
  AssetBundle bundle(table, "");
  ASSERT_TRUE(bundle.get("/index.html"));
  std::set<std::string> script_files;
  std::size_t js_count = 0;
  for (const auto& [key, stored] : bundle.iterate()) {
    if (!key.ends_with(".js")) continue;
    ++js_count;
    auto raw = bundle.get(key);
    ASSERT_TRUE(raw) << key;
    script_files.insert(csp_source(*raw));
  }
  // Files are counted rather than the set's entries, since two scripts with equal content would
  // share one hash there.
  EXPECT_EQ(table.global_sources.size(), js_count);
  for (auto src : table.global_sources) EXPECT_TRUE(script_files.contains(std::string(src))) << src;

  // [\s\S] also matches line breaks, which a dot would not, and the lazy *? stops at the first
  // closing tag. A tag with a src attribute does not match, so only inline scripts are hashed.
  const std::regex inline_script(R"(<script>([\s\S]*?)</script>)");
  for (const auto& page : table.pages) {
    auto html = bundle.get(page.key);
    ASSERT_TRUE(html) << page.key;
    std::vector<std::string> expected;
    for (std::sregex_iterator it(html->begin(), html->end(), inline_script), end; it != end; ++it) {
      expected.push_back(csp_source((*it)[1].str()));
    }
    ASSERT_EQ(page.sources.size(), expected.size()) << page.key;
    // The order counts too: hashes are compared in the order in which the scripts appear in the
    // page.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(page.sources[i], expected[i]) << page.key;
  }
  EXPECT_GE(bundle.script_hashes("/index.html").size(), table.global_sources.size() + 1)
      << "the home page keeps its inline token script";
}

TEST(GeneratedContext, BuildsFromTheEmbeddedTable) {
  auto ctx = app_config::generated_context();
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_EQ(ctx->assets->csp(), app_config::kContentSecurityPolicy);
  // The exact length catches an unintended edit of the policy; a deliberate one must update this
  // number.
  EXPECT_EQ(app_config::kContentSecurityPolicy.size(), 373u);
  EXPECT_EQ(ctx->acl.size(), 125u);
  ASSERT_EQ(ctx->config->windows.size(), 1u);
  EXPECT_EQ(ctx->config->windows[0].label, "main");
  // Every fourth byte, starting at index 3, is the opacity of one pixel; 1024 bytes make 256
  // pixels.
  for (std::size_t i = 3; i < ctx->icon->size(); i += 4) ASSERT_EQ((*ctx->icon)[i], 0xff) << "opaque";
  EXPECT_EQ(ctx->icon->size(), 1024u);
  EXPECT_EQ(ctx->config->updater.pubkey.size(), 152u);
}

TEST(BackendPort, ThePolicyAndThePagesFollowTheBackendPortSetting) {
  // The policy names the backend service at both loopback names, in img-src and connect-src.
  EXPECT_EQ(app_config::content_security_policy(4003), app_config::kContentSecurityPolicy);
  const std::string moved = app_config::content_security_policy(47123);
  EXPECT_EQ(moved.find(":4003"), std::string::npos) << moved;
  for (const char* source : {"img-src 'self' data: blob: http://127.0.0.1:47123 http://localhost:47123;",
                             "http://ipc.localhost http://127.0.0.1:47123 http://localhost:47123 http://localhost:3004"})
    EXPECT_NE(moved.find(source), std::string::npos) << source << " in " << moved;
  // The port occurs four times, two host names in each of two directives, and 47123 has one digit
  // more than 4003, so the text grows by four characters.
  EXPECT_EQ(moved.size(), app_config::kContentSecurityPolicy.size() + 4 * 1);

  // Pages carry the running origin in their backend tag; other files and pages without the tag are
  // served as built.
  const std::string page = "<html><head>" + std::string(kBackendMetaAsBuilt) + " /></head></html>";
  // The script holds the very same tag text, to show that only HTML is rewritten, and /x.html is a
  // page with nothing to replace.
  test::AssetFixture fixture({{"/index.html", page}, {"/a.js", std::string(kBackendMetaAsBuilt)}, {"/x.html", "<p>"}},
                             {}, {}, {});
  AssetBundle moved_bundle{fixture.table(), moved, "http://localhost:47123"};
  EXPECT_EQ(moved_bundle.serve("/")->body,
            R"(<html><head><meta name="zembra-backend" content="http://localhost:47123" /></head></html>)");
  EXPECT_EQ(moved_bundle.serve("/a.js")->body, kBackendMetaAsBuilt);
  EXPECT_EQ(moved_bundle.serve("/x.html")->body, "<p>");
  // Without the third argument the page keeps the origin it was built with, even though the policy
  // already names the new port.
  AssetBundle as_built{fixture.table(), moved};
  EXPECT_EQ(as_built.serve("/")->body, page);

  // The embedded home page has the tag the bundle looks for.
  auto ctx = app_config::generated_context();
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_NE(ctx->assets->serve("/")->body.find(R"(<meta name="zembra-backend" content="http://localhost:4003")"),
            std::string::npos);
}

TEST(GeneratedContext, FailsWithoutAHomePage) {
  test::AssetFixture no_index({{"/chat.html", "x"}}, {}, {}, {});
  // A bundle can be built without a home page and fails only on a request, as shown above; the
  // context refuses at once, while it is being built.
  auto ctx = app_config::generated_context(no_index.table());
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().message, "the embedded UI has no /index.html");
}

}  // namespace
}  // namespace zembra::ui_host
