// DOCX: the main document body's paragraphs and tables, laid out as lines and tabs.
#include <fmt/format.h>

#include <cstring>

#include "extractor/readers.h"
#include "extractor/zip_parts.h"
#include "util/utf8.h"

namespace zembra::extractor {
namespace {

constexpr std::string_view kWordMain = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kWordStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr std::string_view kOfficeDocument = "/officeDocument";

bool is(const pugi::xml_node& n, std::string_view w, std::string_view local) {
  std::string_view name = n.name();
  return name.size() == w.size() + local.size() && name.starts_with(w) && name.ends_with(local);
}

// The text is written over the markup it comes from, inside the inflated part: no second buffer as large
// as the document. Writing never overtakes reading: the walk goes in document order, every text value
// starts where it stood in the part (a decoded reference only shortens it), and every separator written
// ("\n" after a paragraph or row, "\t" after a cell) stands for that element's start tag, at least three
// bytes that no text value overlaps. So everything written before a name or value is read lies before it.
class InPlaceText {
 public:
  explicit InPlaceText(std::string& part) : part_(part) {}
  void add(const char* value) {
    const std::size_t n = std::strlen(value);
    if (n == 0) return;  // an empty value may be a constant outside the part
    std::memmove(part_.data() + at_, value, n);
    at_ += n;
  }
  void add(char c) { part_[at_++] = c; }
  bool empty_after_trim() const { return utf8::trim(std::string_view(part_).substr(0, at_)).empty(); }
  std::string take() && {
    part_.resize(at_);
    return std::move(part_);
  }

 private:
  std::string& part_;
  std::size_t at_ = 0;
};

// Text elements of runs that are direct children of the paragraph, then a line feed.
void paragraph(const pugi::xml_node& p, std::string_view w, InPlaceText& out) {
  for (pugi::xml_node r = p.first_child(); r; r = r.next_sibling()) {
    if (!is(r, w, "r")) continue;
    for (pugi::xml_node t = r.first_child(); t; t = t.next_sibling())
      if (is(t, w, "t")) out.add(t.child_value());
  }
  out.add('\n');
}

// The text of one block of the body (a paragraph, a table, or something that gives nothing). `w` is the
// prefix bound to the WordprocessingML namespace ("w:" usually; "" when it is the default).
void walk_docx_tree(const pugi::xml_node& block, std::string_view w, InPlaceText& out) {
  if (is(block, w, "p")) {
    paragraph(block, w, out);
    return;
  }
  if (!is(block, w, "tbl")) return;
  for (pugi::xml_node row = block.first_child(); row; row = row.next_sibling()) {
    if (!is(row, w, "tr")) continue;
    for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
      if (!is(cell, w, "tc")) continue;
      for (pugi::xml_node b = cell.first_child(); b; b = b.next_sibling())
        if (is(b, w, "p")) paragraph(b, w, out);  // nested tables and content controls give nothing
      out.add('\t');
    }
    out.add('\n');
  }
}

// The main document part named by the package relationships, or the usual name.
std::string main_part(const ZipParts& zip) {
  auto rels = zip.read("_rels/.rels");
  if (rels) {
    pugi::xml_document doc;
    if (parse_xml(doc, *rels, "_rels/.rels")) {
      for (pugi::xml_node rel : doc.document_element().children()) {
        std::string_view type = rel.attribute("Type").value();
        if (type.ends_with(kOfficeDocument) && *rel.attribute("Target").value() != '\0')
          return resolve_part("", rel.attribute("Target").value());
      }
    }
  }
  return "word/document.xml";
}

}  // namespace

std::optional<std::string> namespace_prefix(const pugi::xml_node& node, std::initializer_list<std::string_view> uris) {
  for (pugi::xml_node n = node; n; n = n.parent()) {
    for (pugi::xml_attribute a : n.attributes()) {
      std::string_view name = a.name();
      bool match = false;
      for (std::string_view u : uris) match = match || u == a.value();
      if (!match) continue;
      if (name == "xmlns") return std::string();
      if (name.starts_with("xmlns:")) return std::string(name.substr(6)) + ":";
    }
  }
  return std::nullopt;
}

Result<void> parse_xml(pugi::xml_document& doc, std::string& text, std::string_view part) {
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single;
  pugi::xml_parse_result r = doc.load_buffer_inplace(text.data(), text.size(), options, pugi::encoding_utf8);
  if (!r) return fail(fmt::format("{}: {} at offset {}", part, r.description(), r.offset));
  return {};
}

Result<std::string> docx_text(std::string_view bytes) {
  auto zip = ZipParts::open(bytes);
  if (!zip) return fail("DOCX parse error: not a ZIP archive: " + zip.error().message);
  const std::string part = main_part(*zip);
  auto xml = zip->read(part);
  if (!xml) return fail("DOCX parse error: " + xml.error().message);
  pugi::xml_document doc;
  if (auto r = parse_xml(doc, *xml, part); !r) return fail("DOCX parse error: " + r.error().message);
  const pugi::xml_node root = doc.document_element();
  auto w = namespace_prefix(root, {kWordMain, kWordStrict});
  if (!w) return fail("DOCX parse error: " + part + " is not a WordprocessingML document");
  InPlaceText out(*xml);
  const pugi::xml_node body = root.child((*w + "body").c_str());
  for (pugi::xml_node block = body.first_child(); block; block = block.next_sibling()) walk_docx_tree(block, *w, out);
  if (out.empty_after_trim()) return fail("DOCX contains no extractable text");
  return std::move(out).take();
}

}  // namespace zembra::extractor
