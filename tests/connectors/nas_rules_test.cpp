// The NAS connector's rules that need no share: credentials, sub-path and listing root, listed names and
// the stored text of a file's bytes.
#include "connectors/nas.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace zembra::connector_nas {
namespace {

// Feeds fixed strings through the parser and then through sub_path and listing_root chained, as
// the walk's root depends on both: sub_path reduces a stored root path to what lies below the
// share, and listing_root joins that to the host and share of the credentials.
TEST(NasRules, CredentialsSubPathsAndListingRoots) {
  auto ok = parse_credentials(R"({"share":"docs","host":"nas","password":"pw","username":"ann","extra":1})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->username, "ann");
  EXPECT_EQ(ok->domain, std::nullopt);
  // The array form is positional: host, share, username, password, domain and one more, with null
  // for an absent value. All six places must be there; five or seven elements are refused.
  auto array = parse_credentials(R"(["nas","docs","ann","pw","WORKGROUP",null])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->domain, "WORKGROUP");

  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {R"({"host":"nas","share":"docs","password":"pw"})", "missing field `username`"},
           {R"({"host":"nas","host":"x","share":"docs","username":"u","password":"pw"})", "duplicate field `host`"},
           {R"(["nas","docs","ann","pw","WORKGROUP"])", "struct NasCredentials with 6 elements"},
           {R"(["nas","docs","ann","pw","WORKGROUP",null,7])", ""},
           {"not json", ""}}) {
    auto r = parse_credentials(text);
    ASSERT_FALSE(r) << text;
    // This text also surfaces as the connector row's last_sync_error when a sync run meets bad
    // credentials.
    EXPECT_TRUE(r.error().message.starts_with("Invalid NAS credentials JSON: ")) << r.error().message;
    EXPECT_NE(r.error().message.find(want), std::string::npos) << r.error().message;
  }

  const records::NasCredentials creds{"host", "share", "u", "p", std::nullopt, std::nullopt};
  struct Case {
    std::string root_path, sub, root;
  };
  // The first segment is dropped whatever it says, and the host comes from the credentials. So
  // "//nas/share/docs" leaves "share/docs", and the share appears twice in the root. Backslashes
  // do not separate segments here, so `\\nas\share` counts as one segment and leaves nothing.
  const Case cases[] = {
      {"//nas/docs", "docs", R"(\\host\share\docs)"},
      {"//nas/share/docs", "share/docs", R"(\\host\share\share\docs)"},
      {"////nas/docs", "docs", R"(\\host\share\docs)"},
      {"//nas//deep/er", "deep/er", R"(\\host\share\deep\er)"},
      {"/", "", R"(\\host\share)"},
      {"", "", R"(\\host\share)"},
      {R"(\\nas\share)", "", R"(\\host\share)"},
      {"docs", "", R"(\\host\share)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sub_path(c.root_path), c.sub) << c.root_path;
    EXPECT_EQ(listing_root(creds, sub_path(c.root_path)), c.root) << c.root_path;
  }
}

TEST(NasRules, ListedNamesAndStoredText) {
  for (const char* name : {"Report.PDF", "notes.Md", "a.docx", "b.txt", "c.xlsx", "d.csv", "e.xls", ".md"})
    EXPECT_TRUE(is_listed_name(name)) << name;
  // The dot is required and the extension must end the name: a bare "pdf" or a trailing blank is
  // enough to exclude a file.
  for (const char* name : {"archive.pdf.bak", "image.png", "pdf", "notes.mdx", "xls", "a.pdf "})
    EXPECT_FALSE(is_listed_name(name)) << name;

  const std::string hundred(100, 'x');
  const std::string controls = "\x01\x02\t\n\r\x7f\xc2\x80\xc2\x9f";  // control characters (C0, DEL, C1)
  struct Case {
    const char* name;
    std::string extension, file, bytes, want;
  };
  // A pdf's bytes are kept as text only above 100 visible characters. The controls add nothing to
  // the count, so 100 plus controls gives the placeholder, while one more "y" makes 101 and keeps
  // everything, controls included. The stray 0xff becomes U+FFFD and is itself the 101st. The txt
  // rows skip this count: "short" is stored with five.
  const Case cases[] = {
      {"the extractor's text", "txt", "a.txt", "short", "short"},
      {"the extractor's empty text", "txt", "a.txt", "", ""},
      {"100 visible characters", "pdf", "a.pdf", hundred + controls, "[binary file: a.pdf]"},
      {"101 visible characters", "pdf", "a.pdf", hundred + controls + "y", hundred + controls + "y"},
      {"ill-formed bytes count as visible", "pdf", "a.pdf", hundred + "\xff", hundred + "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_and_extract(c.extension, c.file, c.bytes), c.want) << c.name;
}

}  // namespace
}  // namespace zembra::connector_nas
