// The one-pass reader of a DOCX main document part, held to the pugixml tree walk it replaced
// (docx_tree_walk.h): hand-written parts for each construct, generated parts mixing them, the parts it refuses
// and the shape of its errors, and nesting far deeper than any C stack would take recursively.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "extractor/docx_tree_walk.h"
#include "extractor/readers.h"

namespace zembra::extractor {
namespace {

constexpr const char* kMain = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr const char* kPart = "word/document.xml";

// A part whose body holds `body`, with the usual "w" prefix.
std::string doc(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"") + kMain +
         "\"><w:body>" + body + "</w:body></w:document>";
}

std::string text_or_error(const Result<std::string>& r) { return r ? *r : "ERR:" + r.error().message; }

struct Case {
  const char* name;
  std::string xml;
  std::string want;
};

// Both readers accept these and give the same text.
TEST(DocxDocument, SameTextAsTheTreeWalk) {
  const std::string p1 = "<w:p><w:r><w:t>one</w:t></w:r></w:p>";
  const Case cases[] = {
      {"paragraphs", doc(p1 + "<w:p><w:r><w:t>two</w:t><w:t>three</w:t></w:r><w:r><w:t>!</w:t></w:r></w:p>"),
       "one\ntwothree!\n"},
      {"default namespace",
       std::string("<document xmlns=\"") + kMain + "\"><body><p><r><t>Hi</t></r></p><w:p><w:r><w:t>no</w:t></w:r></w:p></body></document>",
       "Hi\n"},
      {"other prefix", std::string("<x:document xmlns:x=\"") + kMain + "\"><x:body><x:p><x:r><x:t>Hi</x:t></x:r></x:p>" + p1 + "</x:body></x:document>",
       "Hi\n"},
      {"strict namespace", std::string("<w:document xmlns:w=\"") + kStrict + "\"><w:body>" + p1 + "</w:body></w:document>", "one\n"},
      {"first declaration that binds the URI wins",
       std::string("<a:document note=\"") + kMain + "\" xmlns:a=\"" + kMain + "\" xmlns:w=\"" + kMain + "\"><a:body><a:p><a:r><a:t>a</a:t></a:r></a:p>" + p1 + "</a:body></a:document>",
       "a\n"},
      {"namespace URI written with references",
       std::string("<w:document xmlns:w=\"http&#58;//schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>") + p1 + "</w:body></w:document>",
       "one\n"},
      {"namespace declared below the root is not looked for",
       std::string("<w:document><w:body xmlns:w=\"") + kMain + "\">" + p1 + "</w:body></w:document>", "ERR"},
      {"table", doc("<w:tbl><w:tblPr/><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p><w:p/></w:tc><w:tc/></w:tr><w:tr><w:tc><w:p><w:r><w:t>b</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"),
       "a\n\n\t\t\nb\n\t\n"},
      {"nested table gives nothing", doc("<w:tbl><w:tr><w:tc><w:p><w:r><w:t>out</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>in</w:t></w:r></w:p></w:tc></w:tr></w:tbl></w:tc></w:tr></w:tbl>"),
       "out\n\t\n"},
      {"content controls and hyperlinks give nothing",
       doc("<w:sdt><w:sdtContent>" + p1 + "</w:sdtContent></w:sdt><w:p><w:sdt><w:sdtContent><w:r><w:t>x</w:t></w:r></w:sdtContent></w:sdt><w:hyperlink><w:r><w:t>y</w:t></w:r></w:hyperlink><w:r><w:t>z</w:t></w:r></w:p>"),
       "z\n"},
      {"runs and text outside paragraphs", doc("<w:r><w:t>loose</w:t></w:r><w:t>t</w:t>body text<w:p>p text<w:r>r text<w:t>in</w:t></w:r></w:p>"), "in\n"},
      {"only the first body", std::string("<w:document xmlns:w=\"") + kMain + "\"><w:body>" + p1 + "</w:body><w:body>" + p1 + "</w:body></w:document>",
       "one\n"},
      {"body below another element", std::string("<w:document xmlns:w=\"") + kMain + "\"><w:x><w:body>" + p1 + "</w:body></w:x></w:document>", ""},
      {"attributes and xml:space", doc("<w:p w:rsidR=\"00AB\"><w:r><w:t xml:space=\"preserve\"> a  b </w:t></w:r></w:p>"), " a  b \n"},
      {"attributes holding > and /",
       doc("<w:p a=\"x>y/\" b='/>' c=\"'\" d='\"'><w:r w:rsid=\"a/b>\"><w:t c=\">\" e = 'q'>T</w:t ></w:r></w:p >"), "T\n"},
      {"entities", doc("<w:p><w:r><w:t>&lt;&gt;&amp;&apos;&quot; &#65;&#x42;&#xe9;&#x1F600;&#0065;&#9;&#13;</w:t></w:r></w:p>"),
       "<>&'\" AB\xC3\xA9\xF0\x9F\x98\x80" "A\t\r\n"},
      {"CDATA", doc("<w:p><w:r><w:t><![CDATA[a<b>&amp;]]]]></w:t><w:t>x<![CDATA[y]]></w:t><w:t><![CDATA[]]>z</w:t><w:t><![CDATA[c\r\nd\re]]></w:t></w:r></w:p>"),
       "a<b>&amp;]]x" "c\nd\ne\n"},
      {"line ends", doc("<w:p><w:r><w:t>a\r\nb\rc\n\r\r\nd</w:t></w:r></w:p>"), "a\nb\nc\n\n\nd\n"},
      {"comments and processing instructions",
       "<!-- before --><?xml version=\"1.0\"?>\n<?other x?>" + doc("<!--c--><w:p><!-- c --><w:r><?pi x?><w:t>a<!--c-->b</w:t><w:t><?pi?>c</w:t></w:r><!-- - --></w:p>") +
           "<!-- after -->\n<?after?>\n",
       "ac\n"},
      {"text nodes of a text element", doc("<w:p><w:r><w:t><w:x/>after</w:t><w:t><w:x>in</w:x>out</w:t><w:t><w:x/></w:t></w:r></w:p>"), "afterout\n"},
      {"white space only", doc("<w:p><w:r><w:t> </w:t><w:t>\r\n\t</w:t><w:t> <!--c--></w:t><w:t><!--c--> </w:t><w:t><?pi?> </w:t><w:t><w:x/> </w:t><w:t> <w:x/>y</w:t><w:t> <![CDATA[ z ]]></w:t></w:r></w:p>"),
       " \n\t  y z \n"},
      {"self-closing", doc("<w:p/><w:p><w:r/><w:r><w:t/></w:r></w:p><w:tbl><w:tr><w:tc/><w:tc/></w:tr><w:tr/></w:tbl>"), "\n\n\t\t\n\n"},
      {"empty root", std::string("<w:document xmlns:w=\"") + kMain + "\"/>", ""},
      {"byte order mark", "\xEF\xBB\xBF" + doc(p1), "one\n"},
      {"other elements in runs", doc("<w:p><w:r><w:rPr><w:b/></w:rPr><w:tab/><w:t>a</w:t><w:br/><w:t>b</w:t></w:r></w:p>"), "ab\n"},
      {"long text across many blocks", doc("<w:p><w:r><w:t>" + std::string(40, 'x') + "&amp;" + std::string(17, 'y') + "\r\n" + std::string(33, 'z') + "</w:t></w:r></w:p>"),
       std::string(40, 'x') + "&" + std::string(17, 'y') + "\n" + std::string(33, 'z') + "\n"},
      {"not WordprocessingML", "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><body><p/></body></worksheet>", "ERR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto walked = tree_walk::document_text(c.xml);
    auto scanned = docx_document_text(c.xml, kPart);
    if (c.want == "ERR") {
      EXPECT_FALSE(walked);
      ASSERT_FALSE(scanned);
      EXPECT_EQ(scanned.error().message, "DOCX parse error: word/document.xml is not a WordprocessingML document");
      continue;
    }
    ASSERT_TRUE(walked) << walked.error().message;
    EXPECT_EQ(*walked, c.want);
    EXPECT_EQ(text_or_error(scanned), c.want);
  }
}

// Malformed XML is refused with the part's name and the offset of the fault. `tree_walk_too`: pugixml refuses
// it as well (it lets bad references through as they are written, and stops reading at the root's end).
TEST(DocxDocument, RefusesMalformedXmlWithTheOffset) {
  const std::string head = std::string("<w:document xmlns:w=\"") + kMain + "\"><w:body>";
  struct Bad {
    std::string xml;
    std::size_t offset;
    bool tree_walk_too;
  };
  const Bad cases[] = {
      {"", 0, true},
      {" \n ", 3, true},
      {"<?xml version=\"1.0\"?><!-- only a comment -->", 44, true},
      {head + "<w:p>", head.size() + 5, true},                             // unclosed
      {head + "<w:p></w:r></w:body></w:document>", head.size() + 5, true},  // mismatched
      {head + "</w:p></w:body></w:document>", head.size(), true},           // end tag of the body's parent
      {head + "<w:p/><!-- open", head.size() + 6, true},
      {head + "<w:p><w:r><w:t><![CDATA[open</w:t></w:r></w:p></w:body></w:document>", head.size() + 15, true},
      {head + "<w:p a=\"open", head.size() + 12, true},
      {head + "<w:p a=\"open></w:p></w:body></w:document>", head.size() + 13, true},
      {head + "<w:p", head.size() + 4, true},
      {head + "<w:p a></w:p></w:body></w:document>", head.size() + 6, true},
      {head + "<w:p a=\"1\"b=\"2\"/></w:body></w:document>", head.size() + 10, true},
      {head + "<w:p/ ></w:body></w:document>", head.size() + 4, true},
      {head + "< w:p/></w:body></w:document>", head.size(), true},
      {head + "<w:p></w:p x></w:body></w:document>", head.size() + 11, true},
      {head + "<w:p><?></w:p></w:body></w:document>", head.size() + 5, true},
      {head + "<w:p><!x></w:p></w:body></w:document>", head.size() + 5, true},
      {head + "<w:p a=\"<\"/></w:body></w:document>", head.size() + 8, false},
      {head + "<w:p>a &foo; b</w:p></w:body></w:document>", head.size() + 7, false},
      {head + "<w:p>&amp</w:p></w:body></w:document>", head.size() + 5, false},
      {head + "<w:p>& </w:p></w:body></w:document>", head.size() + 5, false},
      {head + "<w:p>&#;</w:p></w:body></w:document>", head.size() + 5, false},
      {head + "<w:p>&#x;</w:p></w:body></w:document>", head.size() + 5, false},
      {head + "<w:p>&#0;</w:p></w:body></w:document>", head.size() + 5, false},
      {head + "<w:p>&#xD800;</w:p></w:body></w:document>", head.size() + 5, false},
      {head + "<w:p>&#x110000;</w:p></w:body></w:document>", head.size() + 5, false},
      {head + "<w:p>&#99999999999999999999;</w:p></w:body></w:document>", head.size() + 5, false},
      {head + "<w:p a=\"&nbsp;\"/></w:body></w:document>", head.size() + 8, false},
      {head + "</w:body></w:document> trailing", head.size() + 23, false},
      {head + "</w:body></w:document><w:document/>", head.size() + 22, false},
      {"text" + head + "</w:body></w:document>", 0, false},
      {"<!DOCTYPE w:document>" + head + "</w:body></w:document>", 0, false},
      {head + "<w:p><w:r><w:t>a" + std::string(1, '\0') + "b</w:t></w:r></w:p></w:body></w:document>", head.size() + 16, true},
  };
  const std::regex shape(R"(DOCX parse error: word/document\.xml: [^ ].* at offset ([0-9]+))");
  for (const Bad& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.xml));
    auto scanned = docx_document_text(c.xml, kPart);
    ASSERT_FALSE(scanned) << *scanned;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(scanned.error().message, m, shape)) << scanned.error().message;
    EXPECT_EQ(std::stoul(m[1]), c.offset) << scanned.error().message;
    EXPECT_EQ(!tree_walk::document_text(c.xml), c.tree_walk_too);
  }
}

// Random mixes of the constructs above, each read by both.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string part() {
    const int ns = pick(3);
    w_ = ns == 0 ? "" : ns == 1 ? "w:" : "ns0:";
    std::string out = pick(2) ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n" : "";
    out += misc();
    const std::string decl = ns == 0 ? "xmlns" : "xmlns:" + w_.substr(0, w_.size() - 1);
    out += "<" + w_ + "document" + attrs() + " " + decl + "=\"" + (pick(2) ? kMain : kStrict) + "\"" + attrs() + ">";
    out += misc() + open("body");
    const int blocks = pick(6);
    for (int i = 0; i < blocks; ++i) out += block(0);
    out += close("body") + misc() + close("document") + misc();
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string attrs() {
    static const char* values[] = {"1", "a>b", "/", "/>", "x &amp; y", "&#x41;", "'", "", "preserve", "a\r\nb"};
    std::string out;
    const int n = pick(3);
    for (int i = 0; i < n; ++i) {
      const char* v = values[pick(10)];
      const char q = std::string_view(v) == "'" ? '"' : pick(2) ? '"' : '\'';
      out += (pick(2) ? " " : "\r\n\t") + std::string(pick(2) ? "w:" : "xml:") + "a" + std::to_string(i) + (pick(4) ? "=" : " = ") + q + v + q;
    }
    return out;
  }
  std::string open(const std::string& local) { return "<" + w_ + local + attrs() + ">"; }
  std::string close(const std::string& local) { return "</" + w_ + local + (pick(8) ? ">" : " >"); }
  std::string empty(const std::string& local) { return "<" + w_ + local + attrs() + (pick(2) ? "/>" : " />"); }
  std::string misc() {
    switch (pick(8)) {
      case 0: return "<!-- note - > -->";
      case 1: return "<?pi data?>";
      case 2: return "\r\n  ";
      default: return "";
    }
  }
  std::string text() {
    static const char* pieces[] = {"plain", " ", "\r\n", "\r", "\t", "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#65;", "&#x1F600;",
                                   "\xC3\xA9", ">", "]", "]]", "0123456789abcdefghij", "'\"", "&#xd;", "&#10;"};
    std::string out;
    const int n = pick(12);
    for (int i = 0; i < n; ++i) out += pieces[pick(20)];
    if (pick(10) == 0) out += std::string(20 + pick(40), 'q');
    return out;
  }
  // What may stand inside a text element: text, CDATA, comments, other elements.
  std::string text_content() {
    std::string out;
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      switch (pick(7)) {
        case 0: out += "<![CDATA[" + std::string(pick(2) ? "c<d>&amp;\r\n" : "") + "]]>"; break;
        case 1: out += misc(); break;
        case 2: out += pick(2) ? empty("x") : open("x") + text() + close("x"); break;
        case 3: out += " "; break;
        default: out += text();
      }
    }
    return out;
  }
  std::string run(int depth) {
    if (pick(6) == 0) return empty("r");
    std::string out = open("r");
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      switch (pick(6)) {
        case 0: out += empty(pick(2) ? "tab" : "t"); break;
        case 1: out += open("rPr") + empty("b") + close("rPr"); break;
        case 2: out += misc() + text(); break;
        case 3: out += depth < 3 ? paragraph(depth + 1) : ""; break;
        default: out += open("t") + text_content() + close("t");
      }
    }
    return out + close("r");
  }
  std::string paragraph(int depth) {
    if (pick(6) == 0) return empty("p");
    std::string out = open("p");
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      switch (pick(6)) {
        case 0: out += open("hyperlink") + run(depth) + close("hyperlink"); break;
        case 1: out += misc() + text(); break;
        default: out += run(depth);
      }
    }
    return out + close("p");
  }
  std::string table(int depth) {
    std::string out = open("tbl") + (pick(2) ? empty("tblPr") : "");
    const int rows = pick(3);
    for (int r = 0; r < rows; ++r) {
      if (pick(5) == 0) {
        out += empty("tr");
        continue;
      }
      out += open("tr");
      const int cells = pick(3);
      for (int c = 0; c < cells; ++c) {
        if (pick(5) == 0) {
          out += empty("tc");
          continue;
        }
        out += open("tc");
        const int n = pick(3);
        for (int i = 0; i < n; ++i) out += block(depth + 1);
        out += close("tc");
      }
      out += close("tr");
    }
    return out + close("tbl");
  }
  std::string block(int depth) {
    switch (pick(depth < 3 ? 7 : 5)) {
      case 0: return open("sdt") + open("sdtContent") + paragraph(depth + 1) + close("sdtContent") + close("sdt");
      case 1: return run(depth);
      case 2: return misc() + text();
      case 5:
      case 6: return table(depth);
      default: return paragraph(depth);
    }
  }

  std::mt19937 rng_;
  std::string w_;
};

TEST(DocxDocument, GeneratedPartsGiveTheTreeWalksText) {
  int nonempty = 0;
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    const std::string xml = Generator(seed).part();
    auto walked = tree_walk::document_text(xml);
    ASSERT_TRUE(walked) << "seed " << seed << ": " << walked.error().message << "\n" << xml;
    auto scanned = docx_document_text(xml, kPart);
    ASSERT_EQ(text_or_error(scanned), *walked) << "seed " << seed << "\n" << xml;
    nonempty += !walked->empty();
  }
  EXPECT_GT(nonempty, 1500);  // the mixes do reach text
}

// Nesting a million deep is read (or refused, when left open) without recursion.
TEST(DocxDocument, DeepNestingNeedsNoStack) {
  constexpr int kDepth = 1'000'000;
  std::string deep = std::string("<w:document xmlns:w=\"") + kMain + "\"><w:body><w:p><w:r><w:t>x</w:t></w:r></w:p>";
  for (int i = 0; i < kDepth; ++i) deep += "<w:sdt>";
  std::string closed = deep;
  for (int i = 0; i < kDepth; ++i) closed += "</w:sdt>";
  closed += "</w:body></w:document>";
  EXPECT_EQ(text_or_error(docx_document_text(closed, kPart)), "x\n");
  auto open = docx_document_text(deep, kPart);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message, fmt::format("DOCX parse error: word/document.xml: unexpected end of the part at offset {}", deep.size()));
}

}  // namespace
}  // namespace zembra::extractor
