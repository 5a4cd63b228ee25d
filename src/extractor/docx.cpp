// DOCX: the package around the main document part (whose text docx_document.cpp reads), and the XML
// helpers the OOXML readers share.
#include <fmt/format.h>

#include "extractor/readers.h"
#include "extractor/zip_parts.h"
#include "util/utf8.h"

namespace zembra::extractor {
namespace {

// Turns the bytes of a DOCX into plain text. docx_text opens them as a ZIP archive, lets main_part
// choose the entry, then moves that entry's XML into docx_document_text. Only the relationships
// part becomes a pugixml tree on this path, through parse_xml.
constexpr std::string_view kOfficeDocument = "/officeDocument";

// The main document part named by the package relationships, or the usual name.
std::string main_part(const ZipParts& zip) {
  auto rels = zip.read("_rels/.rels");
  if (rels) {
    pugi::xml_document doc;
    if (parse_xml(doc, *rels, "_rels/.rels")) {
      for (pugi::xml_node rel : doc.document_element().children()) {
        std::string_view type = rel.attribute("Type").value();
        // Comparing just the ending accepts both the transitional and the strict relationship URI;
        // an empty target is passed over.
        if (type.ends_with(kOfficeDocument) && *rel.attribute("Target").value() != '\0')
          return resolve_part("", rel.attribute("Target").value());
      }
    }
  }
  // Also reached when the relationships are missing or malformed, so neither is an error by
  // itself.
  return "word/document.xml";
}

}  // namespace

// The nearest declaration wins, searching from the node outwards: xmlns:w gives "w:", a default
// namespace gives "", and nullopt means none was found.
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
  // Keeps white space that is an element's only content, so <t> </t> still yields its space.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata_single;
  // Parses inside `text`, which the nodes then point into: it must outlive `doc` unchanged.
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
  auto text = docx_document_text(std::move(*xml), part);
  // Trimming serves only this test; the text returned keeps its outer white space.
  if (text && utf8::trim(*text).empty()) return fail("DOCX contains no extractable text");
  return text;
}

}  // namespace zembra::extractor
